// The one implementation of StreamSocket, a template over the protocol tag: a logged,
// lock-protected shell over an asio stream socket with a printable state, a self-describing
// log name, the endpoint texts of both ends, callback counting shared with the connection and a
// close that waits (with a backing-off timer) until that count is zero. Always made with
// boost::make_shared: every asynchronous step holds a strong reference to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "common/retry_policy.h"
#include "common/timer.h"
#include "net/endpoint.h"
#include "net/protocol_traits.h"
#include "net/security_context.h"
#include "net/stream_socket.h"

namespace kova {
namespace net {

template <class P>
class StreamSocketImpl : public StreamSocket, public boost::enable_shared_from_this<StreamSocketImpl<P>> {
 public:
  using traits = protocol_traits<P>;
  using stream_type = typename traits::stream_type;

  enum class State { Init = 0, Open = 1, Accepting = 2, Connected = 3, Closing = 4, Closed = 5, Deleted = 6 };

  // `accepted`: made for an incoming connection (selects the form of the name).
  StreamSocketImpl(uint32_t id, const Endpoint& endpoint, bool accepted, boost::asio::io_context& io,
                   TimerFactory& timers);
  // The TLS form: the socket keeps one reference to `context` for its whole life.
  StreamSocketImpl(uint32_t id, const Endpoint& endpoint, bool accepted, boost::asio::io_context& io,
                   const boost::intrusive_ptr<SecurityContext>& context, TimerFactory& timers);
  // The proxy form: `endpoint` is the target, reached through the HTTP CONNECT proxy `proxy`.
  // Throws what endpoint_cast throws for the proxy endpoint; only the proxy instance has it
  // (std::logic_error on the others).
  StreamSocketImpl(uint32_t id, const Endpoint& endpoint, const Endpoint& proxy, bool accepted,
                   boost::asio::io_context& io, const boost::intrusive_ptr<SecurityContext>& context,
                   TimerFactory& timers);
  ~StreamSocketImpl() override;

  void open(const Endpoint& endpoint) override;
  void on_accept(const error_code& ec, const ConnectHandler& handler,
                 const boost::optional<std::chrono::milliseconds>& guard) override;
  void async_connect(const Endpoint& endpoint, const ConnectHandler& handler,
                     const boost::optional<std::chrono::milliseconds>& timeout) override;
  void async_read(boost::asio::mutable_buffers_1 buffer, const IoHandler& handler, SocketReadMode mode) override;
  void async_read_until(const std::shared_ptr<boost::asio::streambuf>& buffer, const std::string& delimiter,
                        const IoHandler& handler) override;
  void async_write(boost::asio::const_buffers_1 buffer, const IoHandler& handler) override;
  void async_close(bool shutdown) override;
  bool is_open() const override;
  const std::string& local_endpoint() override { return local_endpoint_str; }
  const std::string& remote_endpoint() override { return remote_endpoint_str; }
  void* socket() override { return asio_socket.get(); }
  stream_type* socket_impl() { return asio_socket.get(); }

  // The name every log line starts with, and the state (both read under the lock).
  std::string name() const;
  State get_state() const;

  static const char* to_cstr(State state);
  static int get_inode(int fd);
  // "f:%i i:%i %s" of a descriptor, its inode and a state name.
  static std::string state_str(State state, int fd);
  // Close retries: 10 ms doubling up to 1000 ms, without limit.
  static RetryPolicy GetRetryPolicy();

 protected:
  // Last step of a TLS accept, after the server handshake.
  void on_accept_done(const error_code& ec, const ConnectHandler& handler);
  void OnEnter(State) {}
  void OnExit(State) {}

 private:
  void ChangeState(State next);
  // Notes what the name shows now (state, descriptor, inode); name_text() makes the text when a
  // line needs it, the same text the notes describe.
  void update_name_str();
  const std::string& name_text() const;
  // "host:port" of a TCP endpoint text, as the name shows it.
  static std::string host_port_of(const std::string& uri);
  int descriptor() const;
  int inode_of(int fd);
  void Cancel();
  void on_connect(const error_code& ec, const ConnectHandler& handler);
  void Close(bool shutdown);
  void DoClose(bool shutdown);
  void on_close_notify(const error_code& ec);
  void CloseDescriptor();
  void SocketCloseCallback(const std::chrono::milliseconds& delay, bool shutdown);

  const Endpoint endpoint;
  const bool accepted;
  mutable boost::mutex mutex;
  State state = State::Init;
  mutable std::string name_str;
  mutable bool name_stale = false;
  State named_state = State::Init;
  std::string local_endpoint_str;
  std::string remote_endpoint_str;
  // host_port_of the two texts above, worked out once when they are learnt (TCP only).
  std::string local_host_port;
  std::string remote_host_port;
  boost::intrusive_ptr<SecurityContext> security_context;  // before the stream: outlives its session
  boost::shared_ptr<stream_type> asio_socket;
  boost::asio::io_context& io;
  TimerFactory& timers;
  boost::shared_ptr<Timer> close_timer;
  RetryPolicy close_retry;
  boost::optional<error_code> shutdown_result;
  boost::optional<error_code> close_result;
  int named_fd = -1;  // the descriptor whose inode the name shows
  int named_inode = -1;
};

extern template class StreamSocketImpl<boost::asio::local::stream_protocol>;
extern template class StreamSocketImpl<boost::asio::ip::tcp>;

}  // namespace net
}  // namespace kova
