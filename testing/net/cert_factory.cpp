/*
 * Builds X.509 certificates and keys in memory with OpenSSL and turns them into PEM or DER text.
 * SelfSigned, Issued and Chain all end in Build, which takes a key from CertFactory::Key, fills in
 * the fields and extensions, and signs last with the issuer's key or its own. Keys from
 * non-negative slots sit in a process-wide cache, so certificates with the same type and slot
 * share one key.
 */
#include "testing/net/cert_factory.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace kova {
namespace testing {
namespace {

// Reports the oldest queued OpenSSL error, usually the one nearest the cause, and clears the rest
// of this thread's queue so a later failure doesn't pick up a stale one.
[[noreturn]] void Fail(const std::string& what) {
  char buf[256] = {0};
  unsigned long e = ERR_get_error();
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  throw std::runtime_error("cert factory: " + what + (e != 0 ? std::string(": ") + buf : std::string()));
}

std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

std::string ReadAll(BIO* bio) {
  char* data = nullptr;
  // The pointer aims into the BIO's own memory, so the bytes are copied before the BIO is freed.
  // The explicit length keeps zero bytes, which DER output can contain.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

template <typename Write>
std::string ToText(const char* what, Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) Fail("BIO_new");
  if (write(bio.get()) != 1) Fail(what);
  return ReadAll(bio.get());
}

// The context gives OpenSSL both certificates, because values such as "hash" and "keyid:always"
// are computed from the subject's key and the issuer's extensions.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  if (value.empty()) return;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) Fail("extension " + std::string(OBJ_nid2sn(nid)) + "=" + value);
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) Fail("X509_add_ext");
}

const EVP_MD* SigningDigest(EVP_PKEY* key) {
  // Ed25519 signs the message itself: OpenSSL takes no digest for it.
  return EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
}

// Builds and signs one certificate; `issuer` null means self-signed.
TestCert Build(const CertOptions& o, const TestCert* issuer) {
  std::shared_ptr<EVP_PKEY> key = CertFactory::Key(o.key_type, o.key_slot);
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  if (!cert) Fail("X509_new");
  X509* x = cert.get();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);

  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) Fail("RAND_bytes");
  // Clearing the top bit keeps the serial below 2^63, so its DER integer needs no leading zero
  // byte; a first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x))) Fail("serial");
  BN_free(bn);

  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kova test"), -1, -1, 0);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(o.common_name.c_str()), -1, -1, 0) != 1) {
    Fail("subject name");
  }
  // A self-signed certificate is its own issuer, so its subject name has to be complete before it
  // is copied as the issuer name.
  X509* issuer_cert = issuer ? issuer->cert() : x;
  if (X509_set_issuer_name(x, X509_get_subject_name(issuer_cert)) != 1) Fail("issuer name");

  if (!X509_time_adj_ex(X509_getm_notBefore(x), 0, o.not_before_offset, nullptr)) Fail("notBefore");
  if (!o.raw_not_after.empty()) {
    // The characters go in unparsed, whereas X509_time_adj_ex would only write a well-formed time.
    // The type is set by hand, since ASN1_STRING_set changes just the bytes.
    ASN1_TIME* t = X509_getm_notAfter(x);
    if (ASN1_STRING_set(t, o.raw_not_after.data(), static_cast<int>(o.raw_not_after.size())) != 1) Fail("notAfter");
    t->type = V_ASN1_UTCTIME;
  } else if (!X509_time_adj_ex(X509_getm_notAfter(x), 0, o.not_after_offset, nullptr)) {
    Fail("notAfter");
  }
  // The key goes in before the extensions because the subject key identifier is a hash of it.
  if (X509_set_pubkey(x, key.get()) != 1) Fail("X509_set_pubkey");

  AddExtension(x, issuer_cert, NID_basic_constraints, o.basic_constraints);
  AddExtension(x, issuer_cert, NID_key_usage, o.key_usage);
  AddExtension(x, issuer_cert, NID_ext_key_usage, o.extended_key_usage);
  std::string sans;
  for (const auto& san : o.subject_alt_names) sans += (sans.empty() ? "" : ",") + san;
  AddExtension(x, issuer_cert, NID_subject_alt_name, sans);
  AddExtension(x, issuer_cert, NID_subject_key_identifier, "hash");
  // keyid:always fails unless the issuer has a subject key identifier, which the line above gives
  // each certificate built here.
  if (issuer) AddExtension(x, issuer_cert, NID_authority_key_identifier, "keyid:always");

  EVP_PKEY* signer = issuer ? issuer->key() : key.get();
  // Signing comes last because the signature covers the fields set above. The digest follows the
  // signer's key, not the certificate's: an Ed25519 leaf under an RSA issuer is signed with
  // SHA-256.
  if (X509_sign(x, signer, SigningDigest(signer)) <= 0) Fail("X509_sign");
  return TestCert(std::move(cert), std::move(key));
}

}  // namespace

const char* KeyTypeName(KeyType type) {
  switch (type) {
    case KeyType::kRsa1024: return "RSA-1024";
    case KeyType::kRsa2048: return "RSA-2048";
    case KeyType::kP224: return "P-224";
    case KeyType::kP256: return "P-256";
    case KeyType::kP384: return "P-384";
    case KeyType::kSecp256k1: return "secp256k1";
    case KeyType::kEd25519: return "Ed25519";
  }
  return "?";
}

CertOptions CaOptions(const std::string& common_name, int key_slot) {
  CertOptions o;
  o.common_name = common_name;
  o.key_slot = key_slot;
  o.basic_constraints = "critical,CA:TRUE";
  o.key_usage = "critical,keyCertSign,cRLSign";
  o.extended_key_usage.clear();
  o.subject_alt_names.clear();
  return o;
}

TestCert::TestCert(std::shared_ptr<X509> cert, std::shared_ptr<EVP_PKEY> key)
    : cert_(std::move(cert)), key_(std::move(key)) {}

std::string TestCert::CertPem() const {
  return ToText("PEM_write_bio_X509", [&](BIO* b) { return PEM_write_bio_X509(b, cert_.get()); });
}

std::string TestCert::CertDer() const {
  return ToText("i2d_X509_bio", [&](BIO* b) { return i2d_X509_bio(b, cert_.get()); });
}

std::string TestCert::KeyPem() const {
  return ToText("PEM_write_bio_PrivateKey", [&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

std::string TestCert::EncryptedKeyPem(const std::string& passphrase) const {
  return ToText("PEM_write_bio_PKCS8PrivateKey", [&](BIO* b) {
    return PEM_write_bio_PKCS8PrivateKey(b, key_.get(), EVP_aes_256_cbc(), passphrase.data(),
                                         static_cast<int>(passphrase.size()), nullptr, nullptr);
  });
}

void TestCert::WriteCertPem(const std::string& path) const { WriteTextFile(path, CertPem()); }
void TestCert::WriteKeyPem(const std::string& path) const { WriteTextFile(path, KeyPem()); }
void TestCert::WriteEncryptedKeyPem(const std::string& path, const std::string& passphrase) const {
  WriteTextFile(path, EncryptedKeyPem(passphrase));
}

std::string TestChain::PresentedPem() const {
  return leaf.CertPem() + intermediate2.CertPem() + intermediate1.CertPem();
}

std::shared_ptr<EVP_PKEY> CertFactory::MakeKey(KeyType type) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case KeyType::kRsa1024: key = EVP_RSA_gen(1024); break;
    case KeyType::kRsa2048: key = EVP_RSA_gen(2048); break;
    case KeyType::kP224: key = EVP_EC_gen("P-224"); break;
    case KeyType::kP256: key = EVP_EC_gen("P-256"); break;
    case KeyType::kP384: key = EVP_EC_gen("P-384"); break;
    case KeyType::kSecp256k1: key = EVP_EC_gen("secp256k1"); break;
    case KeyType::kEd25519: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
  }
  if (!key) Fail(std::string("key generation ") + KeyTypeName(type));
  return Own(key);
}

// The lock is held during generation, so two threads asking for the same slot get one key. If
// MakeKey throws, the empty entry stays and the next call tries again.
std::shared_ptr<EVP_PKEY> CertFactory::Key(KeyType type, int slot) {
  if (slot < 0) return MakeKey(type);
  static std::mutex mutex;
  static std::map<std::pair<KeyType, int>, std::shared_ptr<EVP_PKEY>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto& key = cache[{type, slot}];
  if (!key) key = MakeKey(type);
  return key;
}

TestCert CertFactory::SelfSigned(const CertOptions& options) { return Build(options, nullptr); }

TestCert CertFactory::Issued(const CertOptions& options, const TestCert& issuer) { return Build(options, &issuer); }

TestChain CertFactory::Chain(const CertOptions& leaf, bool same_key_type) {
  KeyType upper = same_key_type ? leaf.key_type : KeyType::kRsa2048;
  CertOptions ca = CaOptions("kova test root CA", 1);
  CertOptions i1 = CaOptions("kova test intermediate 1", 2);
  CertOptions i2 = CaOptions("kova test intermediate 2", 3);
  ca.key_type = i1.key_type = i2.key_type = upper;
  TestCert root = SelfSigned(ca);
  TestCert int1 = Issued(i1, root);
  TestCert int2 = Issued(i2, int1);
  CertOptions leaf_options = leaf;
  // Slots 1 to 3 belong to the CA and the intermediates, so a leaf asking for slot 2 gets a fresh
  // key and cannot end up sharing intermediate 1's.
  if (leaf_options.key_slot >= 1 && leaf_options.key_slot <= 3) leaf_options.key_slot = -1;
  TestCert end = Issued(leaf_options, int2);
  return TestChain{root, int1, int2, end};
}

// A count of 3 appends host-0 to host-2, giving five entries with the default base.
CertOptions CertFactory::ManySans(size_t count, CertOptions base) {
  for (size_t i = 0; i < count; ++i) base.subject_alt_names.push_back("DNS:host-" + std::to_string(i) + ".example.test");
  return base;
}

void WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing first flushes the buffer, so a write that fails only then still shows in the stream
  // state.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace testing
}  // namespace kova
