// What the socket and acceptor templates need to know of a protocol tag: the stream object,
// its lower (descriptor-owning) socket, the listening type, how an Endpoint becomes a socket
// address, the endpoint texts, and how connects and shutdowns are started. The plain TCP and
// UNIX tags are described here; the TLS and proxy tags add their own specialisations.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/string_format.h"
#include "net/endpoint.h"
#include "net/security_context.h"
#include "net/socket_endpoint.h"

namespace kova {
class TimerFactory;

namespace net {

template <class P>
struct protocol_traits;

namespace detail {

template <class P>
struct plain_protocol_traits {
  using lower_protocol = P;
  using lower_socket = boost::asio::basic_stream_socket<P>;
  using stream_type = lower_socket;  // what StreamSocket::socket() points to
  using acceptor_type = boost::asio::basic_socket_acceptor<P>;
  using address_type = typename P::endpoint;
  using connect_handler = boost::function<void(const boost::system::error_code&)>;

  static constexpr bool tls = false;
  static constexpr bool proxied = false;           // through an HTTP CONNECT proxy
  static constexpr bool server_handshake = false;  // an accept is completed by a TLS handshake

  static boost::shared_ptr<stream_type> make_stream(boost::asio::io_context& io,
                                                    const boost::intrusive_ptr<SecurityContext>&) {
    return boost::make_shared<stream_type>(io);
  }
  static lower_socket& lower(stream_type& s) { return s; }
  static const lower_socket& lower(const stream_type& s) { return s; }
  static bool is_open(const stream_type& s) { return s.is_open(); }
  // The socket an acceptor accepts into, from StreamSocket::socket().
  static lower_socket& accept_target(void* stream) { return *static_cast<stream_type*>(stream); }

  static std::string local_text(stream_type& s, boost::system::error_code& ec) {
    return ::kova::net::socket_local_endpoint(s, ec);
  }
  static std::string remote_text(stream_type& s, boost::system::error_code& ec) {
    return ::kova::net::socket_remote_endpoint(s, ec);
  }
  static const char* connect_label() { return "async_connect "; }

  // Connects, opening the descriptor first when needed; an open failure is delivered through
  // the event loop, never inside the call. The plain protocols ignore the time-out.
  static void start_connect(stream_type& s, const address_type& peer, const connect_handler& done, TimerFactory&,
                            const boost::optional<std::chrono::milliseconds>&) {
    if (!s.is_open()) {
      boost::system::error_code ec;
      s.open(peer.protocol(), ec);
      if (ec) {
        boost::asio::post(s.get_executor(), [done, ec] { done(ec); });
        return;
      }
    }
    s.async_connect(peer, done);
  }
  static void shutdown(stream_type& s, boost::system::error_code& ec) {
    s.shutdown(boost::asio::socket_base::shutdown_both, ec);
  }
};

}  // namespace detail

template <>
struct protocol_traits<boost::asio::ip::tcp> : detail::plain_protocol_traits<boost::asio::ip::tcp> {
  static constexpr bool unix_family = false;
  static constexpr bool removes_socket_file = false;
  // Throws boost::system::system_error for a host that is neither "*" nor a literal address.
  static address_type to_address(const Endpoint& e) { return endpoint_cast<address_type>(e); }
};

template <>
struct protocol_traits<boost::asio::local::stream_protocol>
    : detail::plain_protocol_traits<boost::asio::local::stream_protocol> {
  static constexpr bool unix_family = true;
  static constexpr bool removes_socket_file = true;
  // Throws boost::system::system_error: invalid argument for a path with a control byte, name
  // too long for one over 107 bytes.
  static address_type to_address(const Endpoint& e) { return endpoint_cast<address_type>(e); }
};

}  // namespace net
}  // namespace kova
