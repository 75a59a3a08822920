/*
 * Joins one streaming call and one TCP connection and copies bytes both ways. SetCallHandle and
 * SetConnection attach the two halves in either order, and the stream is ACTIVE once it has both.
 * TCP chunks go through ReadCallback into the call's writer; messages from the call reach Process
 * through a StreamObserver and go out on the connection. Each direction can end alone: call_ended_
 * records that this side has ended the call, remote_done_ that the peer has. These fields are
 * guarded by mutex_, while closing the connection and running the close callback happen after it
 * is released, since both can call back in.
 */
#include "proxy/proxy_stream.h"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/bind/bind.hpp>

#include "common/swap_destroy.h"
#include "proxy/log.h"

namespace kova {
namespace proxy {

using boost::placeholders::_1;
using boost::placeholders::_2;

namespace {

// The largest chunk whose room the outgoing message keeps for the next one.
constexpr size_t kKeptMessageBytes = 4096;

// End of stream counts as a normal close, so eof ends the call with Done, while an error such as
// connection_reset ends it with ABORTED.
bool IsCleanEnd(const boost::system::error_code& error) { return !error || error == boost::asio::error::eof; }

// The empty body is enough: the functor bound to it carries a reference, which goes when the
// functor is destroyed.
void Release(const boost::shared_ptr<void>&) {}

}  // namespace

// Posts a copy of the reference, so the owner's destructor need not run on the caller's stack.
void ReleaseLater(Dispatcher& dispatcher, const boost::shared_ptr<void>& owner) {
  dispatcher.Post(boost::bind(&Release, owner));
}

// Without a default label, compilers can warn when a new State has no case here; a value outside
// the enum falls through to the last return.
const char* ProxyStream::StateToCStr(State state) {
  switch (state) {
    case INIT:
      return "INIT";
    case CALL_ACTIVE:
      return "CALL_ACTIVE";
    case CONN_ACTIVE:
      return "CONN_ACTIVE";
    case ACTIVE:
      return "ACTIVE";
    case INACTIVE_CALL_DONE:
      return "INACTIVE_CALL_DONE";
    case INACTIVE:
      return "INACTIVE";
  }
  return "<ProxyStream::State::INVALID>";
}

// ---- observer ----

ProxyStream::StreamObserver::StreamObserver(const boost::weak_ptr<ProxyStream>& stream) : stream_(stream) {
  KOVA_PROXY_LOG(log_level::kDebug).put("StreamObserver is being created");
}

ProxyStream::StreamObserver::~StreamObserver() {
  KOVA_PROXY_LOG(log_level::kDebug).put("StreamObserver destroyed");
  // The observer may be deleted from inside a call event, so the owner is handed to the dispatcher
  // rather than just dropped here.
  if (owner_ && dispatcher_ != nullptr) ReleaseLater(*dispatcher_, owner_);
}

// Keeps owner alive as long as this observer. The dispatcher is held by plain pointer and must
// outlive the observer, whose destructor posts to it.
void ProxyStream::StreamObserver::HoldUntilDone(const boost::shared_ptr<void>& owner, Dispatcher& dispatcher) {
  owner_ = owner;
  dispatcher_ = &dispatcher;
}

void ProxyStream::StreamObserver::Next(const Message& message) {
  // The observer holds the stream weakly, so an open call does not keep it alive; events for a
  // destroyed stream are ignored. The locked pointer keeps the stream alive until Process returns.
  if (boost::shared_ptr<ProxyStream> stream = stream_.lock()) stream->Process(message);
}

void ProxyStream::StreamObserver::RemoteStatus(const rpc::Status& status) {
  if (boost::shared_ptr<ProxyStream> stream = stream_.lock()) stream->RemoteStatus(status);
}

// The last event of a call: the observer deletes itself, so nothing may touch it afterwards. The
// stream pointer is released before that, at the end of the if statement.
void ProxyStream::StreamObserver::CallStatus(const rpc::Status& status) {
  if (boost::shared_ptr<ProxyStream> stream = stream_.lock()) stream->CallStatus(status);
  delete this;
}

// ---- stream ----

ProxyStream::ProxyStream(const std::string& name) : name_(name) {
  KOVA_PROXY_LOG(log_level::kDebug).put("%s is being created", name_.c_str());
}

ProxyStream::~ProxyStream() {
  // A destructor is noexcept by default, so an exception leaving it would terminate the process;
  // it is logged instead.
  try {
    boost::shared_ptr<ProxyConnection> connection;
    {
      boost::lock_guard<boost::mutex> lock(mutex_);
      // If this side has not ended the call, it ends with Error INTERNAL. After CallStatus both
      // flags are set, so neither branch runs and the handle is merely released.
      if (call_handle_ && !call_ended_) {
        call_ended_ = true;
        call_handle_->writer()->Error(rpc::AppStatus::INTERNAL);
      } else if (call_handle_ && !remote_done_) {
        // This side already ended with Done while the peer still sends: nothing would end it.
        call_handle_->Cancel();
      }
      call_handle_.reset();
      connection.swap(connection_);
      swap_destroy(close_callback_);
    }
    if (connection) {
      // The close callback is removed first, so that this Close does not report back to a stream
      // being destroyed.
      connection->SetOnClose(ProxyConnection::CloseCallback());
      connection->Close();
    }
    KOVA_PROXY_LOG(log_level::kDebug).put("%s destroyed", name_.c_str());
  } catch (const std::exception& e) {
    KOVA_PROXY_LOG(log_level::kError)
        .tag("errorCode:PRX9999")
        .put("%s ~ProxyStream: exception: %s", name_.c_str(), e.what());
  } catch (...) {
    KOVA_PROXY_LOG(log_level::kError)
        .tag("errorCode:PRX9999")
        .put("%s ~ProxyStream: unknown exception", name_.c_str());
  }
}

ProxyStream::State ProxyStream::state() const {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return state_;
}

// The caller must hold mutex_. Entering CALL_ACTIVE or CONN_ACTIVE while the other half is already
// attached moves straight on to ACTIVE through the nested call.
void ProxyStream::ChangeState(State state) {
  if (state == state_) return;
  KOVA_PROXY_LOG(log_level::kTrace).put("%s Changing state to %s", name_.c_str(), StateToCStr(state));
  state_ = state;
  switch (state) {
    case CALL_ACTIVE:
      if (connection_) ChangeState(ACTIVE);
      break;
    case CONN_ACTIVE:
      if (call_handle_) ChangeState(ACTIVE);
      break;
    case ACTIVE:
      KOVA_PROXY_LOG(log_level::kDebug).put("%s is active", name_.c_str());
      break;
    case INACTIVE:
      KOVA_PROXY_LOG(log_level::kDebug).put("%s is inactive", name_.c_str());
      break;
    default:
      break;
  }
}

// The caller must hold mutex_. call_ended_ lets at most one Done or Error out, so repeated calls
// are harmless. The handle is dropped in either case, so any Cancel has to come before this call.
void ProxyStream::EndCallLocked(bool success, const rpc::AppStatus& error) {
  if (call_handle_ && !call_ended_) {
    if (success) {
      call_handle_->writer()->Done();
    } else {
      call_handle_->writer()->Error(error);
    }
    call_ended_ = true;
  }
  call_handle_.reset();
}

bool ProxyStream::SetCallHandle(const boost::intrusive_ptr<Handle>& handle) {
  if (!handle) {
    // The connection is copied, not taken, and closed after the lock is released:
    // OnConnectionClose locks mutex_ itself and still needs connection_ in place.
    boost::shared_ptr<ProxyConnection> connection;
    {
      boost::lock_guard<boost::mutex> lock(mutex_);
      KOVA_PROXY_LOG(log_level::kWarning).put("%s got no call in %s state", name_.c_str(), StateToCStr(state_));
      connection = connection_;
    }
    // Its close comes back through OnConnectionClose, which ends the stream.
    if (connection) connection->Close(boost::asio::error::connection_aborted);
    return false;
  }
  boost::lock_guard<boost::mutex> lock(mutex_);
  switch (state_) {
    case INIT:
      call_handle_ = handle;
      ChangeState(CALL_ACTIVE);
      return true;
    case CONN_ACTIVE:
      // The handle, the read-end callback and the read are set up under one lock. A chunk arriving
      // on another thread waits for mutex_ in ReadCallback and then finds the state ACTIVE;
      // without the lock it could be dropped as too early.
      call_handle_ = handle;
      // Where the socket can end one direction, each direction of the tunnel ends on its own.
      if (connection_->CanShutdownSending()) {
        connection_->SetOnReadEnd(
            boost::bind(&ProxyStream::OnReadEnd_, boost::weak_ptr<ProxyStream>(shared_from_this()), name_));
      }
      connection_->Read(boost::bind(&ProxyStream::ReadCallback_, boost::weak_ptr<ProxyStream>(shared_from_this()),
                                    name_, _1, _2));
      ChangeState(ACTIVE);
      return true;
    case INACTIVE:
      KOVA_PROXY_LOG(log_level::kDebug)
          .put("%s ignoring SetCallHandle in %s state", name_.c_str(), StateToCStr(state_));
      break;
    default:
      KOVA_PROXY_LOG(log_level::kError)
          .tag("errorCode:PRX0")
          .put("%s unexpected SetCallHandle in %s state", name_.c_str(), StateToCStr(state_));
      break;
  }
  return false;
}

// The connection may come before the call (INIT to CONN_ACTIVE) or after it (CALL_ACTIVE to
// ACTIVE). No read is started here; in this class only SetCallHandle does that, from CONN_ACTIVE.
void ProxyStream::SetConnection(const boost::shared_ptr<ProxyConnection>& connection) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  switch (state_) {
    case INIT:
    case CALL_ACTIVE:
      connection_ = connection;
      connection_->SetOnClose(boost::bind(&ProxyStream::OnConnectionClose_,
                                          boost::weak_ptr<ProxyStream>(shared_from_this()), name_, _1));
      ChangeState(state_ == INIT ? CONN_ACTIVE : ACTIVE);
      break;
    case INACTIVE_CALL_DONE:
    case INACTIVE:
      KOVA_PROXY_LOG(log_level::kDebug)
          .put("%s ignoring SetConnection in %s state", name_.c_str(), StateToCStr(state_));
      break;
    default:
      KOVA_PROXY_LOG(log_level::kError)
          .tag("errorCode:PRX0")
          .put("%s unexpected SetConnection in %s state", name_.c_str(), StateToCStr(state_));
      break;
  }
}

void ProxyStream::SetOnClose(const CloseCallback& callback) {
  // Declared before the lock, so it is destroyed after it: whatever the old callback has bound is
  // released outside mutex_.
  CloseCallback old;
  boost::lock_guard<boost::mutex> lock(mutex_);
  old = close_callback_;
  close_callback_ = callback;
}

// The caller owns the observer until a call takes it over; from then on CallStatus deletes it.
// Needs a stream that is already held by a shared_ptr.
ProxyStream::StreamObserver* ProxyStream::CreateObserver() {
  return new StreamObserver(boost::weak_ptr<ProxyStream>(shared_from_this()));
}

void ProxyStream::Process(const Message& message) {
  KOVA_PROXY_LOG(log_level::kDebug).put("%s Process", name_.c_str());
  boost::lock_guard<boost::mutex> lock(mutex_);
  // Only the state is tested, not call_ended_: after OnReadEnd the stream is still ACTIVE, and the
  // peer's bytes must go on reaching TCP.
  if (state_ != ACTIVE) {
    KOVA_PROXY_LOG(log_level::kDebug)
        .put("%s dropping received NetProxyStreamMsg in %s state", name_.c_str(), StateToCStr(state_));
    return;
  }
  // Only the first message may lack a payload. The empty Message sent by SetStub passes here,
  // while a second one like it falls through to the PRX101 branch, as does a first message whose
  // payload holds no data.
  const bool first = !message_seen_;
  message_seen_ = true;
  if (first && !message.has_payload()) {
    // The message that opens the call on the wire: no bytes.
    KOVA_PROXY_LOG(log_level::kDebug).put("%s call opened", name_.c_str());
    return;
  }
  if (message.has_payload() && message.payload().has_data() && !message.payload().data().empty()) {
    const std::string& data = message.payload().data();
    // The tunnelled bytes themselves never reach the log.
    KOVA_PROXY_LOG(log_level::kTrace)
        .put("%s received NetProxyStreamMsg.payload (%zu bytes)", name_.c_str(), data.size());
    boost::intrusive_ptr<SharedBuffer> buffer(
        new SharedBuffer(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    if (connection_) connection_->Send(buffer);
    return;
  }
  if (message.has_payload()) {
    KOVA_PROXY_LOG(log_level::kError)
        .tag("errorCode:PRX101")
        .put("%s received NetProxyStreamMsg.payload w/o or empty data", name_.c_str());
  } else {
    KOVA_PROXY_LOG(log_level::kError)
        .tag("errorCode:PRX101")
        .put("%s received NetProxyStreamMsg w/o payload", name_.c_str());
  }
  // A malformed message ends the call with INVALID_ARGUMENT, unless this side has already ended
  // it. With the handle gone, ReadCallback drops further chunks from TCP.
  if (call_handle_) {
    if (!call_ended_) call_handle_->writer()->Error(rpc::AppStatus::INVALID_ARGUMENT);
    call_ended_ = true;
    call_handle_.reset();
  }
}

void ProxyStream::ReadCallback_(const boost::weak_ptr<ProxyStream>& weak, const std::string& name,
                                const boost::system::error_code& error,
                                const boost::intrusive_ptr<SharedBuffer>& buffer) {
  boost::shared_ptr<ProxyStream> self = weak.lock();
  if (!self) {
    KOVA_PROXY_LOG(log_level::kDebug).put("%s ignoring ReadCallback - already destroyed", name.c_str());
    return;
  }
  self->ReadCallback(error, buffer);
}

// The error is only logged here; ending the stream is left to OnReadEnd and OnConnectionClose. A
// non-empty buffer is forwarded whatever the error says.
void ProxyStream::ReadCallback(const boost::system::error_code& error,
                               const boost::intrusive_ptr<SharedBuffer>& buffer) {
  KOVA_PROXY_LOG(log_level::kDebug).put("%s ReadCallback %i-%s", name_.c_str(), error.value(), error.message().c_str());
  boost::lock_guard<boost::mutex> lock(mutex_);
  // call_ended_ matters because OnReadEnd keeps both the handle and the ACTIVE state: nothing may
  // be written after Done.
  if (state_ != ACTIVE || !call_handle_ || call_ended_) {
    KOVA_PROXY_LOG(log_level::kDebug)
        .put("%s dropping received buffer in %s state", name_.c_str(), StateToCStr(state_));
    return;
  }
  if (!buffer || buffer->size() == 0) return;  // an empty chunk would be a protocol error for the peer
  // Next serializes at once, so one message serves every chunk: its payload and data are made
  // once, not per chunk. Room for a large chunk is given back, so an idle stream holds little.
  std::string* data = outgoing_.mutable_payload()->mutable_data();
  data->assign(reinterpret_cast<const char*>(buffer->data()), buffer->size());
  call_handle_->writer()->Next(outgoing_);
  // Capacity is tested, not chunk size, since assigning a shorter chunk does not shrink the
  // string. After a 5000-byte chunk the capacity is at least 5000, so the swap with an empty
  // temporary frees it.
  if (data->capacity() > kKeptMessageBytes) std::string().swap(*data);
}

void ProxyStream::OnConnectionClose_(const boost::weak_ptr<ProxyStream>& weak, const std::string& name,
                                     const boost::system::error_code& error) {
  boost::shared_ptr<ProxyStream> self = weak.lock();
  if (!self) {
    KOVA_PROXY_LOG(log_level::kDebug).put("%s ignoring OnConnectionClose - already destroyed", name.c_str());
    return;
  }
  self->OnConnectionClose(error);
}

void ProxyStream::OnReadEnd_(const boost::weak_ptr<ProxyStream>& weak, const std::string& name) {
  boost::shared_ptr<ProxyStream> self = weak.lock();
  if (!self) {
    KOVA_PROXY_LOG(log_level::kDebug).put("%s ignoring OnReadEnd - already destroyed", name.c_str());
    return;
  }
  self->OnReadEnd();
}

// Runs when TCP has no more to read. Done goes out once, and the state stays ACTIVE so that
// Process keeps serving the other direction.
void ProxyStream::OnReadEnd() {
  KOVA_PROXY_LOG(log_level::kDebug).put("%s OnReadEnd", name_.c_str());
  boost::lock_guard<boost::mutex> lock(mutex_);
  if (state_ != ACTIVE || !call_handle_ || call_ended_) {
    KOVA_PROXY_LOG(log_level::kDebug).put("%s ignoring OnReadEnd in %s state", name_.c_str(), StateToCStr(state_));
    return;
  }
  // Only this direction is over. The handle stays: should the TCP side fail before the peer
  // ends its side, the call is cancelled.
  call_handle_->writer()->Done();
  call_ended_ = true;
}

void ProxyStream::OnConnectionClose(const boost::system::error_code& error) {
  KOVA_PROXY_LOG(log_level::kDebug)
      .put("%s OnConnectionClose %i-%s", name_.c_str(), error.value(), error.message().c_str());
  CloseCallback callback;
  boost::shared_ptr<ProxyConnection> connection;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    switch (state_) {
      case CONN_ACTIVE:
      case ACTIVE:
        // Taking the connection out under the lock makes this the one place that releases it, and
        // later events find connection_ empty.
        connection.swap(connection_);
        ChangeState(INACTIVE);
        break;
      case CALL_ACTIVE:
        ChangeState(INACTIVE);
        break;
      case INACTIVE_CALL_DONE:
      case INACTIVE:
        KOVA_PROXY_LOG(log_level::kDebug)
            .put("%s ignoring OnConnectionClose in %s state", name_.c_str(), StateToCStr(state_));
        break;
      default:
        KOVA_PROXY_LOG(log_level::kError)
            .tag("errorCode:PRX0")
            .put("%s unexpected OnConnectionClose in %s state", name_.c_str(), StateToCStr(state_));
        break;
    }
    // Covers a TCP failure after OnReadEnd: Done is already out, so an Error can no longer be sent
    // and Cancel is what tells the peer. A connection_reset before any end skips this line and
    // sends ABORTED below; eof sends Done. It must precede EndCallLocked, which drops the handle.
    if (call_handle_ && call_ended_ && !remote_done_ && !IsCleanEnd(error)) call_handle_->Cancel();
    EndCallLocked(IsCleanEnd(error), rpc::AppStatus::ABORTED);
    // OnConnectionClose and CallStatus both take the callback by swapping, so whichever comes
    // first runs it and the other finds it empty.
    callback.swap(close_callback_);
  }
  // `connection` is already closed (it called us); it is released here, outside the mutex.
  connection.reset();
  if (callback) {
    KOVA_PROXY_LOG(log_level::kDebug)
        .put("%s calling CloseHandler with %i-%s", name_.c_str(), error.value(), error.message().c_str());
    callback(error);
  }
}

// Handles the end of the peer's direction. If the client is still sending, the stream stays ACTIVE
// and a later OnReadEnd or OnConnectionClose ends this side. If OnReadEnd came first, call_ended_
// is set and both directions are over, so the connection is flushed and closed. The close callback
// is left in place for CallStatus or OnConnectionClose.
void ProxyStream::RemoteStatus(const rpc::Status& status) {
  KOVA_PROXY_LOG(log_level::kDebug).put("%s received CallStatus %s", name_.c_str(), status.ToString().c_str());
  boost::shared_ptr<ProxyConnection> connection;
  bool half_close = false;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    remote_done_ = true;
    if (state_ == ACTIVE && call_handle_ && !call_ended_ && connection_ && connection_->CanShutdownSending()) {
      // Only the peer's direction is over: TCP's sending side shuts down after the flush and
      // what TCP still sends travels on; the tunnel ends when TCP ends too.
      connection = connection_;
      half_close = true;
    } else {
      // Sends Done only if this side has not ended yet, as when the socket cannot shut down one
      // direction; otherwise it just drops the handle.
      EndCallLocked(true, rpc::AppStatus::SUCCESS);
      connection.swap(connection_);
      ChangeState(INACTIVE);
    }
  }
  if (half_close) {
    connection->ShutdownAfterFlush();
  } else if (connection) {
    // The peer's side is over: what it sent is written out before the TCP side closes.
    connection->SetOnClose(ProxyConnection::CloseCallback());
    connection->CloseAfterFlush();
  }
}

// The final end of the whole call, whichever side caused it. The connection and the callback are
// taken under the lock and used after it, since the callback may lead the owner to drop this
// stream.
void ProxyStream::CallStatus(const rpc::Status& status) {
  KOVA_PROXY_LOG(log_level::kDebug).put("%s received CallStatus %s", name_.c_str(), status.ToString().c_str());
  boost::shared_ptr<ProxyConnection> connection;
  CloseCallback callback;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    connection.swap(connection_);
    callback.swap(close_callback_);
    // The call is over: nothing is left to end, also not by the destructor.
    call_ended_ = true;
    remote_done_ = true;
    ChangeState(INACTIVE);
  }
  const bool success = status.code == rpc::Status::SUCCESS;
  if (connection) {
    // With its callback removed, the connection's close does not come back through
    // OnConnectionClose; the owner is told once, below.
    connection->SetOnClose(ProxyConnection::CloseCallback());
    // After success the bytes still queued for TCP are written before closing; after a failure the
    // connection is closed without that flush.
    if (success) {
      connection->CloseAfterFlush();
    } else {
      connection->Close();
    }
  }
  if (callback) {
    // Success is reported as an empty error code. Any other status becomes the same value, 71 in
    // the generic category, so the owner cannot tell failures apart by it; the log line keeps the
    // full status.
    const boost::system::error_code error =
        success ? boost::system::error_code() : boost::system::error_code(71, boost::system::generic_category());
    KOVA_PROXY_LOG(log_level::kDebug)
        .put("%s calling CloseHandler with status %s -> %i-%s", name_.c_str(), status.ToString().c_str(), error.value(),
             error.message().c_str());
    callback(error);
  }
}

}  // namespace proxy
}  // namespace kova
