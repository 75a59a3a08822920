// Test helper: makes private keys and X.509 certificates through the OpenSSL API (self-signed,
// CA-issued, four-level chains) with chosen key type, extensions and validity, and writes them
// as PEM files, so TLS and certificate tests never depend on files checked into the tree.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace kova {
namespace testing {

enum class KeyType { kRsa1024, kRsa2048, kP224, kP256, kP384, kSecp256k1, kEd25519 };

// "RSA-2048", "P-256", ... for test names and messages.
const char* KeyTypeName(KeyType type);

struct CertOptions {
  KeyType key_type = KeyType::kRsa2048;
  // Keys are generated once per (type, slot) and reused, because RSA generation is slow.
  // Certificates that must not share a key (an issuer and what it signs) use different slots;
  // -1 makes a fresh key. Default 0.
  int key_slot = 0;
  // Subject common name. Default "localhost".
  std::string common_name = "localhost";
  // Extension values in OpenSSL's configuration syntax; an empty text leaves the extension out.
  std::string extended_key_usage = "serverAuth";  // e.g. "serverAuth,clientAuth"
  std::string basic_constraints;                  // e.g. "critical,CA:TRUE"
  std::string key_usage;                          // e.g. "digitalSignature,keyEncipherment"
  // subjectAltName entries; default the two loopback addresses.
  std::vector<std::string> subject_alt_names = {"IP:127.0.0.1", "IP:::1"};
  // Validity relative to now, in seconds (X509_time_adj_ex). Default: one hour ago to 30 days ahead.
  long not_before_offset = -3600;
  long not_after_offset = 30L * 24 * 3600;
  // When not empty, notAfter is set to these raw characters as a UTCTime (for unparsable times).
  std::string raw_not_after;
};

// Options of a typical CA certificate: CA:TRUE, keyCertSign/cRLSign, no EKU, no SANs.
CertOptions CaOptions(const std::string& common_name, int key_slot);

// A certificate with its private key. Copies share the OpenSSL objects.
class TestCert {
 public:
  TestCert(std::shared_ptr<X509> cert, std::shared_ptr<EVP_PKEY> key);

  X509* cert() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }

  std::string CertPem() const;
  std::string CertDer() const;
  std::string KeyPem() const;  // unencrypted PKCS#8
  // PKCS#8 encrypted with AES-256-CBC under `passphrase` (as `openssl genpkey -aes256` writes).
  std::string EncryptedKeyPem(const std::string& passphrase) const;

  // Write the PEM texts to files; throw std::runtime_error when a file cannot be written.
  void WriteCertPem(const std::string& path) const;
  void WriteKeyPem(const std::string& path) const;
  void WriteEncryptedKeyPem(const std::string& path, const std::string& passphrase) const;

 private:
  std::shared_ptr<X509> cert_;
  std::shared_ptr<EVP_PKEY> key_;
};

// A CA, two intermediates and a leaf, each issued by the one before it.
struct TestChain {
  TestCert ca;
  TestCert intermediate1;
  TestCert intermediate2;
  TestCert leaf;
  // leaf, intermediate2, intermediate1 (what a server presents), PEM blocks one after another.
  std::string PresentedPem() const;
};

// All functions throw std::runtime_error with OpenSSL's error text when OpenSSL fails.
class CertFactory {
 public:
  static std::shared_ptr<EVP_PKEY> MakeKey(KeyType type);
  // The cached key of (type, slot); slot -1 gives a fresh key.
  static std::shared_ptr<EVP_PKEY> Key(KeyType type, int slot);

  static TestCert SelfSigned(const CertOptions& options = CertOptions());
  static TestCert Issued(const CertOptions& options, const TestCert& issuer);
  // Leaf options apply to the leaf; the CA and intermediates use RSA-2048 in slots 1 to 3
  // (or `leaf.key_type` when `same_key_type` is set).
  static TestChain Chain(const CertOptions& leaf = CertOptions(), bool same_key_type = false);

  // Options for a leaf with `count` DNS names (host-N.example.test) besides the loopback IPs.
  static CertOptions ManySans(size_t count, CertOptions base = CertOptions());
};

// Writes `text` to `path`; throws std::runtime_error on failure.
void WriteTextFile(const std::string& path, const std::string& text);

}  // namespace testing
}  // namespace kova
