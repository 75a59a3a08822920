#include "proxy/detail/peer_check.h"

#include <string>

#include <boost/asio/ip/address.hpp>

namespace kova {
namespace proxy {
namespace detail {

bool IsLoopbackTcp(const net::Endpoint& remote) {
  if (!net::scheme_traits(remote.scheme).tcp_family()) return false;
  const std::string& uri = remote.uri;
  const size_t start = uri.find("://");
  if (start == std::string::npos) return false;
  std::string authority = uri.substr(start + 3);
  const size_t slash = authority.find('/');
  if (slash != std::string::npos) authority.resize(slash);
  // The port follows the last ':'; an IPv6 address keeps its own colons.
  const size_t colon = authority.rfind(':');
  std::string host = colon == std::string::npos ? authority : authority.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code error;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, error);
  if (error) return false;
  if (address.is_loopback()) return true;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return false;
}

bool IsTrustedCaller(const net::Endpoint& remote, const net::PeerAuthentication& peer) {
  const net::SchemeTraits traits = net::scheme_traits(remote.scheme);
  if (traits.unix_family()) return true;
  // A certificate is only recorded for a TLS peer whose handshake the listener accepted.
  if (traits.tls && peer.certificate()) return true;
  return IsLoopbackTcp(remote);
}

}  // namespace detail
}  // namespace proxy
}  // namespace kova
