// Member definitions of StreamAcceptorImpl<P>, included only by the files that instantiate it.
#pragma once

#include <csignal>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/lock_types.hpp>

#include "common/string_format.h"
#include "net/log.h"
#include "net/stream_acceptor_impl.h"

namespace kova {
namespace net {

template <class P>
StreamAcceptorImpl<P>::StreamAcceptorImpl(boost::asio::io_context& io, const Endpoint& ep, DesiredState desired,
                                          const AcceptorOptions& opts)
    : StreamAcceptor(ep), options(opts), io_context(io) {
  boost::lock_guard<boost::mutex> lock(mutex);
  update_name_str();
  KOVA_NET_LOG(log_level::kTrace).put("%s Is being created", name_str.c_str());
  before_create();
  switch (desired) {
    case DesiredState::Init:
      acceptor = boost::make_shared<acceptor_type>(io_context);
      break;
    case DesiredState::Open:
      acceptor = boost::make_shared<acceptor_type>(io_context, traits::to_address(endpoint).protocol());
      ChangeState(State::Open);
      break;
    case DesiredState::Listening:
    {
      const auto address = traits::to_address(endpoint);
      acceptor = boost::make_shared<acceptor_type>(io_context, address.protocol());
      acceptor->set_option(boost::asio::socket_base::reuse_address(true));
      acceptor->bind(address);
      if (traits::removes_socket_file) bound_file = detail::socket_file_id(endpoint);
      acceptor->listen(128);
      ChangeState(State::Listening);
    }
      break;
  }
  KOVA_NET_LOG(log_level::kTrace).put("%s Created", name_str.c_str());
}

template <class P>
StreamAcceptorImpl<P>::~StreamAcceptorImpl() {
  boost::lock_guard<boost::mutex> lock(mutex);
  KOVA_NET_LOG(log_level::kTrace).put("%s Is being destroyed", name_str.c_str());
  if (state == State::Closing || state == State::Closed) {
    KOVA_NET_LOG(log_level::kTrace).put("%s Not closing - already scheduled", name_str.c_str());
    KOVA_NET_LOG(log_level::kTrace).put("%s Destroyed", name_str.c_str());
    ChangeState(State::Deleted);
  } else {
    KOVA_NET_LOG(log_level::kTrace).put("%s Attempting to close from destructor", name_str.c_str());
    Cancel();
    ChangeState(State::Closing);
    DoClose();
    ChangeState(State::Deleted);
  }
}

template <class P>
const char* StreamAcceptorImpl<P>::to_cstr(State s) {
  switch (s) {
    case State::Init: return "Init";
    case State::Open: return "Open";
    case State::Listening: return "Listening";
    case State::Closing: return "Closing";
    case State::Closed: return "Closed";
    case State::Deleted: return "Deleted";
  }
  return "<StreamAcceptor::State::INVALID>";
}

template <class P>
std::string StreamAcceptorImpl<P>::name() const {
  boost::lock_guard<boost::mutex> lock(mutex);
  return name_str;
}

template <class P>
typename StreamAcceptorImpl<P>::State StreamAcceptorImpl<P>::get_state() const {
  boost::lock_guard<boost::mutex> lock(mutex);
  return state;
}

template <class P>
void StreamAcceptorImpl<P>::update_name_str() {
  name_str = string_format("StreamAcceptor[%u %s %s]", id, to_cstr(state), endpoint.uri.c_str());
}

template <class P>
void StreamAcceptorImpl<P>::ChangeState(State next) {
  if (next == state) return;
  OnExit(state);
  KOVA_NET_LOG(log_level::kTrace).put("%s Changing state to %s", name_str.c_str(), to_cstr(next));
  state = next;
  update_name_str();
  OnEnter(next);
}

template <class P>
void StreamAcceptorImpl<P>::before_create() {
  if (traits::removes_socket_file) detail::unlink_socket_file(name_str, endpoint, "before create");
}

template <class P>
void StreamAcceptorImpl<P>::after_stop() {
  if (traits::removes_socket_file && bound_file) detail::unlink_socket_file(name_str, endpoint, "after stop", *bound_file);
}

template <class P>
void StreamAcceptorImpl<P>::open() {
  boost::lock_guard<boost::mutex> lock(mutex);
  if (state != State::Init) return;
  KOVA_NET_LOG(log_level::kTrace).put("%s open", name_str.c_str());
  const auto address = traits::to_address(endpoint);
  boost::system::error_code ec;
  acceptor->open(address.protocol(), ec);
  if (ec) throw boost::system::system_error(ec, "open");
  ChangeState(State::Open);
}

template <class P>
void StreamAcceptorImpl<P>::bind() {
  boost::lock_guard<boost::mutex> lock(mutex);
  if (state != State::Open) return;
  KOVA_NET_LOG(log_level::kTrace).put("%s bind", name_str.c_str());
  try {
    const auto address = traits::to_address(endpoint);
    boost::system::error_code ec;
    acceptor->bind(address, ec);
    if (ec) throw boost::system::system_error(ec, "bind");
    if (traits::removes_socket_file) bound_file = detail::socket_file_id(endpoint);
  } catch (const std::exception& e) {
    // A listener that cannot bind makes the process stop through its own SIGTERM handling.
    KOVA_NET_LOG(log_level::kError)
        .tag("errorCode:NET30")
        .put("Caught an exception[%s] while trying to bind to endpoint: %s, Raising SIGTERM signal", e.what(),
             endpoint.uri.c_str());
    std::raise(SIGTERM);
  }
}

template <class P>
Endpoint StreamAcceptorImpl<P>::bound_endpoint() const {
  if constexpr (!traits::unix_family) {
    boost::lock_guard<boost::mutex> lock(mutex);
    if (state != State::Open && state != State::Listening) return endpoint;
    boost::system::error_code ec;
    const auto local = acceptor->local_endpoint(ec);
    if (ec || local.port() == 0) return endpoint;
    const std::string address = local.address().to_string();
    const bool v6 = local.address().is_v6();
    return Endpoint(string_format("%s://%s%s%s:%u%s", to_string(endpoint.scheme).c_str(), v6 ? "[" : "",
                                  address.c_str(), v6 ? "]" : "", static_cast<unsigned>(local.port()),
                                  to_string(endpoint.path).c_str()));
  } else {
    return endpoint;
  }
}

template <class P>
void StreamAcceptorImpl<P>::listen() {
  boost::lock_guard<boost::mutex> lock(mutex);
  if (state != State::Open) return;
  KOVA_NET_LOG(log_level::kTrace).put("%s listen", name_str.c_str());
  const int backlog = options.backlog ? static_cast<int>(*options.backlog) : 128;
  boost::system::error_code ec;
  acceptor->listen(backlog, ec);
  if (ec) throw boost::system::system_error(ec, "listen");
  ChangeState(State::Listening);
}

template <class P>
void StreamAcceptorImpl<P>::async_accept(const boost::shared_ptr<StreamSocket>& socket, const Handler& accept_handler,
                                         const Handler& connect_handler,
                                         const boost::optional<std::chrono::milliseconds>& guard) {
  boost::lock_guard<boost::mutex> lock(mutex);
  if (state == State::Closing || state == State::Closed) {
    KOVA_NET_LOG(log_level::kDebug).put("%s Ignoring async_accept - already closing", name_str.c_str());
    if (accept_handler) {
      // Posted, never inline: the caller may hold a lock of its own.
      const Handler handler = accept_handler;
      boost::asio::post(io_context, [handler] { handler(boost::asio::error::operation_aborted); });
    }
    return;
  }
  if (state != State::Open && state != State::Listening) return;
  KOVA_NET_LOG(log_level::kTrace).put("%s async_accept", name_str.c_str());
  auto& target = traits::accept_target(socket->socket());
  auto self = this->shared_from_this();
  acceptor->async_accept(target, [self, socket, accept_handler, connect_handler, guard](const boost::system::error_code& ec) {
    on_accept(ec, socket, accept_handler, connect_handler, guard);
  });
}

template <class P>
void StreamAcceptorImpl<P>::on_accept(const boost::system::error_code& ec, const boost::shared_ptr<StreamSocket>& socket,
                                      const Handler& accept_handler, const Handler& connect_handler,
                                      const boost::optional<std::chrono::milliseconds>& guard) {
  if (accept_handler) accept_handler(ec);
  socket->on_accept(ec, connect_handler, guard);
}

template <class P>
void StreamAcceptorImpl<P>::Cancel() {
  boost::system::error_code ec;
  acceptor->cancel(ec);
  KOVA_NET_LOG(log_level::kTrace)
      .put("%s acceptor.cancel(): %i-%s", name_str.c_str(), ec.value(), ec.message().c_str());
}

template <class P>
void StreamAcceptorImpl<P>::async_close() {
  boost::lock_guard<boost::mutex> lock(mutex);
  KOVA_NET_LOG(log_level::kTrace).put("%s async_close", name_str.c_str());
  if (state == State::Closing || state == State::Closed) {
    KOVA_NET_LOG(log_level::kTrace).put("%s Not closing - already scheduled", name_str.c_str());
    return;
  }
  Cancel();
  ChangeState(State::Closing);
  KOVA_NET_LOG(log_level::kTrace).put("%s posting async close", name_str.c_str());
  auto self = this->shared_from_this();
  boost::asio::post(io_context, [self] { self->Close(); });
}

template <class P>
void StreamAcceptorImpl<P>::Close() {
  boost::lock_guard<boost::mutex> lock(mutex);
  DoClose();
}

template <class P>
void StreamAcceptorImpl<P>::DoClose() {
  KOVA_NET_LOG(log_level::kTrace).put("%s DoClose", name_str.c_str());
  if (state != State::Closing) {
    KOVA_NET_LOG(log_level::kTrace).put("%s Not closing - already closed", name_str.c_str());
    return;
  }
  KOVA_NET_LOG(log_level::kTrace).put("%s calling acceptor.close()", name_str.c_str());
  boost::system::error_code ec;
  acceptor->close(ec);
  if (ec) {
    KOVA_NET_LOG(log_level::kError).put("%s acceptor.close(): %i-%s", name_str.c_str(), ec.value(), ec.message().c_str());
  } else {
    KOVA_NET_LOG(log_level::kTrace).put("%s acceptor.close(): %i-%s", name_str.c_str(), ec.value(), ec.message().c_str());
  }
  ChangeState(State::Closed);
  after_stop();
}

}  // namespace net
}  // namespace kova
