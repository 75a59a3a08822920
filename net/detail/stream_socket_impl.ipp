// Member definitions of StreamSocketImpl<P>, included only by the files that instantiate it.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <exception>
#include <stdexcept>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/lock_types.hpp>

#include "common/string_format.h"
#include "net/detail/endpoint_text.h"
#include "net/detail/name_append.h"
#include "net/log.h"
#include "net/stream_socket_impl.h"

namespace kova {
namespace net {

namespace detail {
// The label of a counted callback shows only in the count's trace line, so it is built only when
// that line can be written.
inline std::string counted_label(const char* what, const std::string& name) {
  if (!LogEnabled(library_log_level, log_level::kTrace)) return std::string();
  return what + name;
}
}  // namespace detail

template <class P>
StreamSocketImpl<P>::StreamSocketImpl(uint32_t socket_id, const Endpoint& ep, bool is_accepted,
                                      boost::asio::io_context& context, TimerFactory& timer_factory)
    : StreamSocketImpl(socket_id, ep, is_accepted, context, boost::intrusive_ptr<SecurityContext>(), timer_factory) {}

template <class P>
StreamSocketImpl<P>::StreamSocketImpl(uint32_t socket_id, const Endpoint& ep, bool is_accepted,
                                      boost::asio::io_context& context,
                                      const boost::intrusive_ptr<SecurityContext>& sctx, TimerFactory& timer_factory)
    : StreamSocket(socket_id),
      endpoint(ep),
      accepted(is_accepted),
      security_context(sctx),
      io(context),
      timers(timer_factory),
      close_retry(GetRetryPolicy()) {
  boost::lock_guard<boost::mutex> lock(mutex);
  update_name_str();
  KOVA_NET_LOG(log_level::kTrace).put("%s Is being created", name_text().c_str());
  asio_socket = traits::make_stream(io, security_context);
  KOVA_NET_LOG(log_level::kInfo).put("%s Created", name_text().c_str());
}

template <class P>
StreamSocketImpl<P>::StreamSocketImpl(uint32_t socket_id, const Endpoint& ep, const Endpoint& proxy, bool is_accepted,
                                      boost::asio::io_context& context,
                                      const boost::intrusive_ptr<SecurityContext>& sctx, TimerFactory& timer_factory)
    : StreamSocket(socket_id),
      endpoint(ep),
      accepted(is_accepted),
      security_context(sctx),
      io(context),
      timers(timer_factory),
      close_retry(GetRetryPolicy()) {
  boost::lock_guard<boost::mutex> lock(mutex);
  update_name_str();
  KOVA_NET_LOG(log_level::kTrace).put("%s Is being created", name_text().c_str());
  if constexpr (traits::proxied) {
    asio_socket = traits::make_stream(io, security_context, proxy, endpoint);
  } else {
    (void)proxy;
    throw std::logic_error("not a proxy socket type");
  }
  KOVA_NET_LOG(log_level::kInfo).put("%s Created", name_text().c_str());
}

template <class P>
StreamSocketImpl<P>::~StreamSocketImpl() {
  try {
    boost::lock_guard<boost::mutex> lock(mutex);
    KOVA_NET_LOG(log_level::kTrace).put("%s Is being destroyed", name_text().c_str());
    if (callback_count) {
      KOVA_NET_LOG(log_level::kTrace)
          .put("%s Pending callback count [%u]", name_text().c_str(),
               static_cast<unsigned>(callback_count->get_outstanding_count()));
      callback_count.reset();
    }
    if (state != State::Closing && state != State::Closed) {
      KOVA_NET_LOG(log_level::kTrace).put("%s Attempting to close from destructor", name_text().c_str());
      Cancel();
      ChangeState(State::Closing);
      DoClose(false);
      ChangeState(State::Deleted);
    } else {
      KOVA_NET_LOG(log_level::kTrace).put("%s Not closing - already scheduled", name_text().c_str());
      KOVA_NET_LOG(log_level::kTrace).put("%s Destroyed", name_text().c_str());
      ChangeState(State::Deleted);
    }
  } catch (const std::exception& e) {
    KOVA_NET_LOG(log_level::kError).tag("errorCode:NET9999").put("Exception in %s: %s", "~StreamSocketImpl", e.what());
    std::abort();
  } catch (...) {
    KOVA_NET_LOG(log_level::kFatal).tag("errorCode:NET9999").put("Exception in %s", "~StreamSocketImpl");
    std::abort();
  }
}

template <class P>
const char* StreamSocketImpl<P>::to_cstr(State s) {
  switch (s) {
    case State::Init: return "Init";
    case State::Open: return "Open";
    case State::Accepting: return "Accepting";
    case State::Connected: return "Connected";
    case State::Closing: return "Closing";
    case State::Closed: return "Closed";
    case State::Deleted: return "Deleted";
  }
  return "<StreamSocket::State::INVALID>";
}

template <class P>
int StreamSocketImpl<P>::get_inode(int fd) {
  if (fd <= 0) return fd;
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  if (rc != 0) return rc < 0 ? rc : -rc;
  return static_cast<int>(static_cast<uint32_t>(st.st_ino));
}

template <class P>
std::string StreamSocketImpl<P>::state_str(State s, int fd) {
  return string_format("f:%i i:%i %s", fd, get_inode(fd), to_cstr(s));
}

template <class P>
RetryPolicy StreamSocketImpl<P>::GetRetryPolicy() {
  return RetryPolicy(std::chrono::milliseconds(10), std::chrono::milliseconds(1000), 2.0, static_cast<uint32_t>(-1));
}

template <class P>
std::string StreamSocketImpl<P>::name() const {
  boost::lock_guard<boost::mutex> lock(mutex);
  return name_text();
}

template <class P>
typename StreamSocketImpl<P>::State StreamSocketImpl<P>::get_state() const {
  boost::lock_guard<boost::mutex> lock(mutex);
  return state;
}

template <class P>
int StreamSocketImpl<P>::descriptor() const {
  if (!asio_socket) return -1;
  const auto& lower = traits::lower(*asio_socket);
  return lower.is_open() ? static_cast<int>(const_cast<typename traits::lower_socket&>(lower).native_handle()) : -1;
}

template <class P>
int StreamSocketImpl<P>::inode_of(int fd) {
  // A descriptor keeps its inode while it stays ours, so the name is rebuilt without an fstat
  // on every state change.
  if (fd != named_fd) {
    named_fd = fd;
    named_inode = get_inode(fd);
  }
  return named_inode;
}

template <class P>
std::string StreamSocketImpl<P>::host_port_of(const std::string& uri) {
  // A socket's own address text is "tcp://" and then host and port as the name shows them
  // (the host never has brackets or a '/'), so the rest of the text is the answer as it stands.
  static const char kTcpPrefix[] = "tcp://";
  constexpr size_t kTcpPrefixLength = sizeof(kTcpPrefix) - 1;
  if (uri.compare(0, kTcpPrefixLength, kTcpPrefix) == 0 && uri.find('/', kTcpPrefixLength) == std::string::npos &&
      uri.find('[', kTcpPrefixLength) == std::string::npos) {
    const size_t colon = uri.rfind(':');
    if (colon > kTcpPrefixLength && colon + 1 < uri.size() && colon + 6 >= uri.size() &&
        uri.find_first_not_of("0123456789", colon + 1) == std::string::npos && uri[colon + 1] != '0' &&
        std::stoul(uri.substr(colon + 1)) <= 65535) {
      return uri.substr(kTcpPrefixLength);
    }
  }
  const Endpoint parsed(uri);
  return string_format("%s:%u", to_string(parsed.host).c_str(), static_cast<unsigned>(parsed.port));
}

template <class P>
void StreamSocketImpl<P>::update_name_str() {
  // The inode is looked up while the descriptor is surely ours (once per descriptor); the text
  // itself is made only when a line shows it.
  inode_of(descriptor());
  named_state = state;
  name_stale = true;
}

template <class P>
const std::string& StreamSocketImpl<P>::name_text() const {
  if (!name_stale) return name_str;
  // "StreamSocket[%u %s f:%i i:%i" and then the endpoints, built in the string's own storage.
  // One allocation for the life of the socket in the usual case, not one per doubling.
  name_str.reserve(128);
  name_str.assign("StreamSocket[");
  detail::append_integer(name_str, id);
  name_str += ' ';
  name_str.append(to_cstr(named_state));
  name_str.append(" f:");
  detail::append_integer(name_str, named_fd);
  name_str.append(" i:");
  detail::append_integer(name_str, named_inode);
  if (traits::unix_family) {
    name_str += ' ';
    if (accepted) {
      detail::append_shown_text(name_str, endpoint.uri);
      name_str.append(" <- ");
      if (remote_endpoint_str.empty()) {
        name_str += '?';
      } else {
        detail::append_shown_text(name_str, remote_endpoint_str);
      }
    } else {
      detail::append_shown_text(name_str, local_endpoint_str);
      name_str.append(" -> ");
      detail::append_shown_text(name_str, endpoint.uri);
    }
  } else {
    if (accepted) {
      name_str += ' ';
      detail::append_shown_text(name_str, endpoint.uri);
      name_str.append(" <- ");
      if (remote_endpoint_str.empty()) {
        name_str += '?';
      } else {
        detail::append_shown_text(name_str, remote_host_port);
      }
    } else {
      if (local_endpoint_str.empty()) {
        name_str.append(" ? -> ");
      } else {
        name_str += ' ';
        detail::append_shown_text(name_str, local_host_port);
        name_str.append(" -> ");
      }
      detail::append_shown_text(name_str, endpoint.uri);
    }
  }
  name_str += ']';
  name_stale = false;
  return name_str;
}

template <class P>
void StreamSocketImpl<P>::ChangeState(State next) {
  if (next == state) return;
  OnExit(state);
  KOVA_NET_LOG(log_level::kTrace).put("%s Changing state to %s", name_text().c_str(), to_cstr(next));
  state = next;
  update_name_str();
  OnEnter(next);
}

template <class P>
void StreamSocketImpl<P>::open(const Endpoint& ep) {
  boost::lock_guard<boost::mutex> lock(mutex);
  KOVA_NET_LOG(log_level::kTrace).put("%s open %s", name_text().c_str(), detail::shown_text(ep.uri).c_str());
  const auto address = traits::to_address(ep);
  error_code ec;
  traits::lower(*asio_socket).open(address.protocol(), ec);
  if (ec) throw boost::system::system_error(ec, "open");
  ChangeState(State::Open);
}

template <class P>
void StreamSocketImpl<P>::async_connect(const Endpoint& ep, const ConnectHandler& handler,
                                        const boost::optional<std::chrono::milliseconds>& timeout) {
  boost::lock_guard<boost::mutex> lock(mutex);
  KOVA_NET_LOG(log_level::kInfo).put("%s async_connect", name_text().c_str());
  // Convert first: a call that throws must leave the count as it was, or the close would wait
  // for a completion that never comes.
  const auto peer = traits::to_address(ep);
  if (callback_count) callback_count->cb_requested(
        LogEnabled(library_log_level, log_level::kTrace) ? traits::connect_label() + name_text() : std::string());
  auto self = this->shared_from_this();
  const typename traits::connect_handler done = [self, handler](const error_code& ec) { self->on_connect(ec, handler); };
  traits::start_connect(*asio_socket, peer, done, timers, timeout);
}

template <class P>
void StreamSocketImpl<P>::on_connect(const error_code& ec, const ConnectHandler& handler) {
  boost::unique_lock<boost::mutex> lock(mutex);
  KOVA_NET_LOG(log_level::kInfo).put("%s on_connect %i-%s", name_text().c_str(), ec.value(), ec.message().c_str());
  // The label also shows in the warning of a count already at 0.
  if (callback_count) {
    callback_count->cb_invoked(LogEnabled(library_log_level, log_level::kTrace) ||
                                       callback_count->get_outstanding_count() == 0
                                   ? "on_connect " + name_text()
                                   : std::string());
  }
  if (state == State::Closing || state == State::Closed) {
    // Also for a success that was already queued when the close cancelled the connect: the
    // socket is being closed and must not become Connected again.
    KOVA_NET_LOG(log_level::kWarning)
        .put("%s on_connect - state is %s - already scheduled", name_text().c_str(), to_cstr(state));
    return;
  }
  if (ec) {
    lock.unlock();
    if (handler) handler(ec);
    return;
  }
  error_code lookup;
  local_endpoint_str = traits::local_text(*asio_socket, lookup);
  if (!traits::unix_family && !local_endpoint_str.empty()) local_host_port = host_port_of(local_endpoint_str);
  update_name_str();
  if (lookup) {
    KOVA_NET_LOG(log_level::kError)
        .tag("errorCode:NET30")
        .put("%s failed to get local endpoint: %i-%s", name_text().c_str(), lookup.value(), lookup.message().c_str());
  }
  ChangeState(State::Connected);
  lock.unlock();
  if (handler) handler(error_code());
}

template <class P>
void StreamSocketImpl<P>::on_accept(const error_code& ec, const ConnectHandler& handler,
                                    const boost::optional<std::chrono::milliseconds>& guard) {
  boost::unique_lock<boost::mutex> lock(mutex);
  KOVA_NET_LOG(log_level::kTrace).put("%s on_accept %i-%s", name_text().c_str(), ec.value(), ec.message().c_str());
  if (ec) {
    lock.unlock();
    if (handler) handler(ec);
    return;
  }
  if (state == State::Closing || state == State::Closed) {
    // An accept that completed after the socket's own close: it stays closing or closed, and
    // says so with the same line as a connect in that position.
    KOVA_NET_LOG(log_level::kWarning)
        .put("%s on_connect - state is %s - already scheduled", name_text().c_str(), to_cstr(state));
    return;
  }
  error_code lookup;
  remote_endpoint_str = traits::remote_text(*asio_socket, lookup);
  if (!traits::unix_family && !remote_endpoint_str.empty()) remote_host_port = host_port_of(remote_endpoint_str);
  update_name_str();
  if (lookup) {
    KOVA_NET_LOG(log_level::kError)
        .tag("errorCode:NET30")
        .put("%s failed to get remote endpoint: %i-%s", name_text().c_str(), lookup.value(), lookup.message().c_str());
  }
  if constexpr (traits::server_handshake) {
    // The server handshake decides; its outcome reaches the handler through on_accept_done.
    ChangeState(State::Accepting);
    auto self = this->shared_from_this();
    const typename traits::connect_handler done = [self, handler](const error_code& result) {
      self->on_accept_done(result, handler);
    };
    traits::start_server_handshake(*asio_socket, done, timers, guard);
  } else {
    (void)guard;
    ChangeState(State::Connected);
    lock.unlock();
    if (handler) handler(error_code());
  }
}

template <class P>
void StreamSocketImpl<P>::on_accept_done(const error_code& ec, const ConnectHandler& handler) {
  boost::unique_lock<boost::mutex> lock(mutex);
  KOVA_NET_LOG(log_level::kTrace).put("%s on_accept_done %i-%s", name_text().c_str(), ec.value(), ec.message().c_str());
  lock.unlock();
  if (handler) handler(ec);
}

template <class P>
void StreamSocketImpl<P>::async_read(boost::asio::mutable_buffers_1 buffer, const IoHandler& handler,
                                     SocketReadMode mode) {
  boost::lock_guard<boost::mutex> lock(mutex);
  KOVA_NET_LOG(log_level::kTrace).put("%s async_read", name_text().c_str());
  if (callback_count) callback_count->cb_requested(detail::counted_label("async_read ", name_text()));
  if (mode == SocketReadMode::Full) {
    boost::asio::async_read(*asio_socket, buffer, handler);
  } else {
    asio_socket->async_read_some(buffer, handler);
  }
}

template <class P>
void StreamSocketImpl<P>::async_read_until(const std::shared_ptr<boost::asio::streambuf>& buffer,
                                           const std::string& delimiter, const IoHandler& handler) {
  boost::lock_guard<boost::mutex> lock(mutex);
  KOVA_NET_LOG(log_level::kTrace).put("%s async_read_until", name_text().c_str());
  if (callback_count) callback_count->cb_requested(detail::counted_label("async_read_until ", name_text()));
  // asio keeps its own copy of the delimiter; the caller keeps the stream buffer alive.
  boost::asio::async_read_until(*asio_socket, *buffer, std::string(delimiter), handler);
}

template <class P>
void StreamSocketImpl<P>::async_write(boost::asio::const_buffers_1 buffer, const IoHandler& handler) {
  boost::lock_guard<boost::mutex> lock(mutex);
  KOVA_NET_LOG(log_level::kTrace).put("%s async_write", name_text().c_str());
  if (callback_count) callback_count->cb_requested(detail::counted_label("async_write ", name_text()));
  boost::asio::async_write(*asio_socket, buffer, handler);
}

template <class P>
bool StreamSocketImpl<P>::is_open() const {
  return traits::is_open(*asio_socket);
}

template <class P>
void StreamSocketImpl<P>::Cancel() {
  error_code ec;
  traits::lower(*asio_socket).cancel(ec);
  KOVA_NET_LOG(log_level::kTrace).put("%s socket.cancel(): %i-%s", name_text().c_str(), ec.value(), ec.message().c_str());
}

template <class P>
void StreamSocketImpl<P>::async_close(bool shutdown) {
  boost::lock_guard<boost::mutex> lock(mutex);
  KOVA_NET_LOG(log_level::kTrace).put("%s async_close", name_text().c_str());
  if (state == State::Closing || state == State::Closed) {
    KOVA_NET_LOG(log_level::kDebug).put("%s Not closing - already scheduled", name_text().c_str());
    return;
  }
  Cancel();
  ChangeState(State::Closing);
  KOVA_NET_LOG(log_level::kTrace).put("%s Posting async close (shutdown=%s)", name_text().c_str(), shutdown ? "true" : "false");
  auto self = this->shared_from_this();
  boost::asio::post(io, [self, shutdown] { self->Close(shutdown); });
}

template <class P>
void StreamSocketImpl<P>::Close(bool shutdown) {
  boost::lock_guard<boost::mutex> lock(mutex);
  const std::chrono::milliseconds delay = close_retry.NextDelay();
  if (callback_count && callback_count->get_outstanding_count() != 0 && delay.count() >= 0) {
    auto self = this->shared_from_this();
    close_timer = timers.Schedule(std::chrono::duration_cast<std::chrono::nanoseconds>(delay),
                                  [self, delay, shutdown] { self->SocketCloseCallback(delay, shutdown); });
    return;
  }
  DoClose(shutdown);
}

template <class P>
void StreamSocketImpl<P>::SocketCloseCallback(const std::chrono::milliseconds& delay, bool shutdown) {
  // Runs on the timer's thread. The lock is taken only to drop the timer and read the name: a
  // factory on another thread may fire before Close has stored the timer.
  boost::shared_ptr<Timer> fired;
  std::string current_name;
  unsigned outstanding = 0;
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    fired.swap(close_timer);
    current_name = name_text();
    if (callback_count) outstanding = callback_count->get_outstanding_count();
  }
  if (delay == std::chrono::milliseconds(1000)) {
    KOVA_NET_LOG(log_level::kInfo)
        .put("%s calling socket.close() outstanding callback count [%u], delayed socket close by: %li ms",
             current_name.c_str(), outstanding, static_cast<long>(delay.count()));
  }
  auto self = this->shared_from_this();
  boost::asio::post(io, [self, shutdown] { self->Close(shutdown); });
}

template <class P>
void StreamSocketImpl<P>::DoClose(bool shutdown) {
  KOVA_NET_LOG(log_level::kInfo).put("%s DoClose", name_text().c_str());
  if (state != State::Closing) {
    KOVA_NET_LOG(log_level::kTrace).put("%s Not closing - already closed", name_text().c_str());
    return;
  }
  if (shutdown) {
    KOVA_NET_LOG(log_level::kTrace).put("%s calling socket.shutdown(both)", name_text().c_str());
    if constexpr (traits::tls) {
      // The TLS closure waits for the peer on the event loop, never blocking it, and under a
      // guard of its own; the socket stays Closing (and alive) until it is over.
      auto self = this->shared_from_this();
      traits::start_close_notify(*asio_socket, [self](const error_code& ec) { self->on_close_notify(ec); }, timers);
      return;
    } else {
      error_code ec;
      traits::shutdown(*asio_socket, ec);
      shutdown_result = ec;
      KOVA_NET_LOG(log_level::kTrace)
          .put("%s socket.shutdown(): %i-%s", name_text().c_str(), ec.value(), ec.message().c_str());
    }
  }
  CloseDescriptor();
}

template <class P>
void StreamSocketImpl<P>::on_close_notify(const error_code& ec) {
  boost::lock_guard<boost::mutex> lock(mutex);
  shutdown_result = ec;
  KOVA_NET_LOG(log_level::kTrace).put("%s socket.shutdown(): %i-%s", name_text().c_str(), ec.value(), ec.message().c_str());
  CloseDescriptor();
}

template <class P>
void StreamSocketImpl<P>::CloseDescriptor() {
  error_code ec;
  traits::lower(*asio_socket).close(ec);
  close_result = ec;
  KOVA_NET_LOG(log_level::kTrace).put("%s socket.close(): %i-%s", name_text().c_str(), ec.value(), ec.message().c_str());
  ChangeState(State::Closed);
}

}  // namespace net
}  // namespace kova
