// RpcConnection: the read loop (reads into one buffer, cut into frames), control messages, the
// pause and resume of reading, the receive-side connection flow control and the watcher's
// verdict on the peer.
#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/weak_callback.h"
#include "rpc/asio_kova_rpc_provider.h"
#include "rpc/detail/connection_peers.h"
#include "rpc/log.h"
#include "rpc/rpc_channel_scheduler.h"
#include "rpc/rpc_connection.h"
#include "rpc/uuid_tail.h"

namespace kova {
namespace rpc {

namespace {
// What one read may bring: many small frames at once.
constexpr std::size_t kReadBufferSize = 64 * 1024;
// A body missing at least this much is read into the frame itself, not through the buffer.
constexpr std::size_t kDirectBodyRead = 16 * 1024;
}  // namespace

// Starts the read loop and, for an accepted connection, the negotiation. The lock is held until
// the state is set: a read that completes on another thread waits for it in OnRead, whereas
// ReadTaken would ignore the bytes if it still saw the earlier state. Returns false only when the
// connection is already closed.
bool RpcConnection::ReadStart() {
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  KOVA_RPC_LOG(log_level::kInfo).put("%s ReadStart", ToString().c_str());
  if (state_.load() == CONNECTION_STATE_CLOSED) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC5")
        .put("%s Can't SecretStartReading on a closed connection", ToString().c_str());
    return false;
  }
  ReadNext();
  if (type_ == CONNECTION_TYPE_ACCEPTED) {
    KOVA_RPC_LOG(log_level::kTrace)
        .put("RpcConnection::ReadStart %s state switch to CONNECTION_STATE_NEGOTIATING", ToString().c_str());
    // A timeout of 0 or less sets no limit on the negotiation. The timer's callback is made
    // through a weak wrapper around the connection, and the timer is dropped once the peer's
    // settings are accepted.
    if (options_.negotiation_timeout > 0) {
      negotiation_timer_ = timers_.Schedule(std::chrono::seconds(options_.negotiation_timeout),
                                            kova::WeakCallback0<RpcConnection>(&RpcConnection::OnNegotiationTimeout,
                                                                               shared_from_this()));
    }
    state_.store(CONNECTION_STATE_NEGOTIATING);
  }
  return true;
}

// Begins a new frame unless one is being read or reading is held. reading_ is 0 when idle, 1 while
// a frame is being read and 2 while paused; the exchange from 0 to 1 lets one caller through and
// turns a second into a no-op. The callers here hold mutex_, which guards the assembler and the
// buffer positions.
void RpcConnection::ReadNext() {
  uint32_t idle = 0;
  if (!reading_.compare_exchange_strong(idle, 1)) return;
  if (ReadHeld()) {
    // Paused first, then looked at again: a dequeue or unhold in between saw 1 and left the
    // resume to this check.
    reading_.store(2);
    KOVA_RPC_LOG(log_level::kDebug).put("%s read suspended", ToString().c_str());
    if (ReadHeld()) return;
    uint32_t paused = 2;
    if (!reading_.compare_exchange_strong(paused, 1)) return;  // a resume was posted meanwhile
  }
  const uint64_t queued = rx_queued_.load();
  KOVA_RPC_LOG(log_level::kTrace).put("%s start reading %zu", ToString().c_str(), static_cast<size_t>(queued));
  frame_assembler_.stage = 0;
  // A fresh frame for each message: the one before may still be in use by whoever it was handed
  // to. Its format stays undefined until the header has been read.
  frame_assembler_.frame = RpcFrame::Allocate(RpcFrame::FORMAT_UNDEFINED, rx_frames_);
  frame_assembler_.frame->trace_enabled = traces_enabled_.load();
  frame_assembler_.frame->PrepareToReadHeader();
  rx_filled_ = 0;
  NeedBytes();
}

// Gets the current part of the frame moving in one of three ways: a note for the ReadTaken loop
// that is already running, a network read when nothing is buffered, or a posted ReadTaken when
// bytes are waiting. It is posted rather than called because callers hold the recursive mutex_,
// and ReadTaken's own unlock would not release their hold while the frame is processed.
void RpcConnection::NeedBytes() {
  if (rx_taking_) {
    // The frame being handed on goes first; ReadTaken goes on once it returns.
    rx_more_ = true;
    return;
  }
  if (rx_end_ == rx_begin_) {
    StartRead();
    return;
  }
  boost::shared_ptr<RpcConnection> self = shared_from_this();
  io_dispatcher_.Post([self] { self->ReadTaken(); });
}

// Copies buffered bytes into the header or body, whichever the stage asks for. With 100 bytes
// missing and 40 buffered it takes the 40, starts a read and returns false; with 100 missing and
// 300 buffered it completes the part and leaves 200 for the next. An empty body completes at once
// without a read.
bool RpcConnection::FillFromBuffer(std::size_t& completed) {
  RpcFrame& frame = *frame_assembler_.frame;
  const array_view<uint8_t> part = frame_assembler_.stage == 0 ? frame.header_view : frame.body_view;
  const std::size_t take = std::min(part.size() - rx_filled_, rx_end_ - rx_begin_);
  if (take != 0) {
    std::memcpy(part.data() + rx_filled_, rx_buffer_->data() + rx_begin_, take);
    rx_begin_ += take;
    rx_filled_ += take;
  }
  // An emptied buffer starts again at the front, which gives the next read its full size.
  if (rx_begin_ == rx_end_) rx_begin_ = rx_end_ = 0;
  if (rx_filled_ < part.size()) {
    StartRead();
    return false;
  }
  completed = part.size();
  rx_filled_ = 0;
  return true;
}

void RpcConnection::StartRead() {
  // The buffer holds no more whole frames: what they brought goes to the user dispatcher
  // before the read (whose first attempt is a system call of its own).
  RpcChannelScheduler::DeferPosts::Flush();
  boost::shared_ptr<RpcConnection> self = shared_from_this();
  const boost::intrusive_ptr<RpcFrame>& frame = frame_assembler_.frame;
  // A header always goes through the buffer. For a body of 20000 bytes with 2000 filled, 18000 are
  // missing and the read goes straight into the frame; with 5000 filled, the missing 15000 go
  // through the buffer.
  const std::size_t missing = frame_assembler_.stage == 0 ? 0 : frame->body_view.size() - rx_filled_;
  // Both callers get here only with the buffer drained, so bytes read into the frame can't
  // overtake earlier ones still buffered.
  if (missing >= kDirectBodyRead) {
    // A large rest goes straight into the frame rather than through the buffer.
    net_connection_->Read(frame, array_view<uint8_t>(frame->body_view.data() + rx_filled_, missing),
                          [self](const boost::system::error_code& e, std::size_t n) { self->OnRead(e, n, true); });
    return;
  }
  if (!rx_buffer_) {
    rx_buffer_.reset(new SharedBuffer());
    rx_buffer_->resize(kReadBufferSize);
  }
  uint8_t* base = rx_buffer_->data();
  if (rx_begin_ != 0) {
    std::memmove(base, base + rx_begin_, rx_end_ - rx_begin_);
    rx_end_ -= rx_begin_;
    rx_begin_ = 0;
  }
  net_connection_->ReadSome(rx_buffer_, array_view<uint8_t>(base + rx_end_, rx_buffer_->size() - rx_end_),
                            [self](const boost::system::error_code& e, std::size_t n) { self->OnRead(e, n, false); });
}

// Books the new bytes where the read put them, rx_filled_ for the frame or rx_end_ for the buffer,
// and goes on in ReadTaken. An error skips the buffer and goes straight to ReadCallback, which
// closes the connection.
void RpcConnection::OnRead(const boost::system::error_code& error, std::size_t bytes_read, bool into_frame) {
  if (error) {
    ReadCallback(error, bytes_read);
    return;
  }
  {
    boost::lock_guard<boost::recursive_mutex> guard(mutex_);
    (into_frame ? rx_filled_ : rx_end_) += bytes_read;
  }
  ReadTaken();
}

// Takes buffered bytes apart in a loop: fill a part, hand it to ReadCallback, and go on if that
// asked for more. While rx_taking_ is set, NeedBytes only sets rx_more_, so many small frames are
// handled one after another without nesting calls or starting a second loop.
void RpcConnection::ReadTaken() {
  // Every frame this step takes apart reaches the user dispatcher with one wake-up.
  const RpcChannelScheduler::DeferPosts one_wake_up;
  boost::unique_lock<boost::recursive_mutex> lock(mutex_);
  for (;;) {
    const ConnectionState state = state_.load();
    if (state != CONNECTION_STATE_NEGOTIATING && state != CONNECTION_STATE_CONNECTED) {
      KOVA_RPC_LOG(log_level::kDebug).put("%s Ignoring ReadCallback in non-connected state", ToString().c_str());
      return;
    }
    std::size_t completed = 0;
    if (!FillFromBuffer(completed)) return;
    rx_taking_ = true;
    rx_more_ = false;
    // ReadCallback takes the lock itself and releases it before closing or passing messages on.
    // Keeping this hold would leave the recursive mutex locked through those calls.
    lock.unlock();
    ReadCallback(boost::system::error_code(), completed);
    lock.lock();
    rx_taking_ = false;
    // Stopped, paused or held: buffered frames wait for the step that goes on.
    if (!rx_more_) return;
  }
}

// Runs on the I/O dispatcher after WakePausedRead has set reading_ to 0. ReadNext looks at the
// queue and the holds again, so reading may pause once more right away.
void RpcConnection::ReadResume() {
  KOVA_RPC_LOG(log_level::kDebug).put("%s ReadResume", ToString().c_str());
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  ReadNext();
}

// Only a read in progress goes back to idle; a paused state of 2 is left for WakePausedRead.
void RpcConnection::ReadDone() {
  uint32_t in_flight = 1;
  reading_.compare_exchange_strong(in_flight, 0);
}

// Handles one completed part of a frame. A header leads to the size and format checks and then the
// body. A body leads to a parsed frame that is forwarded, processed as a stream message, or taken
// as a control message when its stream id is nil. Each failure path that closes the connection
// releases the lock first.
void RpcConnection::ReadCallback(const boost::system::error_code& error, std::size_t bytes_read) {
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s ReadCallback(status: %i-%s, bytes_read: %zu)", ToString().c_str(), error.value(),
           error.message().c_str(), bytes_read);
  boost::unique_lock<boost::recursive_mutex> lock(mutex_);
  const ConnectionState state = state_.load();
  if (state != CONNECTION_STATE_NEGOTIATING && state != CONNECTION_STATE_CONNECTED) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Ignoring ReadCallback in non-connected state", ToString().c_str());
    return;
  }
  if (error) {
    const bool eof = error == boost::asio::error::eof;
    KOVA_RPC_LOG(eof ? log_level::kDebug : log_level::kWarning)
        .put("%s ReadCallback - closing connection (error: %i-%s)", ToString().c_str(), error.value(),
             error.message().c_str());
    // A TLS failure during the negotiation is stored before Close runs, as the close reason alone
    // says no more than network error.
    if (state == CONNECTION_STATE_NEGOTIATING && error.category() == boost::asio::error::get_ssl_category()) {
      negotiation_error_ = error;
    }
    lock.unlock();
    Close(eof ? CLOSE_REASON_CLOSED_BY_REMOTE : CLOSE_REASON_NETWORK_ERROR);
    return;
  }
  // This reference keeps the frame alive: ReadNext below replaces the one in the assembler while
  // this frame is still being worked on.
  boost::intrusive_ptr<RpcFrame> frame = frame_assembler_.frame;
  if (frame_assembler_.stage == 0) {
    KOVA_RPC_LOG(log_level::kTrace).put("%s Read %s", ToString().c_str(), frame->ToString().c_str());
    // The stage changes before NeedBytes, since FillFromBuffer and StartRead choose between
    // header_view and body_view by it.
    frame_assembler_.stage = 1;
    frame->Trace(RpcFrame::TRACE_ALLOCATE_ON_RECEIVE);
    if (!frame->PrepareToReadBody()) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC400")
          .put("%s Frame format is not recognized", ToString().c_str());
      lock.unlock();
      Close(CLOSE_REASON_PROTOCOL_ERROR);
      return;
    }
    // The size is known from the header, so an oversized payload is refused before any read is
    // started for its body.
    if (frame->too_big) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC8")
          .put("%s Closing connection - payload is too big\n%s", ToString().c_str(), frame->ToString().c_str());
      lock.unlock();
      Close(CLOSE_REASON_PROTOCOL_ERROR);
      return;
    }
    NeedBytes();
    return;
  }

  // Body stage. A version-2 body whose chunks run past it is refused like an unknown header.
  if (!frame->ParseBody()) {
    KOVA_RPC_LOG(log_level::kError).tag("errorCode:RPC400").put("%s Frame format is not recognized", ToString().c_str());
    lock.unlock();
    Close(CLOSE_REASON_PROTOCOL_ERROR);
    return;
  }
  if (options_.rpc_trace_logging && EgressQueueSize() <= 10000 &&
      frame->IsDelayed(std::chrono::seconds(options_.trace_latency_threshold))) {
    frame->PrintTraceInfo();
  }
  // Must come before every ReadNext below: with reading_ still at 1 its exchange would fail and no
  // further frame would be read.
  ReadDone();
  const boost::uuids::uuid stream_id = frame->GetStreamId();
  KOVA_RPC_LOG(log_level::kTrace).put("%s Read KovaRpcMessage with %s", ToString().c_str(), frame->ToString().c_str());

  detail::RpcTransportControl* control = nullptr;
  boost::shared_ptr<Transport> transport = LockTransport(&control);
  // Returns without ReadNext, so reading ends here once the transport is gone.
  if (!transport) {
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s Dropping KovaRpcMessage with %s received after transport was shut down", ToString().c_str(),
             frame->ToString().c_str());
    return;
  }
  ProcessDataMessageForKeepAlive();

  if (!stream_id.is_nil() && control->IsForwardingEnabled()) {
    auto it = forwarders_.find(stream_id);
    if (it != forwarders_.end()) {
      // Keeps the forwarder alive after the lock is released, when its entry may be removed from
      // the map.
      boost::shared_ptr<RpcStreamForwarder> forwarder = it->second;
      ostrim::kova::rpc::StreamControlMsg stream_control;
      if (!stream_control.ParseFromArray(frame->stream_control_view.data(),
                                         static_cast<int>(frame->stream_control_view.size()))) {
        KOVA_RPC_LOG(log_level::kError)
            .tag("errorCode:RPC400")
            .put("%s Failed to parse StreamControlMsg from message with %s", ToString().c_str(),
                 frame->ToString().c_str());
        lock.unlock();
        Close(CLOSE_REASON_PROTOCOL_ERROR);
        return;
      }
      const bool close_stream = stream_control.close_stream();
      // Looked up while the lock is still held; the forwarding below runs without it.
      const bool stamped = stamped_streams_.count(stream_id) != 0;
      // The payload leaves this hop here: the peer's window must not shrink for it.
      CreditConsumed(frame->payload_view.size());
      if (close_stream) {
        const std::string full = boost::uuids::to_string(stream_id);
        KOVA_RPC_LOG(log_level::kDebug)
            .put("%s Received stream close for %s", ToString().c_str(),
                 Logger::logLevel.load() >= 6 ? full.c_str() : UuidTail(stream_id).c_str());
        KOVA_RPC_LOG(log_level::kDebug).put("%s Closing RpcStreamForwarder[%s]", ToString().c_str(), full.c_str());
      }
      // Asks for the next frame before this one is forwarded. Order is still kept, because
      // ReadTaken handles that next frame only after this call returns.
      ReadNext();
      lock.unlock();
      if (!close_stream) {
        KOVA_RPC_LOG(log_level::kTrace)
            .put("%s Forwarding KovaRpcMessage with %s", ToString().c_str(), frame->ToString().c_str());
        // The opening of a stamped stream is rewritten, and other frames lose their thumbprint
        // headers. A null result from either step, or from taking the window, closes the
        // connection.
        boost::intrusive_ptr<RpcFrame> out = stamped ? StampCallOpening(frame) : StripThumbprintHeaders(frame);
        if (out) out = TakeConnectionWindow(out);
        if (!out) {
          KOVA_RPC_LOG(log_level::kError)
              .tag("errorCode:RPC400")
              .put("%s Failed to parse StreamControlMsg from message with %s", ToString().c_str(),
                   frame->ToString().c_str());
          Close(CLOSE_REASON_PROTOCOL_ERROR);
          return;
        }
        // A true result ends the work on this frame. On false, control falls through to the
        // release below, just as it does when the peer closes the stream.
        if (forwarder->Send(out, *this, false)) return;
      }
      ReleaseForwarder(forwarder->stream_id(), forwarder->stream_priority(), true);
      return;
    }
  }

  KovaRpcMessage message;
  if (!message.Deserialize(frame)) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC5")
        .put("%s Failed to decode KovaRpcMessage with %s", ToString().c_str(), frame->ToString().c_str());
    lock.unlock();
    Close(CLOSE_REASON_PROTOCOL_ERROR);
    return;
  }

  if (!stream_id.is_nil()) {
    // As with forwarding, the next frame is requested first and the message is then processed
    // without the lock.
    ReadNext();
    lock.unlock();
    // Released and locked anew outside mutex_: the transport may have shut down since the first
    // look, and if this was its last reference, its destruction does not run under the lock. The
    // control pointer is refreshed along with it.
    transport.reset();
    transport = LockTransport(&control);
    if (!transport) {
      KOVA_RPC_LOG(log_level::kDebug)
          .put("%s Dropping KovaRpcMessage with %s received after transport was shut down", ToString().c_str(),
               frame->ToString().c_str());
      return;
    }
    ProcessKovaRpcMessage(frame, message, *control);
    return;
  }

  // Control messages are processed under the lock, and the next frame is requested only
  // afterwards, so settings take effect before what follows them is read. The state is remembered
  // because the call may change it.
  const ConnectionState before = state_.load();
  CloseReason reason = CLOSE_REASON_PROTOCOL_ERROR;
  if (!ProcessControlMessage(message, *control, reason)) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC20")
        .put("%s Failed to process control message: %s", ToString().c_str(), message.DebugString(false).c_str());
    lock.unlock();
    Close(reason);
    return;
  }
  CompletionHandler on_negotiated;
  // Only the settings that move the connection from negotiating to connected report success here.
  // The swap empties on_negotiated_, so the handler can't be run a second time from it. It is
  // called after the unlock and may call back into the connection.
  if (message.has_settings() && before == CONNECTION_STATE_NEGOTIATING &&
      state_.load() == CONNECTION_STATE_CONNECTED && !validation_pending_) {
    on_negotiated.swap(on_negotiated_);
  }
  // While the watcher's verdict is awaited the peer's next frames stay unread.
  if (!validation_pending_) ReadNext();
  lock.unlock();
  if (on_negotiated) on_negotiated(boost::system::error_code());
}

// Handles the first kind it finds, in the order keep-alive request, keep-alive response, settings.
// A false result closes the connection with the reason set on the way; a message of none of these
// kinds leaves the caller's protocol error in place.
bool RpcConnection::ProcessControlMessage(const KovaRpcMessage& message, detail::RpcTransportControl& transport,
                                          CloseReason& reason) {
  if (message.has_keep_alive_request()) {
    reason = CLOSE_REASON_KEEPALIVE_ERROR;
    return ProcessKeepAliveRequest(message.keep_alive_request());
  }
  if (message.has_keep_alive_response()) {
    reason = CLOSE_REASON_KEEPALIVE_ERROR;
    return ProcessKeepAliveResponse(message.keep_alive_response());
  }
  if (!message.has_settings()) return false;

  // A verdict is asked for only when a watcher is set and the peer has presented a certificate.
  const bool watched = AsioKovaRpcProvider::rpc_connection_watcher_ != nullptr &&
                       net_connection_->GetRemoteAuthentication().certificate();
  // Set before the settings are processed, because ProcessConnectionSettings reads it to decide
  // whether the transport may be told yet. Refused settings clear it again.
  if (watched && !settings_received_) validation_pending_ = true;
  if (!ProcessConnectionSettings(message.settings(), transport, reason)) {
    validation_pending_ = false;
    return false;
  }
  KOVA_RPC_LOG(log_level::kTrace)
      .put("RpcConnection::ConnectCallback %s state switch to CONNECTION_STATE_CONNECTED", ToString().c_str());
  negotiation_timer_.reset();
  // The state is connected even while a verdict is pending; CompleteValidation relies on finding
  // it so.
  state_.store(CONNECTION_STATE_CONNECTED);
  if (watched) PostValidation();

  if (options_.internal && options_.internal->force_legacy_format) {
    frame_format_.store(RpcFrame::FORMAT_LEGACY);
    KOVA_RPC_LOG(log_level::kDebug)
        .put("RpcConnection::ConnectCallback %s force to use legacy frame format", ToString().c_str());
  } else {
    // Any non-zero message version counts as 1: a version of 5 converts as 1, and 0 converts as 0.
    // The forced legacy format above ignores the peer's version.
    const RpcFrame::FrameFormat format = RpcFrame::ConvertVersionToFrameFormat(message.version() != 0 ? 1 : 0);
    frame_format_.store(format);
    KOVA_RPC_LOG(log_level::kDebug)
        .put("RpcConnection::ConnectCallback %s select frame format %s", ToString().c_str(),
             RpcFrame::FrameFormatToCStr(format));
  }
  return true;
}

// Asks the watcher on the user dispatcher and brings the verdict back to the I/O dispatcher, where
// it ends in CompleteValidation or DeferredClose. The details are copied beforehand, so the posted
// step reads none of them from the connection, and the weak pointers don't keep it alive while it
// waits.
void RpcConnection::PostValidation() {
  const boost::weak_ptr<RpcConnection> weak = shared_from_this();
  const std::string uri = endpoint_.uri;
  const uint32_t connection_id = id();
  char name[512];
  // An outgoing connection with id 7 and a window of 65536 gives RpcConnection[7 to URI 65536]. A
  // longer text is cut to 511 characters, which drops the end of a long URI and the window after
  // it.
  snprintf(name, sizeof(name), "RpcConnection[%u %s %s %lu]", connection_id,
           type_ == CONNECTION_TYPE_OUTGOING ? "to" : "on", endpoint_.uri.c_str(),
           static_cast<unsigned long>(rx_window_));
  const std::string name_text = name;
  const std::vector<boost::intrusive_ptr<net::X509Certificate>> chain =
      net::X509Certificate::FromX509StackToVector(net_connection_->GetRemoteCertChain());
  // A plain pointer, used only after the weak pointer has been locked, while the connection is
  // held.
  kova::Dispatcher* io = &io_dispatcher_;
  user_dispatcher_.Post([weak, uri, connection_id, name_text, chain, io] {
    boost::shared_ptr<RpcConnection> self = weak.lock();
    if (!self) return;
    KovaRpcConnectionWatcher* watcher = AsioKovaRpcProvider::rpc_connection_watcher_;
    CloseReason reason = CLOSE_REASON_UNKNOWN;
    // A watcher removed before this runs lets the connection through.
    const bool valid = watcher == nullptr || watcher->ValidateConnection(self, uri, connection_id, name_text, chain, reason);
    if (valid) {
      io->Post([weak] {
        if (boost::shared_ptr<RpcConnection> alive = weak.lock()) alive->CompleteValidation();
      });
      return;
    }
    KOVA_RPC_LOG(log_level::kInfo)
        .put("RpcConnection::KovaRpcConnectionWatcher %s will be closed with close reason: %s",
             self->ToString().c_str(), CloseReasonToCStr(reason));
    io->Post([weak, reason] { DeferredClose(weak, reason); });
  });
}

// Does what was put off for the verdict: tells the transport of the peer, restarts reading and
// reports the negotiation as successful, the last without the lock. A repeated call finds
// validation_pending_ cleared and does nothing, and a connection closed in the meantime gets none
// of these steps.
void RpcConnection::CompleteValidation() {
  boost::unique_lock<boost::recursive_mutex> lock(mutex_);
  if (!validation_pending_) return;
  validation_pending_ = false;
  if (state_.load() != CONNECTION_STATE_CONNECTED) return;
  detail::RpcTransportControl* control = nullptr;
  boost::shared_ptr<Transport> transport = LockTransport(&control);
  if (transport) control->OnConnectionSettings(shared_from_this());
  CompletionHandler on_negotiated;
  on_negotiated.swap(on_negotiated_);
  // reading_ went back to 0 when the settings frame was parsed, so this starts the next frame.
  // Bytes that came in behind the settings are still buffered and are used first.
  ReadNext();
  lock.unlock();
  if (on_negotiated) on_negotiated(boost::system::error_code());
}

bool RpcConnection::ProcessKeepAliveRequest(const ostrim::kova::rpc::KeepAliveRequestMsg& request) {
  return keep_alive_handler_.ProcessKeepAliveRequest(request);
}

bool RpcConnection::ProcessKeepAliveResponse(const ostrim::kova::rpc::KeepAliveResponseMsg& response) {
  return keep_alive_handler_.ProcessKeepAliveResponse(response, keepalive_.get(), ping_.get());
}

void RpcConnection::ProcessDataMessageForKeepAlive() {
  if (options_.keepalive.enabled && keepalive_) keepalive_->OnDataMsgReceived();
}

void RpcConnection::OnRxMsgQueued() {
  const uint64_t queued = rx_queued_.fetch_add(1) + 1;
  KOVA_RPC_LOG(log_level::kTrace).put("%s rx_queued %zu", ToString().c_str(), static_cast<size_t>(queued));
}

void RpcConnection::OnRxMsgDequeued() {
  const uint64_t before = rx_queued_.fetch_sub(1);
  KOVA_RPC_LOG(log_level::kTrace).put("%s rx_queued %zu", ToString().c_str(), static_cast<size_t>(before - 1));
  // fetch_sub returns the count before the decrement, hence the 1: with a threshold of 10, going
  // from 11 to 10 wakes the reader. ReadNext pauses again if a hold is still in place.
  if (before <= kRxResumeThreshold + 1 && reading_.load() == 2) WakePausedRead();
}

// Two independent reasons to stop reading: too many received messages queued, or at least one hold
// by a connection that can't write fast enough.
bool RpcConnection::ReadHeld() const { return rx_queued_.load() >= kRxPauseThreshold || read_holds_.load() != 0; }

// Of several callers only the one that moves reading_ from 2 to 0 posts the resume. No lock is
// taken here, so a caller may hold another connection's mutex_.
void RpcConnection::WakePausedRead() {
  uint32_t paused = 2;
  if (reading_.compare_exchange_strong(paused, 0)) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s read resumed", ToString().c_str());
    boost::shared_ptr<RpcConnection> self = shared_from_this();
    io_dispatcher_.Post([self] { self->ReadResume(); });
  } else {
    KOVA_RPC_LOG(log_level::kTrace).put("%s resumed already", ToString().c_str());
  }
}

// Holds are counted, and one takes effect at the next ReadNext; a frame already being read is
// still completed.
void RpcConnection::HoldRead() { read_holds_.fetch_add(1); }

void RpcConnection::UnholdRead() {
  // Only the release of the last hold wakes the reader: going from 2 to 1 does nothing, going from
  // 1 to 0 does.
  if (read_holds_.fetch_sub(1) == 1 && reading_.load() == 2) WakePausedRead();
}

void RpcConnection::OnRxMsgConsumed(const KovaRpcMessage& message) {
  if (!message.has_payload()) return;
  CreditConsumed(message.payload_size());
}

// Adds handled payload bytes to a running total that is never reduced. Nothing is sent from here;
// Send attaches the resulting offset to a later message.
void RpcConnection::CreditConsumed(uint64_t size) {
  if (size == 0 || !IsLocalFlowControlEnabled()) return;
  const uint64_t total = rx_consumed_.fetch_add(size) + size;
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s ConnectionFlowControl consumed:%lu total:%lu", ToString().c_str(), static_cast<unsigned long>(size),
           static_cast<unsigned long>(total));
}

// An absolute position in the byte stream, not a remaining amount: with a window of 65536 and 1000
// bytes consumed, the peer may send up to a total of 66536.
uint64_t RpcConnection::CalculateByteOffset() const { return rx_consumed_.load() + rx_window_; }

void RpcConnection::SetRemoteByteOffset(uint64_t offset) {
  uint64_t current = remote_byte_offset_.load();
  // The offset only grows: with 5000 stored, a late 4000 is ignored. A failed exchange reloads
  // current, so the comparison is made again with the newest value.
  while (offset > current && !remote_byte_offset_.compare_exchange_weak(current, offset)) {
  }
  bool off = false;
  // The first offset switches on the window check in Send. It is stored before the flag, so a
  // sender that sees the flag also finds a real offset to check against.
  if (remote_flow_control_.compare_exchange_strong(off, true)) {
    KOVA_RPC_LOG(log_level::kInfo).put("%s ConnectionFlowControl remote enabled", ToString().c_str());
  }
}

}  // namespace rpc
}  // namespace kova
