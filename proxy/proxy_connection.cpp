/*
 * Pumps bytes both ways between one socket and its user through a state machine guarded by a
 * mutex. Incoming data loops through ReadNext and ReadCallback, which asks for more before it
 * hands the chunk to the handler. Outgoing data enters send_queue_, TakeNextWriteLocked picks a
 * batch under the mutex, StartWrite writes it unlocked, and WriteCallback takes the next batch.
 * Half-close and drain are flags that WriteCallback looks at when a write completes, and Close is
 * the one place that enters Closed. The mutex is not recursive, so it is released before Close,
 * StartWrite or a user's callback is called.
 */
#include "proxy/proxy_connection.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/bind/bind.hpp>
#include <boost/function/function_base.hpp>
#include <boost/make_shared.hpp>

#include "common/string_format.h"
#include "common/swap_destroy.h"
#include "proxy/detail/half_close.h"
#include "proxy/log.h"

namespace kova {
namespace proxy {

using boost::placeholders::_1;

// Before C++17 a static constexpr member also needs a definition outside its class once it is
// bound to a reference.
constexpr size_t ProxyConnection::kReadSize;
constexpr size_t ProxyConnection::kCopyLimit;
constexpr size_t ProxyConnection::kWriteBatch;
constexpr size_t ProxyConnection::kReadTurn;
constexpr std::chrono::nanoseconds ProxyConnection::kDrainStallLimit;

namespace {

// Tells the peer's orderly end from a real failure; it decides between half-close and close, and
// between a debug and a warning line.
bool IsEndOfStream(const boost::system::error_code& error) { return error == boost::asio::error::eof; }

}  // namespace

const char* to_cstr(ProxyConnection::State state) {
  switch (state) {
    case ProxyConnection::Init:
      return "Init";
    case ProxyConnection::Connecting:
      return "Connecting";
    case ProxyConnection::Connected:
      return "Connected";
    case ProxyConnection::Closed:
      return "Closed";
  }
  // Reached only by a value outside the enumerators. Without a default label, compilers can warn
  // when a new state is not handled above.
  return "<ProxyConnection::State::INVALID>";
}

ProxyConnection::ProxyConnection(unsigned id, const net::Endpoint& endpoint, net::NetTransport& transport)
    : transport_(&transport), id_(id), name_(string_format("ProxyConnection[%u]", id)), endpoint_(endpoint), state_(Init),
      socket_kind_(net::scheme_traits(endpoint_.scheme)) {
  KOVA_PROXY_LOG(log_level::kDebug).put("%s created", name_.c_str());
}

// Starting in Connecting with a null transport_ leaves Accept as the way to Connected: Start skips
// because the state is not Init, and Connect refuses a null transport.
ProxyConnection::ProxyConnection(unsigned id)
    : transport_(nullptr), id_(id), name_(string_format("ProxyConnection[%u]", id)), endpoint_(std::string()),
      state_(Connecting) {
  KOVA_PROXY_LOG(log_level::kDebug).put("%s created", name_.c_str());
}

// Does not go through Close, so an object released while still open never runs its close callback.
// Completions still outstanding find their weak reference expired.
ProxyConnection::~ProxyConnection() {
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    swap_destroy(close_callback_);
    swap_destroy(read_handler_);
    swap_destroy(read_end_callback_);
    swap_destroy(send_queue_);
    read_buffer_.reset();
    connection_.reset();
  }
  KOVA_PROXY_LOG(log_level::kDebug).put("%s destroyed", name_.c_str());
}

ProxyConnection::State ProxyConnection::state() const {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return state_;
}

void ProxyConnection::Start(const ReadHandler& handler, const net::ConnectionOptions& options) {
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (state_ != Init) {
      KOVA_PROXY_LOG(log_level::kDebug).put("%s Start - skipping in %s state", name_.c_str(), to_cstr(state_));
      return;
    }
    read_handler_ = handler;
  }
  Connect(options);
}

void ProxyConnection::Connect(const net::ConnectionOptions& options) {
  KOVA_PROXY_LOG(log_level::kDebug).put("%s Connecting...", name_.c_str());
  if (transport_ == nullptr) {
    KOVA_PROXY_LOG(log_level::kError)
        .tag("errorCode:PRX9")
        .put("%s Connect() must not be called in %s state", name_.c_str(), to_cstr(state()));
    return;
  }
  // Made without the mutex, so the state can change meanwhile and is checked again before the
  // result is stored.
  kova::result<boost::shared_ptr<net::Connection>> made = transport_->NewConnection(endpoint_, options);
  if (!made.has_value() || !made.get_impl()) {
    KOVA_PROXY_LOG(log_level::kError)
        .tag("errorCode:PRX1")
        .put("%s Couldn't get connection: %s", name_.c_str(), made.error_message().c_str());
    boost::system::error_code error = made.error_code();
    // A failure may come without a code, and a null result may count as success; the substitute
    // makes sure the close callback sees an error and not a clean end.
    if (!error) error = boost::asio::error::operation_not_supported;
    Close(error);
    return;
  }
  boost::shared_ptr<net::Connection> connection = made.get_impl();
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    // A Close that ran while the connection was being made wins: the new connection is dropped
    // here unstarted.
    if (state_ != Init) {
      KOVA_PROXY_LOG(log_level::kError)
          .tag("errorCode:PRX9")
          .put("%s Connect() must not be called in %s state", name_.c_str(), to_cstr(state_));
      return;
    }
    state_ = Connecting;
    connection_ = connection;
  }
  // Called unlocked, after state_ and connection_ are set, because ConnectHandler expects
  // Connecting. The weak reference keeps a pending connect from holding the object alive;
  // shared_from_this needs a boost::shared_ptr owner.
  connection->Connect(
      boost::bind(&ProxyConnection::ConnectHandler_, boost::weak_ptr<ProxyConnection>(shared_from_this()), name_, _1));
}

void ProxyConnection::ConnectHandler_(const boost::weak_ptr<ProxyConnection>& weak, const std::string& name,
                                      const boost::system::error_code& error) {
  boost::shared_ptr<ProxyConnection> self = weak.lock();
  if (!self) {
    KOVA_PROXY_LOG(log_level::kDebug).put("%s ignoring ConnectHandler - already destroyed", name.c_str());
    return;
  }
  self->ConnectHandler(error);
}

void ProxyConnection::ConnectHandler(const boost::system::error_code& error) {
  KOVA_PROXY_LOG(log_level::kDebug)
      .put("%s ConnectHandler(status: %i-%s)", name_.c_str(), error.value(), error.message().c_str());
  if (error) {
    Close(error);
    return;
  }
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    // A Close during the connect has already made the state final, and a late success must not
    // reopen it.
    if (state_ != Connecting) {
      KOVA_PROXY_LOG(log_level::kDebug)
          .put("%s ignoring ConnectHandler in %s state", name_.c_str(), to_cstr(state_));
      return;
    }
    state_ = Connected;
    // Without a handler the first read waits for Read. A draining connection does not read at all;
    // it only connects to write what is queued.
    if (read_handler_ && !draining_) ReadNext();
  }
  // Buffers sent before the connect finished are still in the queue, and nothing else would start
  // them. A half-close asked for early is likewise taken up by the next call, at once if the queue
  // was empty, otherwise from WriteCallback.
  SendNext();
  ShutdownIfFlushed();
}

void ProxyConnection::Accept(const boost::shared_ptr<net::Connection>& connection) {
  const net::SchemeTraits kind = connection ? net::scheme_traits(connection->GetInfo().endpoint.scheme) : net::SchemeTraits();
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    // An outgoing connection that is Connecting already has connection_ set, so it is refused
    // here, as is a second Accept. Call Read after a successful Accept: a handler stored earlier
    // does not get its first read from here.
    if (state_ != Connecting || connection_ || !connection) {
      KOVA_PROXY_LOG(log_level::kDebug).put("%s ignoring Accept in %s state", name_.c_str(), to_cstr(state_));
      return;
    }
    connection_ = connection;
    socket_kind_ = kind;
    state_ = Connected;
  }
  SendNext();
  ShutdownIfFlushed();
}

void ProxyConnection::Read(const ReadHandler& handler) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  if (state_ != Connecting && state_ != Connected) {
    KOVA_PROXY_LOG(log_level::kDebug).put("%s ignoring Read in %s state", name_.c_str(), to_cstr(state_));
    return;
  }
  // Replacing the handler is refused because ReadCallback uses it without the mutex, and because a
  // second ReadNext would put two reads on the same buffer.
  if (read_handler_) {
    KOVA_PROXY_LOG(log_level::kError)
        .tag("errorCode:PRX5")
        .put("%s Read called and read handler is already set", name_.c_str());
    return;
  }
  read_handler_ = handler;
  if (state_ == Connected && read_handler_ && !draining_) ReadNext();
}

// Needs the mutex held and the state Connected, which guarantees connection_ is set, since Close
// changes both under one lock. One read asks for 65536 - 512 = 65024 bytes.
void ProxyConnection::ReadNext() {
  static_assert(sizeof(IoCompletion<&ProxyConnection::ReadCallback_>) <= sizeof(boost::detail::function::function_buffer),
                "a completion that no longer fits boost::function's buffer allocates on every copy");
  // The read buffer is made (and zero-filled) once; every chunk is copied out of it.
  if (!read_buffer_ || read_buffer_->size() != kReadTurn) {
    read_buffer_ = boost::intrusive_ptr<SharedBuffer>(new SharedBuffer());
    read_buffer_->resize(kReadTurn);
  }
  KOVA_PROXY_LOG(log_level::kTrace).put("%s reading up to %zu bytes...", name_.c_str(), read_buffer_->size());
  // Issued under the mutex, so ReadSome must not run its completion inline: ReadCallback locks the
  // same mutex.
  connection_->ReadSome(read_buffer_,
                        IoCompletion<&ProxyConnection::ReadCallback_>{weak_from_this(), id_});
}

void ProxyConnection::ReadCallback_(const boost::weak_ptr<ProxyConnection>& weak, unsigned id,
                                    const boost::system::error_code& error, size_t bytes_read) {
  boost::shared_ptr<ProxyConnection> self = weak.lock();
  if (!self) {
    KOVA_PROXY_LOG(log_level::kDebug)
        .put("%s ignoring ReadCallback - already destroyed", string_format("ProxyConnection[%u]", id).c_str());
    return;
  }
  self->ReadCallback(error, bytes_read);
}

void ProxyConnection::ReadCallback(const boost::system::error_code& error, size_t bytes_read) {
  KOVA_PROXY_LOG(log_level::kDebug)
      .put("%s ReadCallback(status: %i-%s, bytes_read: %zu)", name_.c_str(), error.value(), error.message().c_str(),
           bytes_read);
  boost::intrusive_ptr<SharedBuffer> buffer;
  {
    boost::unique_lock<boost::mutex> lock(mutex_);
    // Close does not wait for an outstanding read; its completion ends here and no further read is
    // issued.
    if (state_ != Connected) {
      KOVA_PROXY_LOG(log_level::kDebug).put("%s ignoring ReadCallback in non-connected state", name_.c_str());
      return;
    }
    if (draining_) {
      // The call side is over: what still arrives has nowhere to go. The peer's end of stream
      // does not cut the flush short; a socket error does.
      read_buffer_.reset();
      // Returning without ReadNext is what stops the reading. Other errors go on to the Close
      // below.
      if (!error || IsEndOfStream(error)) return;
    }
    if (IsEndOfStream(error) && read_end_callback_) {
      // The peer is done sending; what this side still sends goes on.
      KOVA_PROXY_LOG(log_level::kDebug).put("%s ReadCallback - end of stream, reading ended", name_.c_str());
      read_ended_ = true;
      read_buffer_.reset();
      ReadEndCallback ended;
      ended.swap(read_end_callback_);
      // Here read_ended_ is set before send_shut_ is read; ShutdownIfFlushed does the reverse.
      // Whichever direction ends last therefore sees both flags and closes. If both see them, the
      // second Close is ignored.
      const bool both_ended = send_shut_;
      lock.unlock();
      ended();
      if (both_ended) Close();
      return;
    }
    if (error) {
      KOVA_PROXY_LOG(IsEndOfStream(error) ? log_level::kDebug : log_level::kWarning)
          .put("%s ReadCallback - closing connection (error: %i-%s)", name_.c_str(), error.value(),
               error.message().c_str());
      lock.unlock();
      Close(error);
      return;
    }
    // The copy must come before ReadNext, which hands the same buffer to the socket again. For a
    // 100-byte read the handler gets a buffer of 100 bytes, not 65024.
    if (read_buffer_) {
      buffer = boost::intrusive_ptr<SharedBuffer>(
          new SharedBuffer(read_buffer_->data(), std::min(bytes_read, read_buffer_->size())));
    }
    // The next read is issued before this chunk is delivered.
    ReadNext();
  }
  // The handler is called without a copy: it is set once, before the first read, and is only
  // dropped by the destructor, which cannot run while this completion holds the object.
  if (buffer && read_handler_) read_handler_(boost::system::error_code(), buffer);
}

void ProxyConnection::Send(const boost::intrusive_ptr<SharedBuffer>& buffer) {
  PendingWrite write;
  {
    // The state check, the push and taking the next write share one lock: this runs once per
    // tunnelled chunk.
    boost::lock_guard<boost::mutex> lock(mutex_);
    // Init and Connecting are let through: the buffer waits in the queue until the connection is
    // up.
    if (state_ == Closed || draining_ || shutdown_pending_) {
      KOVA_PROXY_LOG(log_level::kDebug)
          .put("%s Send - skipping frame in %s state", name_.c_str(),
               state_ == Closed ? to_cstr(state_) : draining_ ? "draining" : "shut down");
      return;
    }
    KOVA_PROXY_LOG(log_level::kDebug).put("%s sending frame", name_.c_str());
    SendInternal(buffer);
    TakeNextWriteLocked(&write);
  }
  StartWrite(&write);
}

void ProxyConnection::SendInternal(const boost::intrusive_ptr<SharedBuffer>& buffer) {
  KOVA_PROXY_LOG(log_level::kDebug).put("%s Send(%zu)", name_.c_str(), buffer ? buffer->size() : size_t(0));
  KOVA_PROXY_LOG(log_level::kDebug).put("%s Send - pushing new frame into the queue", name_.c_str());
  send_queue_.push(buffer);
}

void ProxyConnection::SendNext() {
  PendingWrite write;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    TakeNextWriteLocked(&write);
  }
  StartWrite(&write);
}

// Leaves write->connection empty when there is nothing to do, which StartWrite takes as its signal
// to return. Callers need not check.
void ProxyConnection::TakeNextWriteLocked(PendingWrite* write) {
  KOVA_PROXY_LOG(log_level::kTrace).put("%s SendNext", name_.c_str());
  if (state_ != Connected) {
    KOVA_PROXY_LOG(log_level::kDebug).put("%s SendNext - skipping in %s state", name_.c_str(), to_cstr(state_));
    return;
  }
  if (!connection_) {
    KOVA_PROXY_LOG(log_level::kDebug).put("%s SendNext - no connection", name_.c_str());
    return;
  }
  if (send_queue_.empty()) {
    KOVA_PROXY_LOG(log_level::kDebug).put("%s SendNext - skipping - empty queue", name_.c_str());
    return;
  }
  if (write_pending_) {
    KOVA_PROXY_LOG(log_level::kDebug).put("%s SendNext - skipping - waiting for write callback", name_.c_str());
    return;
  }
  KOVA_PROXY_LOG(log_level::kDebug).put("%s SendNext - popping next frame out of the queue", name_.c_str());
  send_queue_.pop(&write->buffer);
  // What queued up behind the last write goes out with this one: one system call and one
  // completion for many small chunks.
  size_t batch = write->buffer ? write->buffer->size() : 0;
  boost::intrusive_ptr<SharedBuffer> next;
  // The limit is tested before each pop, so a batch can pass it by one buffer. With chunks of
  // 65024 bytes, four make 260096, still below 262144, so a fifth is taken and the write holds
  // 325120.
  while (batch < kWriteBatch && send_queue_.pop(&next)) {
    if (!next || next->empty()) continue;
    batch += next->size();
    write->joined.push_back(std::move(next));
  }
  // Set before the mutex is released, so a Send on another thread queues behind this write and
  // cannot overtake it while StartWrite is still joining buffers.
  write_pending_ = true;
  write->connection = connection_;
}

// Joining may copy several hundred kilobytes, which is why it runs without the mutex; the buffers
// now belong to this call alone. A single buffer is passed on without a copy.
void ProxyConnection::StartWrite(PendingWrite* write) {
  if (!write->connection) return;
  boost::intrusive_ptr<SharedBuffer> buffer(std::move(write->buffer));
  if (!write->joined.empty()) {
    boost::intrusive_ptr<SharedBuffer> first(std::move(buffer));
    buffer = boost::intrusive_ptr<SharedBuffer>(new SharedBuffer());
    size_t total = first ? first->size() : 0;
    for (const auto& part : write->joined) total += part->size();
    buffer->reserve(total);
    if (first) buffer->append(first->data(), first->size());
    for (const auto& part : write->joined) buffer->append(part->data(), part->size());
  }
  // A null buffer sent alone becomes an empty write, so its completion still arrives and clears
  // write_pending_.
  if (!buffer) buffer = boost::intrusive_ptr<SharedBuffer>(new SharedBuffer());
  KOVA_PROXY_LOG(log_level::kDebug).put("%s SendNext - sending frame with %zu bytes", name_.c_str(), buffer->size());
  write->connection->Write(boost::intrusive_ptr<const SharedBuffer>(buffer),
                           IoCompletion<&ProxyConnection::WriteCallback_>{weak_from_this(), id_});
}

void ProxyConnection::WriteCallback_(const boost::weak_ptr<ProxyConnection>& weak, unsigned id,
                                     const boost::system::error_code& error, size_t bytes_written) {
  boost::shared_ptr<ProxyConnection> self = weak.lock();
  if (!self) {
    KOVA_PROXY_LOG(log_level::kDebug)
        .put("%s ignoring WriteCallback - already destroyed", string_format("ProxyConnection[%u]", id).c_str());
    return;
  }
  self->WriteCallback(error, bytes_written);
}

// Drives the output side: each success either ends a drain, starts the next batch or lets a
// pending half-close proceed. bytes_written is only logged; success is taken to mean the whole
// buffer was written.
void ProxyConnection::WriteCallback(const boost::system::error_code& error, size_t bytes_written) {
  KOVA_PROXY_LOG(log_level::kDebug)
      .put("%s WriteCallback(status: %i-%s, bytes_written: %zu)", name_.c_str(), error.value(),
           error.message().c_str(), bytes_written);
  bool drained = false;
  bool shutdown = false;
  boost::shared_ptr<Timer> old_timer;
  PendingWrite write;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    write_pending_ = false;
    shutdown = shutdown_pending_;
    if (!error && draining_ && state_ == Connected) {
      drained = DrainDoneLocked();
      // A completed write restarts the stall limit.
      old_timer.swap(stall_timer_);
      // The old timer was swapped out first, so storing the new one releases nothing under the
      // mutex.
      if (!drained) ArmStallTimerLocked();
    }
    // The next write is taken under the same lock.
    if (!error && !drained) TakeNextWriteLocked(&write);
  }
  old_timer.reset();
  if (error) {
    KOVA_PROXY_LOG(IsEndOfStream(error) ? log_level::kDebug : log_level::kWarning)
        .put("%s WriteCallback - closing connection (error: %i-%s)", name_.c_str(), error.value(),
             error.message().c_str());
    Close(error);
    return;
  }
  if (drained) {
    Close();
    return;
  }
  StartWrite(&write);
  // Does nothing if the write just started is still outstanding; that write's own completion comes
  // back here.
  if (shutdown) ShutdownIfFlushed();
}

// Takes everything out under the mutex, then acts on it unlocked. Of several concurrent calls the
// first wins, and its error is the one reported.
void ProxyConnection::Close(const boost::system::error_code& error) {
  CloseCallback callback;
  boost::shared_ptr<net::Connection> connection;
  boost::shared_ptr<ProxyConnection> self;
  boost::shared_ptr<Timer> timer;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (state_ == Closed) {
      KOVA_PROXY_LOG(log_level::kDebug).put("%s ignoring close in %s state", name_.c_str(), to_cstr(state_));
      return;
    }
    KOVA_PROXY_LOG(log_level::kInfo)
        .put("%s closing (error: %i-%s)", name_.c_str(), error.value(), error.message().c_str());
    state_ = Closed;
    connection.swap(connection_);
    read_buffer_.reset();
    callback.swap(close_callback_);
    self.swap(self_);
    timer.swap(stall_timer_);
    // Makes a stall timeout that has already fired but not yet taken the mutex find an outdated
    // generation.
    ++stall_generation_;
  }
  // The socket is closed outside the mutex: its close may run its own handlers inline.
  if (connection) connection->Close(net::CloseReason::Unknown);
  timer.reset();
  if (callback) callback(error);
  // `self` (a drain's own reference) goes last; the caller still holds the object.
}

// A callback installed after the connection has closed is not run, since Close has already passed
// the point where it takes one.
void ProxyConnection::SetOnClose(const CloseCallback& callback) {
  CloseCallback old;
  boost::lock_guard<boost::mutex> lock(mutex_);
  old = close_callback_;
  close_callback_ = callback;
  // `old` dies after the mutex is released (declared first).
}

// Has to be installed before the end of stream arrives; ReadCallback looks for it at that moment
// and otherwise closes.
void ProxyConnection::SetOnReadEnd(const ReadEndCallback& callback) {
  ReadEndCallback old;
  boost::lock_guard<boost::mutex> lock(mutex_);
  old = read_end_callback_;
  read_end_callback_ = callback;
}

void ProxyConnection::ShutdownAfterFlush() {
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (state_ == Closed || draining_ || shutdown_pending_) return;
    KOVA_PROXY_LOG(log_level::kDebug)
        .put("%s shutting down sending after flush in %s state", name_.c_str(), to_cstr(state_));
    // From here on Send drops its buffers, so the queue can only shrink and the flush is sure not
    // to be prolonged by new data.
    shutdown_pending_ = true;
  }
  ShutdownIfFlushed();
}

// Called wherever its condition may have become true: after connecting, accepting, a completed
// write or the request itself. Calls that come too early return without effect.
void ProxyConnection::ShutdownIfFlushed() {
  boost::shared_ptr<net::Connection> connection;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (!shutdown_pending_ || send_shut_ || draining_ || state_ != Connected || !connection_ || !DrainDoneLocked()) {
      return;
    }
    // Claimed under the mutex so that two threads cannot both shut the socket down. The local
    // reference keeps the connection object alive if Close drops connection_ meanwhile.
    send_shut_ = true;
    connection = connection_;
  }
  const bool shut = detail::ShutdownSending(*connection, socket_kind_);
  bool close = !shut;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    close = close || read_ended_;
  }
  KOVA_PROXY_LOG(log_level::kDebug)
      .put("%s sending side %s", name_.c_str(), shut ? "shut down" : "cannot be shut down alone - closing");
  if (close) Close();
}

bool ProxyConnection::CanShutdownSending() const {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return detail::CanShutdownSending(socket_kind_);
}

// Applies to timers armed afterwards; one already running keeps the limit it was scheduled with.
void ProxyConnection::SetTimerFactory(TimerFactory* timers, std::chrono::nanoseconds stall_limit) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  timers_ = timers;
  stall_limit_ = stall_limit;
}

// Both parts are needed: the last buffer leaves the queue when its write starts, so an empty queue
// alone would end the drain with data still being written.
bool ProxyConnection::DrainDoneLocked() const { return send_queue_.empty() && !write_pending_; }

// Each timer carries its own generation. If CloseAfterFlush arms 1 and a completed write arms 2, a
// late timeout carrying 1 no longer matches and is ignored. Schedule must not run the callback
// inline, as the mutex is held.
void ProxyConnection::ArmStallTimerLocked() {
  if (timers_ == nullptr) return;
  stall_timer_ = timers_->Schedule(stall_limit_, boost::bind(&ProxyConnection::StallTimeout_,
                                                             boost::weak_ptr<ProxyConnection>(shared_from_this()),
                                                             ++stall_generation_));
}

void ProxyConnection::StallTimeout_(const boost::weak_ptr<ProxyConnection>& weak, uint64_t generation) {
  boost::shared_ptr<ProxyConnection> self = weak.lock();
  if (self) self->StallTimeout(generation);
}

void ProxyConnection::StallTimeout(uint64_t generation) {
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (generation != stall_generation_ || state_ == Closed) return;
    KOVA_PROXY_LOG(log_level::kWarning)
        .put("%s no write completed for %lld ms while draining - closing", name_.c_str(),
             static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stall_limit_).count()));
  }
  // The mutex is free again here, so another Close may come first; this one is then ignored.
  Close(boost::asio::error::timed_out);
}

// Overrides a pending half-close: once draining_ is set, ShutdownIfFlushed returns early and
// WriteCallback closes the whole connection after the last write.
void ProxyConnection::CloseAfterFlush() {
  bool done = false;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (state_ == Closed || draining_) return;
    KOVA_PROXY_LOG(log_level::kDebug).put("%s closing after flush in %s state", name_.c_str(), to_cstr(state_));
    draining_ = true;
    // A deliberate reference to itself, so the owner may let go while data is still being written.
    // Only Close releases it, so a new way out of the drain must end in Close or the object leaks.
    self_ = shared_from_this();
    // An outgoing connection not yet started has nothing to write and never will.
    done = DrainDoneLocked() || state_ == Init;
    // Covers the write already in flight, or the connect still running, until the first completion
    // arms a new timer.
    if (!done) ArmStallTimerLocked();
  }
  if (done) Close();
}

}  // namespace proxy
}  // namespace kova
