// The one implementation of StreamAcceptor, a template over the protocol tag (UNIX, TCP and TLS
// over either). Holds no TLS state: the socket handed to async_accept carries it. Always owned by
// boost::shared_ptr: pending accepts and the posted close hold strong references to it.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "net/acceptor_options.h"
#include "net/protocol_traits.h"
#include "net/stream_acceptor.h"

namespace kova {
namespace net {

namespace detail {
// Removes a UNIX listener's socket file (`moment`: "before create" or "after stop"). Only a
// socket is removed; another kind of file is left alone and reported (NET31, ENOTSOCK), as is
// any failure other than the file being absent.
void unlink_socket_file(const std::string& name, const Endpoint& endpoint, const char* moment);

// The file a UNIX listener bound, by device and inode.
struct SocketFileId {
  uint64_t device = 0;
  uint64_t inode = 0;
};
// The socket file now at the endpoint's path; none when there is no socket there.
boost::optional<SocketFileId> socket_file_id(const Endpoint& endpoint);
// As above, but only while the path still names `own`: a later listener may have bound the same
// path again before this one closed.
void unlink_socket_file(const std::string& name, const Endpoint& endpoint, const char* moment, const SocketFileId& own);
}  // namespace detail

template <class P>
class StreamAcceptorImpl : public StreamAcceptor, public boost::enable_shared_from_this<StreamAcceptorImpl<P>> {
 public:
  using traits = protocol_traits<P>;
  using acceptor_type = typename traits::acceptor_type;

  enum class State : int32_t { Init = 0, Open = 1, Listening = 2, Closing = 3, Closed = 4, Deleted = 5 };
  // What the constructor does with the listening socket: leave it unopened, open it, or open,
  // set reuse-address, bind and listen with backlog 128.
  enum class DesiredState { Init = 0, Open = 1, Listening = 2 };

  // Errors of DesiredState::Open and Listening are thrown (boost::system::system_error).
  StreamAcceptorImpl(boost::asio::io_context& io, const Endpoint& endpoint, DesiredState desired,
                     const AcceptorOptions& options);
  ~StreamAcceptorImpl() override;

  void open() override;
  void bind() override;
  void listen() override;
  void async_accept(const boost::shared_ptr<StreamSocket>& socket, const Handler& accept_handler,
                    const Handler& connect_handler, const boost::optional<std::chrono::milliseconds>& guard) override;
  void async_close() override;
  Endpoint bound_endpoint() const override;
  // The listening socket, for the transport's socket options; no lock.
  acceptor_type* acceptor_impl() { return acceptor.get(); }

  std::string name() const;
  State get_state() const;
  static const char* to_cstr(State state);

 private:
  void ChangeState(State next);
  void update_name_str();
  void Cancel();
  void Close();
  void DoClose();
  void before_create();
  void after_stop();
  void OnEnter(State) {}
  void OnExit(State) {}
  static void on_accept(const boost::system::error_code& ec, const boost::shared_ptr<StreamSocket>& socket,
                        const Handler& accept_handler, const Handler& connect_handler,
                        const boost::optional<std::chrono::milliseconds>& guard);

  mutable boost::mutex mutex;
  const AcceptorOptions options;
  State state = State::Init;
  std::string name_str;
  boost::shared_ptr<acceptor_type> acceptor;
  boost::asio::io_context& io_context;
  // The socket file this acceptor bound (UNIX only), removed after stop while it is still there.
  boost::optional<detail::SocketFileId> bound_file;
};

extern template class StreamAcceptorImpl<boost::asio::local::stream_protocol>;
extern template class StreamAcceptorImpl<boost::asio::ip::tcp>;

}  // namespace net
}  // namespace kova
