// X.509 value types of the networking library: X509Certificate (immutable, reference-counted,
// with PEM loaders, output, digest and the inspections that validation needs), RSAPrivateKey
// (a private key of any algorithm) and PeerAuthentication (what a TLS peer presented).
// Error-code forms write `ec` only on failure (an OpenSSL error of "kova.net.openssl", or generic
// invalid_argument when OpenSSL queued none) and log the failure; throwing forms throw
// kova::net::exception.
#pragma once

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <boost/array.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/pointers.h"
#include "common/ref_counted.h"
#include "net/exception.h"
#include "net/openssl_ptr.h"

namespace kova {
namespace net {

class X509Certificate : public kova::RefCounted<X509Certificate, kova::IRefCountable> {
 public:
  using Ptr = boost::intrusive_ptr<X509Certificate>;
  using Digest = boost::array<uint8_t, 32>;

  // Takes ownership of `cert`.
  explicit X509Certificate(kova::not_null<X509*> cert);
  ~X509Certificate() override;

  // The certificate, still owned by this object (for installing it in OpenSSL contexts).
  X509* get() const { return const_cast<X509*>(cert_.get()); }

  // The first certificate of a PEM file or text; empty on failure.
  static Ptr FromPemFile(const std::string& path, boost::system::error_code& ec);
  static Ptr FromPemFile(const std::string& path);
  static Ptr FromPemData(const std::string& pem, boost::system::error_code& ec);
  static Ptr FromPemData(const std::string& pem);
  // Every certificate in order; a damaged block after the first ends the chain without error.
  static std::vector<Ptr> FromPemFileNew(const std::string& path, boost::system::error_code& ec);
  static std::vector<Ptr> FromPemFileNew(const std::string& path);
  static std::vector<Ptr> FromPemDataNew(const std::string& pem, boost::system::error_code& ec);
  static std::vector<Ptr> FromPemDataNew(const std::string& pem);
  // Duplicates of the stack's certificates, in order; the stack stays the caller's. Null: empty.
  // A null entry throws kova::net::exception (invalid argument, with its position).
  static std::vector<Ptr> FromX509StackToVector(STACK_OF(X509) * stack);

  // SHA-256 of the DER encoding; meaningless when `ec` is set.
  static Digest SHA256Digest(kova::not_null<X509*> cert, boost::system::error_code& ec);
  static Digest SHA256Digest(kova::not_null<X509*> cert);
  Digest SHA256Digest(boost::system::error_code& ec) const;
  Digest SHA256Digest() const;

  // OpenSSL's readable dump, cut to 16383 characters; empty on failure.
  static std::string to_string(kova::not_null<X509*> cert, boost::system::error_code& ec);
  static std::string to_string(kova::not_null<X509*> cert);
  std::string to_string(boost::system::error_code& ec) const;
  std::string to_string() const;

  // The whole PEM block; empty on failure.
  static std::string ToPemData(kova::not_null<X509*> cert, boost::system::error_code& ec);
  static std::string ToPemData(kova::not_null<X509*> cert);
  std::string ToPemData(boost::system::error_code& ec) const;
  std::string ToPemData() const;

  // Basic constraints present with CA set.
  static bool GetBasicConstraintsCa(kova::not_null<X509*> cert);
  // False without the extension (eku untouched); else appends each usage's long name.
  static bool GetEKU(kova::not_null<X509*> cert, std::string& eku);
  // OpenSSL key type (6 RSA, 408 EC) and size in bits; both -1 and false without a key.
  static bool GetCertKeyIDAndLength(kova::not_null<X509*> cert, int& key_id, int& key_len);
  // The EC key's group name (prime256v1, secp256k1, ...); false for other keys.
  static bool GetECCurve(kova::not_null<X509*> cert, std::string& curve);

  // UTC calendar fields of an ASN.1 time (RFC 5280: UTCTime years 50-99 are 19xx); all zero
  // when the time does not parse.
  static struct tm ConvertANS1ToUTCtm(const ASN1_STRING* time);
  // Seconds between a local-time reading of UTC fields and the true instant (no longer used by
  // the conversion below; kept for callers).
  static long GetTimeZoneOffset();
  // Seconds since the epoch; 0 when the time does not parse.
  static time_t ConvertANS1ToUTC(const ASN1_STRING* time);
  // notAfter as seconds since the epoch; 0 (expired) when it cannot be read.
  static time_t GetCertExpirationTimeStamp(kova::not_null<X509*> cert);
  time_t GetCertExpirationTimeStamp() const;

  // Subject equals issuer, the certificate is issued by itself and its signature verifies with
  // its own key.
  static bool IsSelfSignedCert(kova::not_null<X509*> cert);
  bool IsSelfSignedCert() const;
  // Exactly one certificate, and it is self-signed.
  static bool IsSelfSignedCert(std::vector<Ptr> chain);

  bool operator==(const X509Certificate& other) const;
  bool operator!=(const X509Certificate& other) const { return !(*this == other); }

 private:
  openssl_ptr<X509> cert_;
};

bool operator==(const boost::intrusive_ptr<X509Certificate>& a, const boost::intrusive_ptr<X509Certificate>& b);
bool operator!=(const boost::intrusive_ptr<X509Certificate>& a, const boost::intrusive_ptr<X509Certificate>& b);
bool operator==(const boost::intrusive_ptr<const X509Certificate>& a,
                const boost::intrusive_ptr<const X509Certificate>& b);
bool operator!=(const boost::intrusive_ptr<const X509Certificate>& a,
                const boost::intrusive_ptr<const X509Certificate>& b);

class RSAPrivateKey : public kova::RefCounted<RSAPrivateKey, kova::IRefCountable> {
 public:
  using Ptr = boost::intrusive_ptr<RSAPrivateKey>;

  // Takes ownership of `key`.
  explicit RSAPrivateKey(EVP_PKEY* key);
  ~RSAPrivateKey() override;

  // The key, still owned by this object.
  EVP_PKEY* get() const { return const_cast<EVP_PKEY*>(key_.get()); }

  // The first private key of a PEM file or text. An encrypted key fails (no pass-phrase prompt).
  static Ptr FromPemFile(const std::string& path, boost::system::error_code& ec);
  static Ptr FromPemFile(const std::string& path);
  static Ptr FromPemData(const std::string& pem, boost::system::error_code& ec);
  static Ptr FromPemData(const std::string& pem);

  bool operator==(const RSAPrivateKey& other) const;
  bool operator!=(const RSAPrivateKey& other) const { return !(*this == other); }

 private:
  openssl_ptr<EVP_PKEY> key_;
};

bool operator==(const boost::intrusive_ptr<RSAPrivateKey>& a, const boost::intrusive_ptr<RSAPrivateKey>& b);
bool operator!=(const boost::intrusive_ptr<RSAPrivateKey>& a, const boost::intrusive_ptr<RSAPrivateKey>& b);
bool operator==(const boost::intrusive_ptr<const RSAPrivateKey>& a, const boost::intrusive_ptr<const RSAPrivateKey>& b);
bool operator!=(const boost::intrusive_ptr<const RSAPrivateKey>& a, const boost::intrusive_ptr<const RSAPrivateKey>& b);

// What a TLS connection knows of its peer: the certificate (empty when none was presented) and
// its SHA-256 digest, present exactly when built from a certificate.
class PeerAuthentication {
 public:
  PeerAuthentication() = default;
  // Throws kova::net::exception when the digest cannot be computed.
  explicit PeerAuthentication(const boost::intrusive_ptr<const X509Certificate>& certificate);

  const boost::intrusive_ptr<const X509Certificate>& certificate() const { return certificate_; }
  const boost::optional<boost::array<uint8_t, 32>>& certificate_sha256_digest() const { return digest_; }

  bool operator==(const PeerAuthentication& other) const;
  // "{certificate sha256 '<64 hex digits>'}" or "{certificate: none}".
  std::string to_string() const;

 private:
  boost::intrusive_ptr<const X509Certificate> certificate_;
  boost::optional<boost::array<uint8_t, 32>> digest_;
};

}  // namespace net
}  // namespace kova
