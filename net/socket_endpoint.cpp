/*
 * Turns the two ends of UNIX and TCP sockets into printable texts and converts an Endpoint into an
 * asio address. The UNIX functions look the ends up on the socket and pass them to the detail
 * functions, which do the formatting and so also serve endpoints that are already known; the TCP
 * functions share tcp_text. The endpoint_cast specialisations first refuse a host or path text
 * that has a problem and only then build the address. No state is kept between calls.
 */
#include "net/socket_endpoint.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include "common/string_format.h"
#include "net/detail/endpoint_text.h"
#include "net/detail/name_append.h"

namespace kova {
namespace net {

namespace {

// The SO_PEERCRED record: process, user and group id, 12 bytes.
struct PeerCredentials {
  uint32_t pid;
  uint32_t uid;
  uint32_t gid;
};
static_assert(sizeof(PeerCredentials) == 12, "SO_PEERCRED record is three 32-bit values");

std::string tcp_text(const boost::asio::ip::tcp::endpoint& ep) {
  // "tcp://%s:%u" of the address text and port, without a format pass (every accept and connect
  // makes one).
  const std::string address = ep.address().to_string();
  std::string text;
  text.reserve(sizeof("tcp://") + address.size() + 6);
  text.append("tcp://");
  detail::append_c_text(text, address);
  text += ':';
  detail::append_integer(text, static_cast<unsigned>(ep.port()));
  return text;
}

}  // namespace

namespace detail {

std::string local_endpoint_string(const boost::asio::local::stream_protocol::endpoint& ep) {
  const std::string path = ep.path();
  if (!path.empty()) return string_format("unix://%s", path.c_str());
  return string_format("unix://...(pid:%u)", static_cast<unsigned>(::getpid()));
}

std::string socket_remote_endpoint(const boost::asio::local::stream_protocol::endpoint& peer,
                                   const boost::asio::local::stream_protocol::endpoint& own, const int& fd) {
  const std::string peer_path = peer.path();
  if (!peer_path.empty()) return string_format("unix://%s", peer_path.c_str());
  PeerCredentials cred{};
  socklen_t len = sizeof(cred);
  // `len` comes back as the number of bytes the kernel wrote. A record of another size could leave
  // fields of `cred` at zero, and a zero uid would read as root, so it is treated like a failed
  // lookup.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
    return "unix://...";
  }
  const std::string own_path = own.path();
  return string_format("unix://%s(pid:%u uid:%u gid:%u)", own_path.empty() ? "..." : own_path.c_str(), cred.pid,
                       cred.uid, cred.gid);
}

}  // namespace detail

std::string socket_local_endpoint(local_stream_socket& socket) {
  boost::system::error_code ec;
  const auto own = socket.local_endpoint(ec);
  if (ec) throw boost::system::system_error(ec, "local_endpoint");
  return detail::local_endpoint_string(own);
}

std::string socket_local_endpoint(local_stream_socket& socket, boost::system::error_code& ec) {
  // The lookup reports into a local code, so the caller's `ec` is written on failure only. After a
  // success it still holds whatever it held before, and a caller that tests it must clear it
  // first.
  boost::system::error_code error;
  const auto own = socket.local_endpoint(error);
  if (error) {
    ec = error;
    return "error";
  }
  return detail::local_endpoint_string(own);
}

std::string socket_remote_endpoint(local_stream_socket& socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) throw boost::system::system_error(ec, "remote_endpoint");
  const auto own = socket.local_endpoint(ec);
  if (ec) throw boost::system::system_error(ec, "local_endpoint");
  const int fd = socket.native_handle();
  return detail::socket_remote_endpoint(peer, own, fd);
}

std::string socket_remote_endpoint(local_stream_socket& socket, boost::system::error_code& ec) {
  boost::system::error_code error;
  const auto peer = socket.remote_endpoint(error);
  if (!error) {
    const auto own = socket.local_endpoint(error);
    if (!error) {
      const int fd = socket.native_handle();
      return detail::socket_remote_endpoint(peer, own, fd);
    }
  }
  ec = error;
  return "error";
}

std::string socket_local_endpoint(tcp_stream_socket& socket, boost::system::error_code& ec) {
  boost::system::error_code error;
  const auto own = socket.local_endpoint(error);
  if (error) {
    ec = error;
    return "error";
  }
  return tcp_text(own);
}

std::string socket_remote_endpoint(tcp_stream_socket& socket, boost::system::error_code& ec) {
  boost::system::error_code error;
  const auto peer = socket.remote_endpoint(error);
  if (error) {
    ec = error;
    return "error";
  }
  return tcp_text(peer);
}

namespace {

// A text that must not become an address: system_error (invalid argument) naming it escaped.
[[noreturn]] void refuse(const char* problem, boost::string_ref text) {
  // The code make_address throws for a text that is no address.
  throw boost::system::system_error(
      boost::asio::error::invalid_argument,
      string_format("endpoint_cast: %s: '%s'", problem, detail::escaped(text).c_str()));
}

}  // namespace

template <>
boost::asio::ip::tcp::endpoint endpoint_cast<boost::asio::ip::tcp::endpoint>(const Endpoint& e) {
  // make_address takes whatever follows an IPv6 literal's "%" as its zone id.
  if (const char* problem = detail::host_text_problem(e.host)) refuse(problem, e.host);
  const std::string host = to_string(e.host);
  if (host == "*") return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), e.port);
  // Throwing form: a host name or an empty host is an invalid argument; nothing is resolved.
  return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(host), e.port);
}

template <>
boost::asio::local::stream_protocol::endpoint endpoint_cast<boost::asio::local::stream_protocol::endpoint>(
    const Endpoint& e) {
  if (const char* problem = detail::control_byte_problem(e.path)) refuse(problem, e.path);
  return boost::asio::local::stream_protocol::endpoint(to_string(e.path));
}

}  // namespace net
}  // namespace kova
