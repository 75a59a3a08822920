// The TLS instances of the socket and acceptor templates: TLS over TCP ("ssl", "ssl-tcp"), TLS
// over UNIX ("ssl-unix") and TLS through an HTTP CONNECT proxy (client only). Each socket keeps
// its security context for its whole life, runs the client handshake after the connect and the
// server handshake after an accept, names its ends "ssl-tcp://..." / "ssl-unix://..." and is
// open only after the handshake.
#pragma once

#include <stdexcept>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>

#include "common/string_format.h"
#include "net/detail/endpoint_text.h"
#include "net/endpoint.h"
#include "net/log.h"
#include "net/protocol_traits.h"
#include "net/proxy_socket.h"
#include "net/security_context.h"
#include "net/socket_endpoint.h"
#include "net/ssl_socket.h"
#include "net/stream_acceptor_impl.h"
#include "net/stream_socket_impl.h"

namespace kova {
namespace net {

namespace detail {

template <class L, class Lower>
struct tls_protocol_traits {
  using lower_protocol = Lower;
  using stream_type = ssl_socket<L>;
  using lower_socket = boost::asio::basic_stream_socket<Lower>;
  using acceptor_type = ssl_acceptor<Lower>;
  using address_type = typename Lower::endpoint;
  using connect_handler = boost::function<void(const boost::system::error_code&)>;

  static constexpr bool tls = true;
  static constexpr bool proxied = false;
  static constexpr bool server_handshake = true;

  // Throws std::invalid_argument for an empty context.
  static boost::shared_ptr<stream_type> make_stream(boost::asio::io_context& io,
                                                    const boost::intrusive_ptr<SecurityContext>& context) {
    if (!context) throw std::invalid_argument("TLS socket without a security context");
    return boost::make_shared<stream_type>(io, context->ssl_context());
  }
  static lower_socket& lower(stream_type& s) { return s.next_layer(); }
  static const lower_socket& lower(const stream_type& s) { return s.next_layer(); }
  static bool is_open(const stream_type& s) { return s.next_layer().is_open() && s.handshake_done; }
  static lower_socket& accept_target(void* stream) { return static_cast<stream_type*>(stream)->next_layer(); }

  // "ssl-" + the lower socket's text, or "error" without the prefix.
  static std::string local_text(stream_type& s, boost::system::error_code& ec) {
    std::string text = ::kova::net::socket_local_endpoint(lower(s), ec);
    return ec ? text : "ssl-" + text;
  }
  static std::string remote_text(stream_type& s, boost::system::error_code& ec) {
    std::string text = ::kova::net::socket_remote_endpoint(lower(s), ec);
    return ec ? text : "ssl-" + text;
  }

  static void start_connect(stream_type& s, const address_type& peer, const connect_handler& done,
                            TimerFactory& timers, const boost::optional<std::chrono::milliseconds>& guard) {
    s.async_connect(peer, done, timers, guard);
  }
  static void start_server_handshake(stream_type& s, const connect_handler& done, TimerFactory& timers,
                                     const boost::optional<std::chrono::milliseconds>& guard) {
    s.on_accept(done, timers, guard);
  }
  static void start_close_notify(stream_type& s, const connect_handler& done, TimerFactory& timers) {
    s.async_close_notify(done, timers, kTlsShutdownGuard);
  }
  // Not used: a close with shutdown runs the TLS closure above.
  static void shutdown(stream_type&, boost::system::error_code&) {}
};

}  // namespace detail

template <>
struct protocol_traits<ssl_protocol<boost::asio::ip::tcp>>
    : detail::tls_protocol_traits<boost::asio::ip::tcp, boost::asio::ip::tcp> {
  static constexpr bool unix_family = false;
  static constexpr bool removes_socket_file = false;
  static address_type to_address(const Endpoint& e) { return endpoint_cast<address_type>(e); }
  static const char* connect_label() { return "async_connect "; }
};

template <>
struct protocol_traits<ssl_protocol<boost::asio::local::stream_protocol>>
    : detail::tls_protocol_traits<boost::asio::local::stream_protocol, boost::asio::local::stream_protocol> {
  static constexpr bool unix_family = true;
  static constexpr bool removes_socket_file = true;
  static address_type to_address(const Endpoint& e) { return endpoint_cast<address_type>(e); }
  static const char* connect_label() { return "async_connect"; }
};

// The proxy instance: client only; an accept into it is taken as a plain TCP accept.
template <>
struct protocol_traits<ssl_protocol<proxy_protocol<boost::asio::ip::tcp>>>
    : detail::tls_protocol_traits<proxy_protocol<boost::asio::ip::tcp>, boost::asio::ip::tcp> {
  static constexpr bool unix_family = false;
  static constexpr bool removes_socket_file = false;
  static constexpr bool proxied = true;
  static constexpr bool server_handshake = false;

  static address_type to_address(const Endpoint& e) { return endpoint_cast<address_type>(e); }
  static const char* connect_label() { return "async_connect "; }
  static bool is_open(const stream_type& s) {
    return s.next_layer().is_open() && s.next_layer().tunnel_established && s.handshake_done;
  }
  // Without a proxy the connect goes nowhere (0.0.0.0 port 0).
  using tls_protocol_traits::make_stream;
  // Throws what endpoint_cast throws for the proxy endpoint, std::invalid_argument for an empty
  // context.
  static boost::shared_ptr<stream_type> make_stream(boost::asio::io_context& io,
                                                    const boost::intrusive_ptr<SecurityContext>& context,
                                                    const Endpoint& proxy, const Endpoint& target) {
    auto stream = tls_protocol_traits::make_stream(io, context);
    stream->next_layer().proxy_address = endpoint_cast<address_type>(proxy);
    KOVA_NET_LOG(log_level::kWarning).put("proxy_socket proxy %s", detail::shown_text(proxy.uri).c_str());
    stream->next_layer().target = target;
    KOVA_NET_LOG(log_level::kWarning).put("proxy_socket destination %s", detail::shown_text(target.uri).c_str());
    return stream;
  }
};

extern template class ssl_socket<proxy_protocol<boost::asio::ip::tcp>>;

extern template class StreamSocketImpl<ssl_protocol<boost::asio::ip::tcp>>;
extern template class StreamSocketImpl<ssl_protocol<boost::asio::local::stream_protocol>>;
extern template class StreamSocketImpl<ssl_protocol<proxy_protocol<boost::asio::ip::tcp>>>;
extern template class StreamAcceptorImpl<ssl_protocol<boost::asio::ip::tcp>>;
extern template class StreamAcceptorImpl<ssl_protocol<boost::asio::local::stream_protocol>>;

}  // namespace net
}  // namespace kova
