/*
 * Builds an OpenSSL context step by step and hands it to an object that judges peer certificates
 * during handshakes. The builder's setters change the OpenSSL context and record the matching
 * certificate, key or digest beside it. release() moves the result into NetSecurityContext, whose
 * constructor hooks VerifyCallback into the context. OpenSSL then calls back while it checks a
 * chain, and Verify weighs the error code against the policy and the pinned digests. Setters that
 * call OpenSSL clear its error queue first, because a failure is reported from that queue and an
 * older entry would give the wrong reason.
 */
#include "net/security_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <exception>
#include <stdexcept>

#include "common/string_format.h"
#include "crypto/openssl_error.h"
#include "crypto/tls.h"
#include "net/exception.h"
#include "net/log.h"

namespace kova {
namespace net {
namespace {

using kova::crypto::openssl::error::last_error;

const char kBuilder[] = "NetSecurityContext::Builder";
const char kTrustStore[] = "NetSecurityContext::Builder::X509TrustStore";

// The two protocol bits of the safe option mask that would switch TLS 1.2 and 1.3 off.
constexpr long kWantedVersionBits = SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
// The bits are 0x08000000 for TLS 1.2 and 0x20000000 for TLS 1.3, together 0x28000000. OpenSSL
// headers with other values stop the build here instead of silently changing what the Builder
// constructor clears.
static_assert(kWantedVersionBits == 0x28000000, "TLS 1.2 and 1.3 option bits");

// Logs the failure of the OpenSSL call just made ("<who>: <what>: x%x-%s") and throws it.
[[noreturn]] void FailAndThrow(const char* tag, const char* who, const char* what) {
  // Read before the log line is built, so that nothing done for logging can alter the error queue
  // first.
  boost::system::error_code ec = last_error();
  KOVA_NET_LOG(log_level::kError)
      .tag(tag)
      .put("%s: %s: x%x-%s", who, what, static_cast<unsigned>(ec.value()), ec.message().c_str());
  throw_error(ec);
  // A [[noreturn]] function must not return, and a null key or certificate gets here without any
  // failed OpenSSL call behind it. This throw ends the function even if throw_error returns for
  // such a code.
  throw exception("unreachable: throw_error returned for a failure");
}

// The certificate's readable dump for log lines; empty when it cannot be made.
std::string Dump(X509* cert) {
  if (!cert) return std::string();
  boost::system::error_code ec;
  return X509Certificate::to_string(cert, ec);
}

std::string DigestHex(const NetSecurityContext::Digest& digest) {
  return kova::hex_string(digest.data(), digest.size());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CertificateValidationPolicy

const char* CertificateValidationPolicyToCStr(CertificateValidationPolicy::Policy policy) {
  switch (policy) {
    case CertificateValidationPolicy::REJECT:
      return "reject";
    case CertificateValidationPolicy::ALLOW:
      return "allow";
    case CertificateValidationPolicy::ALLOW_WITHOUT_WARNING:
      return "allow (w/o warning)";
  }
  // Reached only by a value outside the enumerators, such as 3 cast to Policy. With no default
  // label in the switch, compilers can warn when a new enumerator is left out.
  return "<CertificateValidationPolicy::Policy::INVALID>";
}

std::string CertificateValidationPolicy::to_string() const {
  return kova::string_format("CertificateValidationPolicy{Cert_NotYetValid: %s, Cert_HasExpired: %s, Cert_SelfSigned: %s}",
                             CertificateValidationPolicyToCStr(Cert_NotYetValid),
                             CertificateValidationPolicyToCStr(Cert_HasExpired),
                             CertificateValidationPolicyToCStr(Cert_SelfSigned));
}

// ---------------------------------------------------------------------------------------------
// NetSecurityContext

NetSecurityContext::NetSecurityContext(Builder& builder)
    : policy_(builder.policy_), certificate_(builder.certificate_), private_key_(builder.private_key_) {
  // The swap leaves the builder's ssl_context_ null, which is how release() recognises a second
  // call. Certificate, key and policy are copied, so the builder still holds its own references to
  // the first two.
  ssl_context_.swap(builder.ssl_context_);
  local_store_.swap(builder.local_store_);
  trust_store_digests_.swap(builder.trust_store_digests_);
  // The callback captures this, so the object must stay at its address and outlive every handshake
  // made with its context. It is not copyable, and each socket has to hold a reference to it, not
  // just to the OpenSSL context.
  ssl_context_->set_verify_callback(
      [this](bool preverified, boost::asio::ssl::verify_context& context) { return VerifyCallback(preverified, context); });
}

NetSecurityContext::~NetSecurityContext() = default;

// A plain lookup of recorded digests: dates, signatures and the policy play no part. Both sets are
// filled by the builder and left alone after the constructor, so no lock is taken.
bool NetSecurityContext::is_peer_cert_present_in_trust_store(const Digest& digest) const {
  return trust_store_digests_.count(digest) != 0 || local_store_.count(digest) != 0;
}

bool NetSecurityContext::VerifyCallback(bool preverified, boost::asio::ssl::verify_context& context) {
  // Runs inside OpenSSL's C frames (boost's trampoline catches nothing): nothing may unwind.
  try {
    return Verify(preverified, context.native_handle());
  } catch (const std::exception& e) {
    // Building the log line can throw as well, for instance when memory has run out, so it gets a
    // try block of its own. The same holds in the handler below.
    try {
      KOVA_NET_LOG(log_level::kError)
          .tag("errorCode:NET1111")
          .put("Certificate validation failed: exception: %s", e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      KOVA_NET_LOG(log_level::kError).tag("errorCode:NET1111").put("Certificate validation failed: exception");
    } catch (...) {
    }
  }
  // Reached only after an exception. The answer false makes OpenSSL fail the verification, so an
  // internal error can never admit a peer.
  return false;
}

// Tries the current certificate first and then the rest of the chain OpenSSL has built, and copies
// the first digest found in local_store_ to `pinned`. `pinned` is left untouched when the answer
// is false. The chain is borrowed from `store` and must not be freed here.
bool NetSecurityContext::PinnedInChain(X509_STORE_CTX* store, X509* leaf, Digest& pinned) const {
  if (local_store_.empty()) return false;
  boost::system::error_code ec;
  if (leaf) {
    Digest d = X509Certificate::SHA256Digest(leaf, ec);
    if (!ec && local_store_.count(d)) {
      pinned = d;
      return true;
    }
  }
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    // The current certificate normally belongs to the chain too and was already looked up above,
    // so it is not hashed twice.
    if (!c || c == leaf) continue;
    // A certificate that could not be hashed is passed over. Its error must not stick, or a pinned
    // certificate after it would be missed.
    ec.clear();
    Digest d = X509Certificate::SHA256Digest(c, ec);
    if (!ec && local_store_.count(d)) {
      pinned = d;
      return true;
    }
  }
  return false;
}

// The stored error decides, not `preverified`. OpenSSL can call again with `preverified` true
// while an error that was allowed earlier is still set, and that call goes through the same
// checks, so an ALLOW policy may log its warning more than once for one handshake.
bool NetSecurityContext::Verify(bool preverified, X509_STORE_CTX* store) {
  const int err = X509_STORE_CTX_get_error(store);
  X509* cert = X509_STORE_CTX_get_current_cert(store);

  if (err == X509_V_OK) {
    KOVA_NET_LOG(log_level::kTrace).put("Certificate validation passed: %s", preverified ? "yes" : "no");
    return preverified;
  }

  // Two gates have to open before an error is overridden: a case below clears `reject`, and the
  // policy it selects allows the error. With X509_V_ERR_CERT_HAS_EXPIRED and Cert_HasExpired set
  // to ALLOW, `reject` becomes false, the level is kWarning and the answer is true. With the
  // default REJECT the same error falls through to the error line and the answer is false.
  bool reject = true;
  CertificateValidationPolicy::Policy policy = CertificateValidationPolicy::REJECT;
  switch (err) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
      policy = policy_.Cert_NotYetValid;
      reject = false;
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      policy = policy_.Cert_HasExpired;
      reject = false;
      break;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: {
      // The error is about the self-signed certificate at the top of the chain. OpenSSL keeps it
      // set while it goes on to report each further certificate (preverified, same error), so
      // the top is examined rather than the current certificate: a pinned root admits its chain.
      STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
      const int length = chain ? sk_X509_num(chain) : 0;
      // The chain runs from the peer's certificate at index 0 up to the root, so with three
      // certificates index 2 is examined. `cert` is replaced on purpose: the log lines further
      // down then dump the certificate that was judged.
      if (length > 0) cert = sk_X509_value(chain, length - 1);
      // Without a certificate there is nothing to look up: reject.
      if (!cert) break;
      boost::system::error_code ec;
      Digest digest = X509Certificate::SHA256Digest(cert, ec);
      if (ec) {
        KOVA_NET_LOG(log_level::kError)
            .tag("errorCode:NET1111")
            .put("Certificate validation: couldn't calculate SHA256 digest: %i-%s\n%s", ec.value(),
                 ec.message().c_str(), Dump(cert).c_str());
        // Leaves `reject` true: without a digest the certificate cannot be matched with a pin.
        break;
      }
      // Cert_SelfSigned counts only for a pinned certificate. An unknown self-signed one is
      // rejected even when that policy is ALLOW.
      if (local_store_.count(digest)) {
        KOVA_NET_LOG(log_level::kDebug)
            .put("Certificate validation: Self Signed cert SHA256 digest '%s' found in local trust store",
                 DigestHex(digest).c_str());
        policy = policy_.Cert_SelfSigned;
        reject = false;
      } else {
        KOVA_NET_LOG(log_level::kWarning)
            .put("Certificate validation: couldn't find SHA256 digest '%s' in local trust store",
                 DigestHex(digest).c_str());
      }
      break;
    }
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      // A peer admitted by a pinned digest is identified by that digest, not by the names in its
      // certificate; one trusted through a CA chain must name the address it was reached at.
      Digest pinned;
      // The policy is not consulted here; a pin anywhere in the chain is enough. Without one
      // `reject` stays true and the mismatch ends in the error line below.
      if (PinnedInChain(store, cert, pinned)) {
        KOVA_NET_LOG(log_level::kDebug)
            .put("Certificate validation: peer identified by pinned SHA256 digest '%s'", DigestHex(pinned).c_str());
        return true;
      }
      break;
    }
    default:
      break;
  }

  if (!reject) {
    switch (policy) {
      case CertificateValidationPolicy::REJECT:
        // Leaves only the inner switch, so control goes on to the error line and the final false.
        break;
      case CertificateValidationPolicy::ALLOW:
      case CertificateValidationPolicy::ALLOW_WITHOUT_WARNING: {
        const int level =
            policy == CertificateValidationPolicy::ALLOW ? log_level::kWarning : log_level::kDebug;
        if (cert) {
          KOVA_NET_LOG(level).put("Certificate validation failed, overriding with policy '%s': %i-%s\n%s",
                                  CertificateValidationPolicyToCStr(policy), err,
                                  X509_verify_cert_error_string(err), Dump(cert).c_str());
        } else {
          KOVA_NET_LOG(level).put("Certificate validation failed, overriding with policy '%s': %i-%s",
                                  CertificateValidationPolicyToCStr(policy), err, X509_verify_cert_error_string(err));
        }
        return true;
      }
      default:
        // A policy value outside the enumerators overrides nothing: OpenSSL's own verdict stands,
        // which is false when the error is first reported.
        return preverified;
    }
  }

  if (cert) {
    KOVA_NET_LOG(log_level::kError)
        .tag("errorCode:NET1111")
        .put("Certificate validation failed: %i-%s\n%s", err, X509_verify_cert_error_string(err), Dump(cert).c_str());
  } else {
    KOVA_NET_LOG(log_level::kError)
        .tag("errorCode:NET1111")
        .put("Certificate validation failed: %i-%s", err, X509_verify_cert_error_string(err));
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// NetSecurityContext::Builder::X509TrustStore

NetSecurityContext::Builder::X509TrustStore::X509TrustStore(Builder& builder)
    : builder_(builder), store_(SSL_CTX_get_cert_store(builder.ssl_context_->native_handle())) {}

// The digest is recorded only after OpenSSL has accepted the certificate, so trust_store_digests_
// never names a refused one. X509_STORE_add_cert takes its own reference, and the caller keeps its
// object. It fails on null, so a null pointer throws like any refused certificate.
void NetSecurityContext::Builder::X509TrustStore::Add(X509* certificate) {
  if (X509_STORE_add_cert(store_, certificate) != 1) {
    FailAndThrow("errorCode:NET1111", kTrustStore, "X509 - failed to add certificate");
  }
  UpdateBuilderX509StoreDigest(certificate);
}

NetSecurityContext::Builder::X509TrustStore& NetSecurityContext::Builder::X509TrustStore::AddCertificate(
    const boost::intrusive_ptr<X509Certificate>& certificate) {
  KOVA_NET_LOG(log_level::kDebug).put("%s: adding certificate", kTrustStore);
  ERR_clear_error();
  Add(certificate ? certificate->get() : nullptr);
  return *this;
}

NetSecurityContext::Builder::X509TrustStore& NetSecurityContext::Builder::X509TrustStore::AddCertificate(
    const std::vector<boost::intrusive_ptr<X509Certificate>>& certificates) {
  KOVA_NET_LOG(log_level::kDebug).put("%s: adding certificates", kTrustStore);
  ERR_clear_error();
  // Stops at the first refusal: if the third of five is refused, the first two stay trusted and
  // the last two are not tried.
  for (const auto& certificate : certificates) Add(certificate ? certificate->get() : nullptr);
  return *this;
}

void NetSecurityContext::Builder::X509TrustStore::UpdateBuilderX509StoreDigest(X509* certificate) {
  if (!certificate) return;
  boost::system::error_code ec;
  Digest digest = X509Certificate::SHA256Digest(certificate, ec);
  if (ec) {
    KOVA_NET_LOG(log_level::kError)
        .tag("errorCode:NET1111")
        .put("%s: couldn't calculate SHA256 digest: %i-%s\n%s", kTrustStore, ec.value(), ec.message().c_str(),
             Dump(certificate).c_str());
    // Not fatal, since OpenSSL already trusts the certificate. Handshakes can still succeed
    // through it, but is_peer_cert_present_in_trust_store will not find it in this set.
    return;
  }
  builder_.trust_store_digests_.insert(digest);
}

// ---------------------------------------------------------------------------------------------
// NetSecurityContext::Builder

NetSecurityContext::Builder::Builder(boost::asio::ssl::context_base::method method, const char* tls12_ciphers,
                                     const char* tls13_suites, const char* curves)
    : ssl_context_(new boost::asio::ssl::context(method)), trust_store_(*this) {
  // trust_store_ has already fetched the certificate store from ssl_context_ in the initializer
  // list. That works only because ssl_context_ is declared before trust_store_ in the class;
  // swapping the two would dereference a pointer not yet set.
  SSL_CTX* ctx = ssl_context_->native_handle();
  kova::crypto::tls::set_tls12_cipher_list(ctx, tls12_ciphers);
  kova::crypto::tls::set_curve_list(ctx, curves);
  ssl_context_->set_options(kova::crypto::tls::SAFE_TLS_OPTIONS);
  kova::crypto::tls::set_tls13_cipher_list(ctx, tls13_suites);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // Must come after set_options, whose mask contains these bits. In the opposite order they would
  // be set again, and the range from TLS 1.2 to 1.3 would have no version left to negotiate.
  ssl_context_->clear_options(kWantedVersionBits);
  kova::crypto::tls::set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // verify_fail_if_no_peer_cert matters on the server side, where it makes a client certificate
  // mandatory; clients ignore it. No CA certificates are loaded here, so a fresh context trusts
  // only what is added later.
  ssl_context_->set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert);
}

NetSecurityContext::Builder::~Builder() = default;

NetSecurityContext::Builder& NetSecurityContext::Builder::UsePrivateKey(const boost::intrusive_ptr<RSAPrivateKey>& key) {
  KOVA_NET_LOG(log_level::kDebug).put("%s: adding private key", kBuilder);
  ERR_clear_error();
  // A null key skips the OpenSSL call and fails the same way. private_key_ is set only after
  // success, because InstallCertificate compares new certificates with it.
  if (!key || SSL_CTX_use_PrivateKey(ssl_context_->native_handle(), key->get()) != 1) {
    FailAndThrow("errorCode:NET1120", kBuilder, "SSL - failed to use private key");
  }
  private_key_ = key;
  return *this;
}

void NetSecurityContext::Builder::InstallCertificate(const boost::intrusive_ptr<X509Certificate>& certificate) {
  // OpenSSL silently drops an installed key that does not match a new certificate, which would
  // leave a context that cannot present its identity: refuse the certificate instead. A session
  // of the context tries it first, so a certificate OpenSSL refuses anyway reports why.
  if (certificate && private_key_ && X509_check_private_key(certificate->get(), private_key_->get()) != 1) {
    ERR_clear_error();
    // The probe starts from the context's settings, but installing a certificate in it leaves the
    // context itself unchanged.
    SSL* probe = SSL_new(ssl_context_->native_handle());
    const bool usable = probe && SSL_use_certificate(probe, certificate->get()) == 1;
    SSL_free(probe);
    if (usable) {
      // The certificate itself is acceptable, so the mismatch is the real reason. The check is
      // repeated on an empty queue to make its error the one FailAndThrow reports; otherwise the
      // queue still holds the refusal from the probe.
      ERR_clear_error();
      X509_check_private_key(certificate->get(), private_key_->get());
    }
    FailAndThrow("errorCode:NET1120", kBuilder, "SSL - failed to use certificate");
  }
  if (!certificate || SSL_CTX_use_certificate(ssl_context_->native_handle(), certificate->get()) != 1) {
    FailAndThrow("errorCode:NET1120", kBuilder, "SSL - failed to use certificate");
  }
  certificate_ = certificate;
}

NetSecurityContext::Builder& NetSecurityContext::Builder::UseCertificate(
    const boost::intrusive_ptr<X509Certificate>& certificate) {
  KOVA_NET_LOG(log_level::kDebug).put("%s: adding certificate", kBuilder);
  ERR_clear_error();
  InstallCertificate(certificate);
  return *this;
}

NetSecurityContext::Builder& NetSecurityContext::Builder::UseCertificate(
    const std::vector<boost::intrusive_ptr<X509Certificate>>& chain) {
  KOVA_NET_LOG(log_level::kDebug).put("%s: adding certificates", kBuilder);
  ERR_clear_error();
  // An empty vector must return here, because front() on it is undefined.
  if (chain.empty()) return *this;
  InstallCertificate(chain.front());
  SSL_CTX* ctx = ssl_context_->native_handle();
  // Chain certificates belong to the context's current certificate, which InstallCertificate has
  // just set, so this must follow it. Clearing first keeps a chain from an earlier call from being
  // sent along with the new one.
  SSL_CTX_clear_chain_certs(ctx);
  for (size_t i = 1; i < chain.size(); ++i) {
    // SSL_CTX_add0_chain_cert takes ownership of what it is given, so it gets a duplicate and the
    // caller's object stays its own. On failure ownership does not pass, hence the X509_free,
    // which accepts null. For a vector of three, the certificates at index 1 and 2 are added.
    X509* copy = chain[i] ? X509_dup(chain[i]->get()) : nullptr;
    if (!copy || SSL_CTX_add0_chain_cert(ctx, copy) != 1) {
      X509_free(copy);
      FailAndThrow("errorCode:NET1120", kBuilder, "SSL - failed to use chain certificate");
    }
  }
  return *this;
}

NetSecurityContext::Builder& NetSecurityContext::Builder::UseCertificateFile(const std::string& path) {
  KOVA_NET_LOG(log_level::kDebug).put("%s: adding certificate file", kBuilder);
  ERR_clear_error();
  SSL_CTX* ctx = ssl_context_->native_handle();
  X509* leaf = nullptr;
  if (SSL_CTX_use_certificate_chain_file(ctx, path.c_str()) == 1) {
    X509* installed = SSL_CTX_get0_certificate(ctx);
    // SSL_CTX_get0_certificate returns a pointer the context still owns, so the recorded
    // certificate is made from a duplicate.
    leaf = installed ? X509_dup(installed) : nullptr;
  }
  if (!leaf) {
    boost::system::error_code ec = last_error();
    KOVA_NET_LOG(log_level::kError)
        .tag("errorCode:NET1120")
        .put("%s: SSL - failed to use certificate chain file: %s, x%x-%s", kBuilder, path.c_str(),
             static_cast<unsigned>(ec.value()), ec.message().c_str());
    throw_error(ec);
  }
  certificate_.reset(new X509Certificate(leaf));
  return *this;
}

NetSecurityContext::Builder& NetSecurityContext::Builder::TrustStore_AddCertificate(
    const boost::intrusive_ptr<X509Certificate>& certificate) {
  trust_store_.AddCertificate(certificate);
  return *this;
}

NetSecurityContext::Builder& NetSecurityContext::Builder::TrustStore_AddCertificate(
    const std::vector<boost::intrusive_ptr<X509Certificate>>& certificates) {
  trust_store_.AddCertificate(certificates);
  return *this;
}

NetSecurityContext::Builder& NetSecurityContext::Builder::LocalStore_AddSHA256Digest(const Digest& digest) {
  // Needs no OpenSSL call: pins are consulted only by Verify and the digest lookup, and do not
  // make OpenSSL trust anything by themselves.
  local_store_.insert(digest);
  return *this;
}

NetSecurityContext::Builder& NetSecurityContext::Builder::SetCertificateValidationPolicy(
    const CertificateValidationPolicy& policy) {
  policy_ = policy;
  return *this;
}

boost::intrusive_ptr<SecurityContext> NetSecurityContext::Builder::release() {
  // Tests the pointer that the NetSecurityContext constructor swapped out. Without this check a
  // second call would dereference null there.
  if (!ssl_context_) throw std::logic_error("NetSecurityContext::Builder: release called twice");
  return boost::intrusive_ptr<SecurityContext>(new NetSecurityContext(*this));
}

}  // namespace net
}  // namespace kova
