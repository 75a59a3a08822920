// RpcConnection: the transmit side: both sends, the hand-over with one write in flight, the
// write loop (frames queued behind a write leave together in bounded batches), the peer's
// window and the channel registration.
#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/weak_callback.h"
#include "rpc/detail/connection_peers.h"
#include "rpc/log.h"
#include "rpc/rpc_connection.h"

namespace kova {
namespace rpc {

namespace {

bool SendableState(RpcConnection::ConnectionState state) {
  return state == RpcConnection::CONNECTION_STATE_NEGOTIATING || state == RpcConnection::CONNECTION_STATE_CONNECTED;
}

// Frames queued behind a write leave together, at most this many and this many bytes in one
// write (a frame larger alone), so a frame of higher priority waits behind one batch at most.
// The byte bound is checked on the frames' sizes before their trace chunks are appended.
constexpr size_t kMaxBatchFrames = 16;
constexpr size_t kMaxBatchBytes = 64 * 1024;

// What happens to each frame right before its bytes are written.
void PrepareToWrite(RpcFrame& frame, const RpcConnectionOptions& options, RpcConnection& connection, bool traces) {
  frame.Trace(RpcFrame::TRACE_WRITE);
  if (options.rpc_trace_logging && connection.EgressQueueSize() <= 10000 &&
      frame.IsDelayed(std::chrono::seconds(options.trace_latency_threshold))) {
    frame.PrintTraceInfo();
  }
  frame.Finalize(traces);
}

}  // namespace

Status RpcConnection::Send(KovaRpcMessage& message, RpcStreamPriority priority) {
  KOVA_RPC_LOG(log_level::kDebug).put("%s Send(rpc_msg)", ToString().c_str());
  // The message is written into its frame without the lock, which the connection's loop takes
  // for every write: what decides whether and how the frame goes is looked at again under it.
  auto not_sendable = [this] {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC6")
        .put("%s Can't send a message in non-connected state", ToString().c_str());
    return Status(Status::COMMUNICATION_ERROR);
  };
  auto serialize = [this, &message](RpcFrame::FrameFormat format) {
    boost::intrusive_ptr<RpcFrame> frame = message.Serialize(format, tx_frames_);
    if (!frame) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC20")
          .put("%s Failed to serialize rpc message\nstream_id: %s\nstream_control: %s\nframe: %s", ToString().c_str(),
               boost::uuids::to_string(message.stream_id()).c_str(), message.stream_control().DebugString().c_str(),
               message.frame_header().DebugString().c_str());
    }
    return frame;
  };
  if (!SendableState(state_.load())) return not_sendable();
  const uint64_t payload_size = message.has_payload() ? message.payload_size() : 0;
  auto outside_window = [this, payload_size] {
    return flow_control_enabled_.load() && !flow_control_global_flag_ && payload_size != 0 &&
           remote_flow_control_.load() && !IsMessageFitRemoteWindow(payload_size);
  };
  if (outside_window()) return Status(Status::CONNECTION_CONGESTED);
  if (IsLocalFlowControlEnabled()) {
    const uint64_t offset = CalculateByteOffset();
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s ConnectionFlowControl attach window update: %lu", ToString().c_str(),
             static_cast<unsigned long>(offset));
    message.set_connection_byte_offset(offset);
  }
  const RpcFrame::FrameFormat format = frame_format_.load();
  boost::intrusive_ptr<RpcFrame> frame = serialize(format);
  if (!frame) return Status(Status::INTERNAL);

  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  if (!SendableState(state_.load())) return not_sendable();
  // Another sender may have taken the window meanwhile.
  if (outside_window()) return Status(Status::CONNECTION_CONGESTED);
  // Negotiation settled the layout meanwhile: the frame is written again in the new one.
  if (frame_format_.load() != format) {
    frame = serialize(frame_format_.load());
    if (!frame) return Status(Status::INTERNAL);
  }
  if (payload_size != 0 && remote_flow_control_.load()) {
    const uint64_t total = tx_bytes_.fetch_add(payload_size) + payload_size;
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s ConnectionFlowControl sent:%lu total:%lu", ToString().c_str(),
             static_cast<unsigned long>(payload_size), static_cast<unsigned long>(total));
  }
  HandOver(frame, priority, false);
  return Status(Status::SUCCESS);
}

Status RpcConnection::Send(const boost::intrusive_ptr<RpcFrame>& frame, RpcStreamPriority priority, bool droppable,
                           RpcConnection* source) {
  KOVA_RPC_LOG(log_level::kDebug).put("%s Send(frame)", ToString().c_str());
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  if (!SendableState(state_.load())) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC6")
        .put("%s Can't send a message in non-connected state", ToString().c_str());
    return Status(Status::COMMUNICATION_ERROR);
  }
  if (options_.max_receive_window != 0 && droppable && EgressQueueSize() >= options_.max_receive_window) {
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s Discarding rpc frame stream id [%s]", ToString().c_str(),
             boost::uuids::to_string(frame->GetStreamId()).c_str());
    ++tx_dropped_;
    return Status(Status::COMMUNICATION_ERROR);
  }
  boost::intrusive_ptr<RpcFrame> out = frame;
  const RpcFrame::FrameFormat format = frame_format_.load();
  RpcFrame::FrameFormat target = RpcFrame::FORMAT_UNDEFINED;
  if (frame->format == RpcFrame::FORMAT_LEGACY && format == RpcFrame::FORMAT_VERSION2) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Send(frame) convert legacy to version 2", ToString().c_str());
    target = RpcFrame::FORMAT_VERSION2;
  } else if (frame->format == RpcFrame::FORMAT_VERSION2 && format == RpcFrame::FORMAT_LEGACY) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Send(frame) convert version 2 to legacy", ToString().c_str());
    target = RpcFrame::FORMAT_LEGACY;
  }
  if (target != RpcFrame::FORMAT_UNDEFINED) {
    out = RpcFrame::Allocate(target);
    if (!out->ParseFrom(frame)) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC20")
          .put("%s Failed to convert frame %s", ToString().c_str(), frame->ToString().c_str());
      return Status(Status::INTERNAL);
    }
  }
  HandOver(out, priority, true);
  // A source faster than this connection writes stops reading until the queues drain; no
  // frame is dropped for it.
  if (source && source != this && EgressQueueSize() >= kForwardPauseThreshold) {
    const boost::shared_ptr<RpcConnection> held = source->shared_from_this();
    const bool already = std::any_of(held_sources_.begin(), held_sources_.end(),
                                     [&held](const boost::weak_ptr<RpcConnection>& weak) { return weak.lock() == held; });
    if (!already) {
      held_sources_.push_back(held);
      // Only atomics and a post of the source: no lock of it under this one.
      source->HoldRead();
    }
  }
  return Status(Status::SUCCESS);
}

std::vector<boost::weak_ptr<RpcConnection>> RpcConnection::TakeHeldSources(uint64_t below) {
  std::vector<boost::weak_ptr<RpcConnection>> held;
  if (EgressQueueSize() <= below) held.swap(held_sources_);
  return held;
}

void RpcConnection::UnholdSources(const std::vector<boost::weak_ptr<RpcConnection>>& sources) {
  for (const auto& weak : sources) {
    if (boost::shared_ptr<RpcConnection> source = weak.lock()) source->UnholdRead();
  }
}

void RpcConnection::HandOver(const boost::intrusive_ptr<RpcFrame>& frame, RpcStreamPriority priority, bool forwarded) {
  if (tx_frame_) {
    KOVA_RPC_LOG(log_level::kTrace)
        .put("%s Queue KovaRpcMessage %s to queue %i", ToString().c_str(), frame->ToString().c_str(),
             static_cast<int>(priority));
    const uint64_t queued = tx_queues_.push(frame, static_cast<uint32_t>(priority), nullptr);
    if (!forwarded) {
      if (queued % 50 == 0) {
        KOVA_RPC_LOG(log_level::kDebug)
            .put("%s KovaRpc txQueue size reached %zu. Last enqueued message %s with priority %i", ToString().c_str(),
                 static_cast<size_t>(queued), frame->ToString().c_str(), static_cast<int>(priority));
      }
    } else if (queued % 10000 == 0 && !log_cooldown_timer_) {
      KOVA_RPC_LOG(log_level::kInfo)
          .put("%s KovaRpc txQueue size reached %zu. Last enqueued message %s with priority %i. Messages dropped %lu",
               ToString().c_str(), static_cast<size_t>(queued), frame->ToString().c_str(), static_cast<int>(priority),
               static_cast<unsigned long>(tx_dropped_));
      log_cooldown_timer_ =
          timers_.Schedule(std::chrono::seconds(options_.log_cooldown_timeout),
                           kova::WeakCallback0<RpcConnection>(&RpcConnection::OnLogCooldownTimer, shared_from_this()));
    }
    return;
  }
  tx_frame_ = frame;
  boost::shared_ptr<RpcConnection> self = shared_from_this();
  io_dispatcher_.Dispatch([self] { self->SendNext(); });
}

void RpcConnection::OnLogCooldownTimer() {
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  log_cooldown_timer_.reset();
}

void RpcConnection::SendNext() {
  boost::intrusive_ptr<RpcFrame> first;
  {
    boost::lock_guard<boost::recursive_mutex> guard(mutex_);
    if (!tx_frame_) return;
    first = tx_frame_;
    TakeBatch();
  }
  WriteBatch(first);
}

void RpcConnection::TakeBatch() {
  // Only taking the frames needs the lock: senders queueing more never wait while the frames
  // are prepared, copied or written. The byte bound counts sizes before trace chunks.
  tx_batch_frames_.clear();
  size_t batch_bytes = tx_frame_->size();
  auto fits = [&batch_bytes](const boost::intrusive_ptr<RpcFrame>& next) {
    return next && batch_bytes + next->size() <= kMaxBatchBytes;
  };
  boost::intrusive_ptr<RpcFrame> next;
  while (1 + tx_batch_frames_.size() < kMaxBatchFrames &&
         tx_queues_.pop_if(fits, &next) != kova::sched::kSrrPopNothing) {
    batch_bytes += next->size();
    tx_batch_frames_.push_back(std::move(next));
  }
}

void RpcConnection::WriteBatch(const boost::intrusive_ptr<RpcFrame>& first) {
  // The frames taken are this write's alone.
  const bool traces = traces_enabled_.load();
  tx_batch_sizes_.clear();
  auto prepare = [&](RpcFrame& frame) {
    KOVA_RPC_LOG(log_level::kTrace).put("%s Sending KovaRpcMessage %s", ToString().c_str(), frame.ToString().c_str());
    PrepareToWrite(frame, options_, *this, traces);
    tx_batch_sizes_.push_back(frame.size());
  };
  prepare(*first);
  for (const boost::intrusive_ptr<RpcFrame>& next : tx_batch_frames_) prepare(*next);
  boost::shared_ptr<RpcConnection> self = shared_from_this();
  auto done = [self](const boost::system::error_code& error, std::size_t bytes_written) {
    self->WriteCallback(error, bytes_written);
  };
  if (tx_batch_frames_.empty()) {
    net_connection_->Write(first, done);
    return;
  }
  if (!tx_batch_) {
    tx_batch_ = new SharedBuffer();
    tx_batch_->reserve(kMaxBatchBytes + kMaxBatchFrames * RpcFrame::kTraceRoom);
  }
  // The previous batch's write has completed: nothing reads these bytes any more.
  tx_batch_->clear();
  tx_batch_->append(first->data(), first->size());
  for (const boost::intrusive_ptr<RpcFrame>& next : tx_batch_frames_) tx_batch_->append(next->data(), next->size());
  // Copied: the frames go back to their senders now.
  tx_batch_frames_.clear();
  net_connection_->Write(tx_batch_, done);
}

void RpcConnection::WriteCallback(const boost::system::error_code& error, std::size_t bytes_written) {
  // A line per frame of the write with the bytes of it that left. Only SendNext sets the
  // sizes, before it starts the write this completes.
  auto completed = [this, &error](size_t written) {
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s WriteCallback(status: %i-%s, bytes_written: %zu)", ToString().c_str(), error.value(),
             error.message().c_str(), written);
  };
  if (tx_batch_sizes_.size() <= 1) {
    completed(bytes_written);
  } else {
    size_t left = bytes_written;
    for (const size_t size : tx_batch_sizes_) {
      const size_t part = std::min(size, left);
      left -= part;
      completed(part);
    }
  }
  boost::unique_lock<boost::recursive_mutex> lock(mutex_);
  tx_frame_.reset();
  if (state_.load() == CONNECTION_STATE_CLOSED) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Ignoring WriteCallback in closed state", ToString().c_str());
    return;
  }
  if (error) {
    const bool eof = error == boost::asio::error::eof;
    KOVA_RPC_LOG(eof ? log_level::kDebug : log_level::kWarning)
        .put("%s WriteCallback - closing connection (error: %i-%s)", ToString().c_str(), error.value(),
             error.message().c_str());
    lock.unlock();
    Close(eof ? CLOSE_REASON_CLOSED_BY_REMOTE : CLOSE_REASON_NETWORK_ERROR);
    return;
  }
  boost::intrusive_ptr<RpcFrame> next;
  if (tx_queues_.pop(&next) != kova::sched::kSrrPopNothing && next) {
    tx_frame_ = next;
    TakeBatch();
  }
  const std::vector<boost::weak_ptr<RpcConnection>> drained = TakeHeldSources(kForwardResumeThreshold);
  lock.unlock();
  // With tx_frame_ set, senders only queue: the next write is this thread's to start.
  if (next) WriteBatch(next);
  UnholdSources(drained);
}

bool RpcConnection::IsMessageFitRemoteWindow(uint64_t size) {
  const uint64_t offset = remote_byte_offset_.load();
  const uint64_t sent = tx_bytes_.load();
  if (sent + size > offset) {
    KOVA_RPC_LOG(log_level::kWarning)
        .put("%s ConnectionFlowControl can't send message (%lu+%lu=%lu) > %lu", ToString().c_str(),
             static_cast<unsigned long>(sent), static_cast<unsigned long>(size),
             static_cast<unsigned long>(sent + size), static_cast<unsigned long>(offset));
    return false;
  }
  return true;
}

uint64_t RpcConnection::EgressQueueSize() { return tx_queues_.size(); }

bool RpcConnection::RegisterChannel(const boost::shared_ptr<RpcChannel>& channel) {
  boost::unique_lock<boost::recursive_mutex> lock(mutex_);
  if (state_.load() == CONNECTION_STATE_CLOSED) {
    KOVA_RPC_LOG(log_level::kWarning).put("%s RegisterChannel - is already closed", ToString().c_str());
    lock.unlock();
    if (auto* control = dynamic_cast<detail::ChannelControl*>(channel.get())) {
      control->Close(false, CLOSE_REASON_UNKNOWN);
    }
    return false;
  }
  ChannelContainer::RegisterChannel(channel);
  return true;
}

void RpcConnection::UnregisterChannel(const boost::shared_ptr<RpcChannel>& channel) {
  ChannelContainer::UnregisterChannel(channel);
}

}  // namespace rpc
}  // namespace kova
