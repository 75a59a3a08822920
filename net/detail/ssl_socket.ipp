// Member definitions of ssl_socket<L>, included only by the files that instantiate it.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/errc.hpp>

#include "net/ssl_socket.h"

namespace kova {
namespace net {
namespace detail {

// The identity a TCP peer's certificate must carry: the literal address dialled (the scope of
// a link-local IPv6 address is not part of it). A UNIX peer has none; its chain or pin decides.
inline boost::system::error_code expect_peer_identity(SSL* ssl, const boost::asio::ip::tcp::endpoint& peer) {
  boost::asio::ip::address address = peer.address();
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    v6.scope_id(0);
    address = v6;
  }
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.to_string().c_str()) != 1) {
    return boost::system::error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category());
  }
  return boost::system::error_code();
}

inline boost::system::error_code expect_peer_identity(SSL*, const boost::asio::local::stream_protocol::endpoint&) {
  return boost::system::error_code();
}

// The identity as a host name (no SNI is sent): the certificate must name it.
inline boost::system::error_code expect_peer_host(SSL* ssl, const std::string& host) {
  if (SSL_set1_host(ssl, host.c_str()) != 1) {
    return boost::system::error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category());
  }
  return boost::system::error_code();
}

// Connects a plain lower socket, opening it first for the peer's protocol; an open failure is
// delivered through the event loop.
template <class Socket, class Handler>
void connect_lower(Socket& lower, const typename Socket::endpoint_type& peer, const Handler& done) {
  if (!lower.is_open()) {
    boost::system::error_code ec;
    lower.open(peer.protocol(), ec);
    if (ec) {
      boost::asio::post(lower.get_executor(), [done, ec] { done(ec); });
      return;
    }
  }
  lower.async_connect(peer, done);
}

// The proxy socket connects to its proxy and runs the CONNECT exchange itself.
template <class P, class Handler>
void connect_lower(proxy_socket<P>& lower, const typename proxy_socket<P>::endpoint_type& peer, const Handler& done) {
  lower.async_connect(peer, done);
}

}  // namespace detail

template <class L>
void ssl_socket<L>::arm_guard(const Step& step, TimerFactory& timers, std::chrono::milliseconds guard) {
  if (guard.count() <= 0) return;
  auto executor = this->get_executor();
  // The expiry is carried to the stream's loop, where every completion of the stream runs.
  auto timer = timers.Schedule(std::chrono::duration_cast<std::chrono::nanoseconds>(guard), [this, step, executor] {
    boost::asio::post(executor, [this, step] { expire(step); });
  });
  if (guard_timer) guard_timer->Cancel();
  guard_timer = timer;
  step->guarded = static_cast<bool>(timer);
}

template <class L>
void ssl_socket<L>::disarm_guard(const Step& step) {
  if (!step->guarded) return;
  step->guarded = false;
  if (guard_timer) {
    guard_timer->Cancel();
    guard_timer.reset();
  }
}

template <class L>
void ssl_socket<L>::expire(const Step& step) {
  if (step->finished || !step->guarded) return;
  step->finished = true;
  disarm_guard(step);
  // The step still running ends with operation_aborted into a completion that finds it finished.
  boost::system::error_code ignored;
  this->lowest_layer().cancel(ignored);
  step->handler(boost::system::errc::make_error_code(boost::system::errc::timed_out));
}

template <class L>
void ssl_socket<L>::async_connect(const endpoint_type& peer, const handler_type& handler, TimerFactory& timers,
                                  const guard_type& guard) {
  auto step = boost::make_shared<detail::GuardedStep>(handler);
  if (guard) arm_guard(step, timers, *guard);
  const boost::system::error_code identity = expected_host_.empty()
                                                  ? detail::expect_peer_identity(this->native_handle(), peer)
                                                  : detail::expect_peer_host(this->native_handle(), expected_host_);
  if (identity) {
    boost::asio::post(this->get_executor(), [this, step, identity] { handle_connect(step, identity); });
    return;
  }
  detail::connect_lower(this->next_layer(), peer,
                        [this, step](const boost::system::error_code& ec) { handle_connect(step, ec); });
}

template <class L>
void ssl_socket<L>::handle_connect(const Step& step, const boost::system::error_code& ec) {
  if (step->finished) return;
  // The client guard covers the connect only; the handshake runs unguarded.
  disarm_guard(step);
  if (ec) {
    step->finished = true;
    step->handler(ec);
    return;
  }
  this->async_handshake(boost::asio::ssl::stream_base::client,
                        [this, step](const boost::system::error_code& result) { handle_handshake(step, result); });
}

template <class L>
void ssl_socket<L>::on_accept(const handler_type& handler, TimerFactory& timers, const guard_type& guard) {
  auto step = boost::make_shared<detail::GuardedStep>(handler);
  if (guard) arm_guard(step, timers, *guard);
  this->async_handshake(boost::asio::ssl::stream_base::server,
                        [this, step](const boost::system::error_code& result) { handle_handshake(step, result); });
}

template <class L>
void ssl_socket<L>::handle_handshake(const Step& step, const boost::system::error_code& ec) {
  if (step->finished) return;
  step->finished = true;
  disarm_guard(step);
  if (!ec) handshake_done = true;
  step->handler(ec);
}

template <class L>
void ssl_socket<L>::async_close_notify(const handler_type& handler, TimerFactory& timers,
                                       std::chrono::milliseconds guard) {
  auto step = boost::make_shared<detail::GuardedStep>(handler);
  arm_guard(step, timers, guard);
  this->async_shutdown([this, step](const boost::system::error_code& ec) {
    if (step->finished) return;
    step->finished = true;
    disarm_guard(step);
    step->handler(ec);
  });
}

}  // namespace net
}  // namespace kova
