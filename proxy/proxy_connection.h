// kova::proxy::ProxyConnection: the TCP end of one tunnelled connection. It wraps a
// kova::net::Connection and turns it into two flows: every chunk read (at most 1 MiB) goes to a
// read handler, every buffer given to Send is written in order, one write at a time (buffers
// that queued up behind a write go out together in the next one, up to kWriteBatch). Outgoing
// (the backend connects it to its target) or accepted (the frontend attaches a listener's
// connection). CloseAfterFlush ends it without losing what is queued; ShutdownAfterFlush and a
// read-end callback end one direction at a time (a half-close).
// Failures: none thrown; errors close the connection and reach the close callback.
// Threads: any thread for the public operations; socket completions arrive on the net
// provider's dispatcher. Handlers and the close callback are never called under the object's
// mutex, so callers may hold their own lock while calling in (lock order: stream, connection).
// Always held by boost::shared_ptr (boost::make_shared); completions hold weak references.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "common/buffer.h"
#include "common/queue/queue.h"
#include "common/timer.h"
#include "net/connection.h"
#include "net/connection_options.h"
#include "net/endpoint.h"
#include "net/net_transport.h"

namespace kova {
namespace proxy {

class ProxyConnection : public boost::enable_shared_from_this<ProxyConnection> {
 public:
  enum State : uint32_t {
    Init = 0,        // outgoing, not yet started
    Connecting = 1,  // outgoing connect running, or accepted and not yet attached
    Connected = 2,   // reading and writing
    Closed = 3,      // final
  };

  typedef boost::function<void(const boost::system::error_code&)> CloseCallback;
  // The peer ended its sending side (end of stream).
  typedef boost::function<void()> ReadEndCallback;
  // Called with success and a buffer holding exactly the bytes of one read (1 byte to 1 MiB).
  typedef boost::function<void(const boost::system::error_code&, const boost::intrusive_ptr<SharedBuffer>&)>
      ReadHandler;

  // Each read asks for at most this many bytes.
  static constexpr size_t kReadSize = 1048576;
  // Every chunk is handed over as a copy (this size included) and the read buffer is used again.
  static constexpr size_t kCopyLimit = 65536;
  // Queued buffers are joined into one write while it holds less than this.
  static constexpr size_t kWriteBatch = 262144;
  // A draining connection gives up and closes when no write completed for this long.
  static constexpr std::chrono::nanoseconds kDrainStallLimit = std::chrono::seconds(10);

  // Outgoing connection to `endpoint`, made through `transport` (which must outlive it), in Init.
  ProxyConnection(unsigned id, const net::Endpoint& endpoint, net::NetTransport& transport);
  // For an accepted socket (see Accept), in Connecting, without transport.
  explicit ProxyConnection(unsigned id);
  ~ProxyConnection();
  ProxyConnection(const ProxyConnection&) = delete;
  ProxyConnection& operator=(const ProxyConnection&) = delete;

  // Outgoing only, in Init: stores the handler (may be empty; Read may set one later) and
  // connects. Otherwise logged and ignored.
  void Start(const ReadHandler& handler, const net::ConnectionOptions& options);
  // Outgoing only: makes and connects the socket connection (Start calls it).
  void Connect(const net::ConnectionOptions& options);
  // Attaches an accepted socket connection (Connecting only); starts no read.
  void Accept(const boost::shared_ptr<net::Connection>& connection);
  // Installs the read handler (once) and reads when connected.
  void Read(const ReadHandler& handler);
  // Queues a buffer; dropped once Closed or draining.
  void Send(const boost::intrusive_ptr<SharedBuffer>& buffer);
  // Closes at once (queued buffers are never written) and runs the close callback once.
  void Close(const boost::system::error_code& error);
  void Close() { Close(boost::system::error_code()); }
  // Replaces the close callback.
  void SetOnClose(const CloseCallback& callback);
  // With a read-end callback the peer's end of stream only ends reading: the callback runs once
  // (outside the mutex) and writing goes on. Without one the end of stream closes the connection.
  void SetOnReadEnd(const ReadEndCallback& callback);

  // This side's half-close: writes what is queued, then shuts the socket's sending side down, so
  // the peer reads the end of stream; reading goes on and later Sends are dropped. The connection
  // closes with success once reading has ended as well. A socket that cannot shut down one
  // direction (TLS) closes after the flush instead.
  void ShutdownAfterFlush();
  // Whether the socket can shut down one direction (plain TCP or UNIX); known once the
  // connection is outgoing or accepted.
  bool CanShutdownSending() const;

  // An orderly end: reads no more, drops later Sends, writes what is queued in order and then
  // closes with success; closes anyway once no write has completed for the stall limit, and at
  // once when nothing is pending. The connection keeps itself alive until it has closed. Without
  // a timer factory (SetTimerFactory) there is no stall limit.
  void CloseAfterFlush();
  // The timers of the drain's stall limit (not owned; must outlive the connection) and the limit
  // itself (tests shorten it).
  void SetTimerFactory(TimerFactory* timers, std::chrono::nanoseconds stall_limit = kDrainStallLimit);

  const std::string& name() const { return name_; }
  State state() const;

 private:
  typedef queue::Queue<boost::intrusive_ptr<SharedBuffer>, std::list, policy::threading::Locked> SendQueue;

  // What one read asks for (below kReadSize). The socket layer writes at most 64 KiB per turn of
  // its loop, so a read about that size, with its message's framing, keeps reading from one socket
  // and writing to the other in step; a megabyte per read filled memory faster than the tunnel
  // could pass it on.
  static constexpr size_t kReadTurn = 65536 - 512;

  // The next write, taken out of the queue under the mutex and started outside it.
  struct PendingWrite {
    boost::intrusive_ptr<SharedBuffer> buffer;
    std::vector<boost::intrusive_ptr<SharedBuffer>> joined;  // queued behind it, written with it
    boost::shared_ptr<net::Connection> connection;          // empty: nothing to write
  };

  void ReadNext();
  // Under the mutex: queues one buffer.
  void SendInternal(const boost::intrusive_ptr<SharedBuffer>& buffer);
  void SendNext();
  // Under the mutex: unless a write is outstanding (or nothing can be written), takes the next
  // one and marks it outstanding.
  void TakeNextWriteLocked(PendingWrite* write);
  // Outside the mutex: starts what TakeNextWriteLocked took, if anything.
  void StartWrite(PendingWrite* write);
  void ConnectHandler(const boost::system::error_code& error);
  void ReadCallback(const boost::system::error_code& error, size_t bytes_read);
  void WriteCallback(const boost::system::error_code& error, size_t bytes_written);
  // Under the mutex: the drain is over when nothing is queued or being written.
  bool DrainDoneLocked() const;
  void ArmStallTimerLocked();
  // After a completed write or a half-close request: shuts the sending side down once nothing
  // is queued or being written; closes when both directions are over.
  void ShutdownIfFlushed();
  void StallTimeout(uint64_t generation);

  static void ConnectHandler_(const boost::weak_ptr<ProxyConnection>& weak, const std::string& name,
                              const boost::system::error_code& error);
  // The read and write completions carry the id instead of the name: the name is made only for
  // the line of a completion that finds the object gone.
  static void ReadCallback_(const boost::weak_ptr<ProxyConnection>& weak, unsigned id,
                            const boost::system::error_code& error, size_t bytes_read);
  static void WriteCallback_(const boost::weak_ptr<ProxyConnection>& weak, unsigned id,
                             const boost::system::error_code& error, size_t bytes_written);
  static void StallTimeout_(const boost::weak_ptr<ProxyConnection>& weak, uint64_t generation);

  // A read or write completion small enough for boost::function to hold in place: the socket
  // layer copies a handler several times per operation, and none of the copies allocates.
  template <void (*Trampoline)(const boost::weak_ptr<ProxyConnection>&, unsigned, const boost::system::error_code&,
                               size_t)>
  struct IoCompletion {
    boost::weak_ptr<ProxyConnection> weak;
    unsigned id;
    void operator()(const boost::system::error_code& error, size_t bytes) const { Trampoline(weak, id, error, bytes); }
  };

  net::NetTransport* transport_;
  const unsigned id_;
  const std::string name_;
  const net::Endpoint endpoint_;
  mutable boost::mutex mutex_;
  State state_ = Init;
  CloseCallback close_callback_;
  bool write_pending_ = false;
  ReadHandler read_handler_;
  boost::intrusive_ptr<SharedBuffer> read_buffer_;
  SendQueue send_queue_;
  boost::shared_ptr<net::Connection> connection_;
  // The half-close: the peer's end of stream seen (with a read-end callback), this side's
  // shutdown asked for, and done.
  ReadEndCallback read_end_callback_;
  bool read_ended_ = false;
  bool shutdown_pending_ = false;
  bool send_shut_ = false;
  net::SchemeTraits socket_kind_;
  // The drain: set once; the connection holds itself until it closes.
  bool draining_ = false;
  boost::shared_ptr<ProxyConnection> self_;
  TimerFactory* timers_ = nullptr;
  std::chrono::nanoseconds stall_limit_ = kDrainStallLimit;
  boost::shared_ptr<Timer> stall_timer_;
  uint64_t stall_generation_ = 0;
};

// "Init", "Connecting", "Connected", "Closed"; "<ProxyConnection::State::INVALID>" otherwise.
const char* to_cstr(ProxyConnection::State state);

}  // namespace proxy
}  // namespace kova
