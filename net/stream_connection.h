// kova::net::StreamConnection: the byte-stream connection that the transport makes for every
// outgoing connect and every accepted socket. A state machine over one stream socket at a time:
// it resolves host names, asks the transport for one socket per address, connects under a guard
// time-out, records a TLS peer's certificate, reads and writes bytes unchanged and closes with a
// reason. User handlers never run under its lock.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "common/dispatcher.h"
#include "common/timer.h"
#include "net/callback_count.h"
#include "net/connection.h"
#include "net/connection_options.h"
#include "net/endpoint.h"
#include "net/host_name_resolver.h"
#include "net/stream_socket.h"
#include "net/x509_certificate.h"

namespace kova {
namespace net {

class NetTransport;

// Made only by the transport, with boost::make_shared. Every operation may be called from any
// thread; connects and closes run on the transport's dispatcher.
class StreamConnection : public Connection,
                         public boost::enable_shared_from_this<StreamConnection>,
                         private boost::noncopyable {
 public:
  enum ConnectionState : uint32_t {
    Init = 0,
    Accepting = 1,
    Resolving = 2,
    Resolved = 3,
    Connecting = 4,
    Connected = 5,
    Closing = 6,
    Closed = 7,
    Error = 8,
    Deleted = 9,
  };

  // What the transport lends to each connection; the connection copies all four.
  struct InternalDeps {
    kova::Dispatcher& dispatcher;
    kova::TimerFactory& timers;
    HostNameResolver& resolver;
    const boost::weak_ptr<NetTransport>& transport;
  };

  // Runs its call when it is destroyed, after the locked section that filled it. An exception
  // from the call is fatal (logged with NET9999, then abort).
  class handler_executor : private boost::noncopyable {
   public:
    handler_executor() = default;
    ~handler_executor();
    // Takes over `function`, leaving it empty (or holding what this executor held).
    void take(boost::function<void()>& function) { function_.swap(function); }
    void set(const boost::function<void()>& function) { function_ = function; }

   private:
    boost::function<void()> function_;
  };

  // `socket` is empty for an outgoing connection to a host name (it gets one socket per resolved
  // address later) and for an unsupported scheme.
  StreamConnection(uint32_t id, boost::shared_ptr<StreamSocket> socket, const Endpoint& endpoint,
                   const ConnectionOptions& options, Connection::Type type, InternalDeps deps);
  // Releases the socket and unregisters from the transport; never calls a waiting connect
  // handler or the close callback.
  ~StreamConnection() override;

  // A callback set after the connection has closed is never called.
  void SetOnClose(const CloseHandler& handler) override;
  boost::shared_ptr<StreamSocket> Socket() const override;
  Endpoint LocalEndpoint() const override;
  Endpoint RemoteEndpoint() const override;
  PeerAuthentication GetRemoteAuthentication() const override;
  STACK_OF(X509) * GetRemoteCertChain() const override;
  boost::optional<std::string> GetRemotePemCertChain() const override;
  bool IsActive() const override;
  ConnectionInfo GetInfo() const override;

  // "StreamConnection[<id> <state> to|on <uri> sid:<socket id or -1>]".
  std::string Name() const;
  // The state's text; "<StreamConnection::ConnectionState::INVALID>" out of range.
  static const char* ConnectionStateToCStr(ConnectionState state);

 protected:
  // The handler is called exactly once, after the lock is released, with success (Connected),
  // the error (Error) or the last error (Closed; generic 107 when nothing had failed). A connect
  // outside Init is refused with a warning and its handler is never called.
  void ConnectImpl(const ConnectHandler& handler) override;
  void AcceptImpl() override;
  // The end is reported through the close callback, posted to the dispatcher.
  void CloseImpl(CloseReason reason) override;
  // Reads and writes outside Connected get generic 107 and 0 bytes, posted; a broken one closes
  // the connection (ByPeer for end of stream, else NetworkError) before its handler runs.
  void WriteImpl(const boost::intrusive_ptr<const SharedBuffer>& buffer, cbyte_array_view region,
                 const IoHandler& handler) override;
  void ReadImpl(const boost::intrusive_ptr<SharedBuffer>& buffer, array_view<uint8_t> region, bool complete,
                const IoHandler& handler) override;
  void ReadUntilImpl(const std::shared_ptr<boost::asio::streambuf>& buffer, const std::string& delimiter,
                     const IoHandler& handler) override;

 private:
  enum class IoKind { Read, Write };

  // What one socket read or write keeps until it completes: the caller's buffer and handler.
  // Reused through `free_io_ops`, so a steady stream of operations allocates none of these.
  struct IoOp {
    IoHandler handler;
    boost::intrusive_ptr<const SharedBuffer> buffer;
    IoKind kind = IoKind::Write;
  };
  // The socket's completion handler: small enough to sit inside the handler object itself.
  struct IoCompletion {
    boost::shared_ptr<StreamConnection> self;
    IoOp* op;
    void operator()(const boost::system::error_code& ec, size_t bytes) const {
      self->IoCallback(op->kind, ec, bytes, op->handler, op);
    }
  };

  // Locked sections.
  void ConnectInternal(const ConnectHandler& handler);
  static void ResolveHandler_(const boost::weak_ptr<StreamConnection>& self, const std::string& name,
                              const boost::optional<HostNameResolver::AddressList>& addresses,
                              const boost::system::error_code& ec);
  void ResolveHandler(const boost::optional<HostNameResolver::AddressList>& addresses,
                      const boost::system::error_code& ec);
  void GetSocket();
  void ConnectCallback(const boost::system::error_code& ec);
  void CloseInternal(CloseReason reason);
  void WriteInternal(const boost::intrusive_ptr<const SharedBuffer>& buffer, cbyte_array_view region,
                     const IoHandler& handler);
  void ReadInternal(const boost::intrusive_ptr<SharedBuffer>& buffer, array_view<uint8_t> region, bool complete,
                    const IoHandler& handler);
  void ReadUntilInternal(const std::shared_ptr<boost::asio::streambuf>& buffer, const std::string& delimiter,
                         const IoHandler& handler);
  void ReadUntilCallback(const boost::system::error_code& ec, size_t bytes,
                         const std::shared_ptr<boost::asio::streambuf>& buffer, const IoHandler& handler);
  void ReadCallbackCommon(const boost::system::error_code& ec, size_t bytes, const IoHandler& handler);
  // With `op`, `handler` is op's: both are taken out and `op` goes back to the free list first.
  void IoCallback(IoKind kind, const boost::system::error_code& ec, size_t bytes, const IoHandler& handler,
                  IoOp* op = nullptr);
  // True on a thread running the loop of an AsioDispatcher, where its Dispatch runs in place.
  bool OnLoopThread() const;

  // Called with `mutex` held.
  void ChangeState(ConnectionState next);
  void OnEnter(ConnectionState state);
  void OnExit(ConnectionState state);
  // Notes the state and socket id the name shows; name_text() makes the text when a line needs it.
  void UpdateNameString();
  const std::string& name_text() const;
  // Called before the local (false) or remote (true) endpoint changes: a name showing it is made first.
  void BeforeEndpointChange(bool remote);
  void TryNextResolvedEndpoint();
  void ScheduleConnectHandler(const boost::system::error_code& ec);
  void CleanupAfterResolving();
  void CloseLocked(CloseReason reason);
  void ReleaseSocket();
  // Without a socket: the NET1 line and Error with operation_not_supported.
  void FailWithoutSocket();
  // Refuses a read or write that cannot reach the socket: NET5/NET6 and a posted generic 107.
  void RefuseIo(IoKind kind, const IoHandler& handler);
  IoOp* TakeIoOp(IoKind kind, const boost::intrusive_ptr<const SharedBuffer>& buffer, const IoHandler& handler);
  std::string UpdatePeerAuth();
  SSL* GetSSLContext() const;
  std::string GetSSLVersion() const;
  STACK_OF(X509) * GetRemoteCertChainInternal() const;

  // Without `mutex`.
  void UnregisterFromTransport(const boost::weak_ptr<NetTransport>& transport_ref);

  mutable boost::mutex mutex;
  const Connection::Type type;
  const Endpoint endpoint;
  std::vector<Endpoint> resolved_endpoints;
  std::vector<Endpoint>::iterator next_resolved;
  Endpoint local_endpoint;
  Endpoint remote_endpoint;
  ConnectionState state = Init;
  boost::system::error_code last_error;
  boost::optional<CloseReason> close_reason;
  mutable std::string name;
  mutable bool name_stale = false;
  ConnectionState named_state = Init;
  int named_sid = -1;
  boost::shared_ptr<StreamSocket> socket;
  PeerAuthentication peer_authentication;
  const ConnectionOptions options;
  kova::Dispatcher& dispatcher;
  kova::TimerFactory& timers;
  boost::shared_ptr<kova::Timer> connect_guard_timer;
  HostNameResolver& resolver;
  boost::weak_ptr<NetTransport> transport;
  ConnectHandler connect_handler;
  CloseHandler on_close;
  boost::function<void()> pending_handler;
  std::shared_ptr<CallbackCount> callback_count;
  // The loop of `dispatcher` when it is exactly an AsioDispatcher; null otherwise.
  boost::asio::io_context* loop = nullptr;
  std::vector<std::unique_ptr<IoOp>> io_ops;
  std::vector<IoOp*> free_io_ops;
};

}  // namespace net
}  // namespace kova
