// The TLS stream under the TLS sockets (TLS over TCP, over UNIX and through an HTTP CONNECT
// proxy): an asio TLS stream whose session comes from a security context, with the client
// connect and the server handshake run under guard timers, and the TLS closure under a short
// guard. Also the protocol tags ssl_protocol<L> and proxy_protocol<P> and the TLS listening type.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/timer.h"

namespace kova {
namespace net {

// TLS over the lower stream protocol L.
template <class L>
struct ssl_protocol {};

// A TCP connection through an HTTP CONNECT proxy (only as proxy_protocol<ip::tcp>, inside
// ssl_protocol).
template <class P>
struct proxy_protocol {};

template <class P>
class proxy_socket;

// How long a close with shutdown waits for the TLS closure (close_notify sent, the peer's
// awaited) before the descriptor is closed regardless.
constexpr std::chrono::milliseconds kTlsShutdownGuard{1000};

namespace detail {

template <class L>
struct ssl_lower {
  using type = boost::asio::basic_stream_socket<L>;
};
template <class P>
struct ssl_lower<proxy_protocol<P>> {
  using type = proxy_socket<P>;
};

// One guarded step (a connect, a handshake, a TLS closure): whichever of its completion and the
// expiry of its guard comes first is reported; the other is swallowed. Used on the stream's
// event loop only.
struct GuardedStep {
  explicit GuardedStep(const boost::function<void(const boost::system::error_code&)>& h) : handler(h) {}
  boost::function<void(const boost::system::error_code&)> handler;
  bool finished = false;  // the handler has run
  bool guarded = false;   // the guard may still end the step
};

}  // namespace detail

// The listening type of ssl_protocol<L>: a listening socket of L with nothing of its own; the
// accept goes into the lower socket of a TLS stream, whose owner runs the handshake.
template <class L>
class ssl_acceptor : public boost::asio::basic_socket_acceptor<L> {
 public:
  using boost::asio::basic_socket_acceptor<L>::basic_socket_acceptor;
};

template <class L>
class ssl_socket : public boost::asio::ssl::stream<typename detail::ssl_lower<L>::type> {
 public:
  using lower_type = typename detail::ssl_lower<L>::type;
  using base_type = boost::asio::ssl::stream<lower_type>;
  using endpoint_type = typename lower_type::endpoint_type;
  using handler_type = boost::function<void(const boost::system::error_code&)>;
  using guard_type = boost::optional<std::chrono::milliseconds>;

  // The lower socket is made on `io`, not open; the session is made from `context` now, so it
  // keeps the settings the context has at this moment.
  ssl_socket(boost::asio::io_context& io, boost::asio::ssl::context& context) : base_type(io, context) {}
  ssl_socket(const ssl_socket&) = delete;
  ssl_socket& operator=(const ssl_socket&) = delete;

  // Connects the lower socket (opening it first when needed) under the guard, then runs the
  // client handshake, expecting a TCP peer to be certified for the address dialled. The handler
  // runs exactly once on the event loop: success, the connect, open or handshake error, or
  // errc::timed_out when the guard (> 0 ms) expired first; the step then still pending is
  // cancelled. The handler must keep this stream alive until it has run.
  void async_connect(const endpoint_type& peer, const handler_type& handler, TimerFactory& timers,
                     const guard_type& guard);
  // Runs the server handshake on the lower socket an acceptor has connected, under the guard;
  // the handler runs exactly once, as for async_connect.
  void on_accept(const handler_type& handler, TimerFactory& timers, const guard_type& guard);
  // Sends close_notify and waits for the peer's, at most `guard`; the handler runs exactly once
  // with the closure's result or errc::timed_out. Leaves the lower socket open.
  void async_close_notify(const handler_type& handler, TimerFactory& timers, std::chrono::milliseconds guard);

  // The host name a TCP peer must be certified for instead of the address dialled, for a
  // connection made for a name and dialling one of its addresses. Empty (the default): the
  // address. Takes effect at the next async_connect.
  void expect_host(const std::string& host) { expected_host_ = host; }

  // Set by the first handshake that succeeds; never cleared. Read from any thread.
  std::atomic<bool> handshake_done{false};
  // The pending guard of a connect, handshake or closure; empty when none.
  boost::shared_ptr<Timer> guard_timer;

 private:
  using Step = boost::shared_ptr<detail::GuardedStep>;

  void arm_guard(const Step& step, TimerFactory& timers, std::chrono::milliseconds guard);
  void disarm_guard(const Step& step);
  void expire(const Step& step);
  void handle_connect(const Step& step, const boost::system::error_code& ec);
  void handle_handshake(const Step& step, const boost::system::error_code& ec);

  std::string expected_host_;
};

extern template class ssl_socket<boost::asio::ip::tcp>;
extern template class ssl_socket<boost::asio::local::stream_protocol>;

}  // namespace net
}  // namespace kova
