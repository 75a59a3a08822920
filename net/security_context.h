// TLS security contexts: the OpenSSL context fixed to the system's TLS policy together with the
// own certificate and key, the trusted certificates, the pinned SHA-256 digests of self-signed
// peers and the policy for not-yet-valid, expired and self-signed peers. Every TLS socket keeps
// its context for its whole life; contexts are immutable and shared through boost::intrusive_ptr
// (the plain TCP and UNIX sockets hold an empty one). NetSecurityContext::Builder makes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/array.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/unordered_set.hpp>

#include "common/ref_counted.h"
#include "net/x509_certificate.h"

namespace kova {
namespace net {

// What the verify callback does with a peer certificate that fails only for a reason below.
struct CertificateValidationPolicy {
  enum Policy : uint32_t { REJECT = 0, ALLOW = 1, ALLOW_WITHOUT_WARNING = 2 };

  // X509_V_ERR_CERT_NOT_YET_VALID (9). Default REJECT.
  Policy Cert_NotYetValid = REJECT;
  // X509_V_ERR_CERT_HAS_EXPIRED (10). Default REJECT.
  Policy Cert_HasExpired = REJECT;
  // X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT (18) or X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN (19), for
  // a certificate whose digest is pinned in the local store. Default ALLOW_WITHOUT_WARNING.
  Policy Cert_SelfSigned = ALLOW_WITHOUT_WARNING;

  // "CertificateValidationPolicy{Cert_NotYetValid: reject, Cert_HasExpired: reject, ...}"
  std::string to_string() const;
};

// "reject", "allow", "allow (w/o warning)"; "<CertificateValidationPolicy::Policy::INVALID>".
const char* CertificateValidationPolicyToCStr(CertificateValidationPolicy::Policy policy);

class SecurityContext : public RefCounted<SecurityContext, IRefCountable> {
 public:
  ~SecurityContext() override = default;

  virtual boost::asio::ssl::context& ssl_context() = 0;
  virtual const boost::asio::ssl::context& ssl_context() const = 0;
  // Empty when none was set.
  virtual const boost::intrusive_ptr<X509Certificate>& get_certificate() const = 0;
  virtual const boost::intrusive_ptr<RSAPrivateKey>& get_private_key() const = 0;
  // Whether the SHA-256 digest of a peer certificate is one of the trusted certificates or one of
  // the pinned digests.
  virtual bool is_peer_cert_present_in_trust_store(const boost::array<uint8_t, 32>& digest) const = 0;
};

class NetSecurityContext final : public SecurityContext {
 public:
  using Digest = boost::array<uint8_t, 32>;
  using DigestSet = boost::unordered_set<Digest>;
  class Builder;

  ~NetSecurityContext() override;
  NetSecurityContext(const NetSecurityContext&) = delete;
  NetSecurityContext& operator=(const NetSecurityContext&) = delete;

  boost::asio::ssl::context& ssl_context() override { return *ssl_context_; }
  const boost::asio::ssl::context& ssl_context() const override { return *ssl_context_; }
  const boost::intrusive_ptr<X509Certificate>& get_certificate() const override { return certificate_; }
  const boost::intrusive_ptr<RSAPrivateKey>& get_private_key() const override { return private_key_; }
  bool is_peer_cert_present_in_trust_store(const Digest& digest) const override;

  // Judges one certificate of the peer's chain during a handshake. Never throws: a failure of
  // its own (allocation, logging) is logged and answers false.
  bool VerifyCallback(bool preverified, boost::asio::ssl::verify_context& context);

 private:
  // Takes the OpenSSL context and both digest sets from `builder` and installs the verify
  // callback; throws boost::system::system_error when the callback cannot be set.
  explicit NetSecurityContext(Builder& builder);

  bool Verify(bool preverified, X509_STORE_CTX* store);
  bool PinnedInChain(X509_STORE_CTX* store, X509* leaf, Digest& pinned) const;

  boost::scoped_ptr<boost::asio::ssl::context> ssl_context_;
  DigestSet local_store_;
  CertificateValidationPolicy policy_;
  boost::intrusive_ptr<X509Certificate> certificate_;
  boost::intrusive_ptr<RSAPrivateKey> private_key_;
  DigestSet trust_store_digests_;
};

// Configures a new OpenSSL context and turns it into a NetSecurityContext. Used on one thread;
// every setter returns the builder for chaining. Setters that install something in OpenSSL throw
// kova::net::exception after an error line and leave the builder as it was before the call.
// After release() the builder may only be destroyed; a builder never released frees everything.
class NetSecurityContext::Builder {
 public:
  // Trusted certificates in the OpenSSL context's certificate store, with their digests recorded
  // in the builder.
  class X509TrustStore {
   public:
    explicit X509TrustStore(Builder& builder);
    // Throws kova::net::exception when OpenSSL refuses a certificate; the ones added before it
    // stay added. A certificate whose digest cannot be computed is trusted but not recorded.
    X509TrustStore& AddCertificate(const boost::intrusive_ptr<X509Certificate>& certificate);
    X509TrustStore& AddCertificate(const std::vector<boost::intrusive_ptr<X509Certificate>>& certificates);
    void UpdateBuilderX509StoreDigest(X509* certificate);

   private:
    void Add(X509* certificate);

    Builder& builder_;
    X509_STORE* store_;
  };

  // TLS 1.2 and 1.3 only, the given suites and groups, the crypto policy's option mask, buffers
  // released when idle and mandatory peer verification. Throws kova::crypto::exception when a
  // list is refused, boost::system::system_error when boost's context calls fail.
  Builder(boost::asio::ssl::context_base::method method, const char* tls12_ciphers, const char* tls13_suites,
          const char* curves);
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Builder& UsePrivateKey(const boost::intrusive_ptr<RSAPrivateKey>& key);
  Builder& UseCertificate(const boost::intrusive_ptr<X509Certificate>& certificate);
  // The first is the own certificate, the rest its chain; an empty vector changes nothing.
  Builder& UseCertificate(const std::vector<boost::intrusive_ptr<X509Certificate>>& chain);
  // A PEM file: the own certificate followed by its chain.
  Builder& UseCertificateFile(const std::string& path);
  Builder& TrustStore_AddCertificate(const boost::intrusive_ptr<X509Certificate>& certificate);
  Builder& TrustStore_AddCertificate(const std::vector<boost::intrusive_ptr<X509Certificate>>& certificates);
  // Pins the digest of a self-signed certificate; a duplicate is ignored.
  Builder& LocalStore_AddSHA256Digest(const Digest& digest);
  Builder& SetCertificateValidationPolicy(const CertificateValidationPolicy& policy);

  // The new context, holding its only reference. Call once.
  boost::intrusive_ptr<SecurityContext> release();

 private:
  friend class NetSecurityContext;

  void InstallCertificate(const boost::intrusive_ptr<X509Certificate>& certificate);

  boost::scoped_ptr<boost::asio::ssl::context> ssl_context_;
  CertificateValidationPolicy policy_;
  X509TrustStore trust_store_;
  DigestSet local_store_;
  boost::intrusive_ptr<X509Certificate> certificate_;
  boost::intrusive_ptr<RSAPrivateKey> private_key_;
  DigestSet trust_store_digests_;
};

}  // namespace net
}  // namespace kova
