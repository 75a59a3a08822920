// The interface of a TLS security context: the OpenSSL context, own certificate and key, and
// the trust-store lookup that TLS sockets and the transport use. Contexts are immutable and
// shared through boost::intrusive_ptr; the plain TCP and UNIX sockets hold an empty one.
#pragma once

#include <cstdint>

#include <boost/array.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/intrusive_ptr.hpp>

#include "common/ref_counted.h"

namespace kova {
namespace net {

class X509Certificate;
class RSAPrivateKey;

class SecurityContext : public RefCounted<SecurityContext, IRefCountable> {
 public:
  ~SecurityContext() override = default;

  virtual boost::asio::ssl::context& ssl_context() = 0;
  virtual const boost::asio::ssl::context& ssl_context() const = 0;
  // Empty when none was set.
  virtual const boost::intrusive_ptr<X509Certificate>& get_certificate() const = 0;
  virtual const boost::intrusive_ptr<RSAPrivateKey>& get_private_key() const = 0;
  // Whether the SHA-256 digest of a peer certificate is one of the trusted certificates.
  virtual bool is_peer_cert_present_in_trust_store(const boost::array<uint8_t, 32>& digest) const = 0;
};

}  // namespace net
}  // namespace kova
