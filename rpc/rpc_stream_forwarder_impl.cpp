/*
 * Relays the frames of one stream between two connections, holding them back until the second one
 * is known. Send picks the leg opposite to the sender and SendFrame passes the frame on; BindTo
 * sets the destination and flushes what Send has queued, or has Refuse answer the source. A set
 * source_ doubles as the sign that the stream is active: Release empties both legs in one locked
 * step, after which Send and BindTo return false. Frames are sent on copies of the legs, after
 * mutex_ is let go.
 */
#include "rpc/rpc_stream_forwarder_impl.h"

#include <chrono>

#include <boost/thread/lock_guard.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/string_format.h"
#include "rpc/kova_rpc_message.h"
#include "rpc/log.h"
#include "rpc/status.h"

namespace kova {
namespace rpc {

RpcStreamForwarderImpl::RpcStreamForwarderImpl(const boost::uuids::uuid& stream_id, RpcStreamPriority priority,
                                               const std::string& service,
                                               const boost::shared_ptr<RpcConnection>& source)
    : name_(kova::string_format("RpcStreamForwarderImpl[%s]", boost::uuids::to_string(stream_id).c_str())),
      stream_id_(stream_id),
      priority_(priority),
      service_(service),
      source_(source) {}

RpcStreamForwarderImpl::~RpcStreamForwarderImpl() {
  boost::lock_guard<boost::mutex> lock(mutex_);
}

bool RpcStreamForwarderImpl::BindTo(const boost::shared_ptr<RpcConnection>& destination) {
  std::vector<boost::intrusive_ptr<RpcFrame>> queued;
  boost::shared_ptr<RpcConnection> source;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    const std::string text = destination ? destination->ToString() : std::string("null");
    if (!source_) {
      KOVA_RPC_LOG(log_level::kDebug)
          .put("%s Is inactive - won't bind to destination %s", name_.c_str(), text.c_str());
      return false;
    }
    KOVA_RPC_LOG(log_level::kDebug).put("%s Binding to %s ", name_.c_str(), text.c_str());
    // A null destination is refused the same way as the source itself. The copy in source selects
    // the refusal path below the lock and keeps the connection alive until the reply is sent.
    if (!destination || destination == source_) {
      KOVA_RPC_LOG(log_level::kWarning)
          .put("%s Won't bind to destination %s as it is same as source", name_.c_str(), text.c_str());
      queued_.clear();
      source = source_;
    } else {
      destination_ = destination;
      queued.swap(queued_);
    }
  }
  if (source) {
    Refuse(source);
    return false;
  }
  if (!destination->AddForwarder(stream_id_, shared_from_this())) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC60")
        .put("%s Failed to bind to %s", name_.c_str(), destination->ToString().c_str());
    boost::lock_guard<boost::mutex> lock(mutex_);
    // Clears the leg set above unless it changed meanwhile: a concurrent Release has emptied it
    // already, and another BindTo may have put a different connection there.
    if (destination_ == destination) destination_.reset();
    return false;
  }
  for (const auto& frame : queued) {
    KOVA_RPC_LOG(log_level::kTrace).put("%s Sending queued frame", name_.c_str());
    // Frames are queued without their sender, so from is null. A failed send does not change the
    // result: true here means bound, not delivered.
    SendFrame(frame, destination, false, nullptr);
  }
  return true;
}

void RpcStreamForwarderImpl::Refuse(const boost::shared_ptr<RpcConnection>& source) {
  KovaRpcMessage reply;
  reply.set_stream_id(stream_id_);
  if (!FillStatusMsg(Status(Status::UNAVAILABLE, "No Service " + service_), reply.mutable_rpc_control()->mutable_status())) {
    KOVA_RPC_LOG(log_level::kWarning).put("%s Failed to set status, sending response without it.", name_.c_str());
  }
  source->Send(reply, priority_);
}

bool RpcStreamForwarderImpl::Send(const boost::intrusive_ptr<RpcFrame>& frame, RpcConnection& from,
                                  bool discardable) {
  boost::shared_ptr<RpcConnection> target;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (!source_) {
      KOVA_RPC_LOG(log_level::kDebug).put("%s Is inactive - dropping frame", name_.c_str());
      return false;
    }
    if (destination_) {
      target = &from == source_.get() ? destination_ : source_;
    } else {
      KOVA_RPC_LOG(log_level::kTrace).put("%s Queuing frame", name_.c_str());
      queued_.push_back(frame);
    }
  }
  if (!target) return true;
  KOVA_RPC_LOG(log_level::kTrace).put("%s Sending frame", name_.c_str());
  return SendFrame(frame, target, discardable, &from);
}

bool RpcStreamForwarderImpl::SendFrame(const boost::intrusive_ptr<RpcFrame>& frame,
                                       const boost::shared_ptr<RpcConnection>& target, bool discardable,
                                       RpcConnection* from) {
  frame->Trace(RpcFrame::TRACE_FORWARD);
  const RpcConnectionOptions& options = target->options();
  // Latency is judged by the target's options: with trace_latency_threshold 2, a frame that
  // IsDelayed reports for 2 seconds is printed, but not while the egress queue is above 10000.
  if (options.rpc_trace_logging && target->EgressQueueSize() <= 10000 &&
      frame->IsDelayed(std::chrono::seconds(options.trace_latency_threshold))) {
    frame->PrintTraceInfo();
  }
  const Status status = target->Send(frame, priority_, discardable, from);
  const bool sent = status.code == Status::SUCCESS;
  // One failed discardable frame, in either direction, makes a later Release pass false to the
  // destination's ReleaseForwarder; nothing sets the flag back to true.
  if (!sent && discardable) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    close_destination_ = false;
  }
  return sent;
}

// Whichever call swaps the legs out first does the notifying; a second one finds both empty and
// just logs. Release(source) tells the destination alone, Release(destination) the source alone,
// and a null connection tells both.
void RpcStreamForwarderImpl::Release(const boost::shared_ptr<RpcConnection>& connection) {
  boost::shared_ptr<RpcConnection> source;
  boost::shared_ptr<RpcConnection> destination;
  bool close_destination;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    source.swap(source_);
    destination.swap(destination_);
    close_destination = close_destination_;
  }
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Releasing (%s)", name_.c_str(), connection ? connection->ToString().c_str() : "NONE");
  if (source) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Releasing source %s", name_.c_str(), source->ToString().c_str());
    if (source != connection) source->ReleaseForwarder(stream_id_, priority_, true);
  }
  if (destination) {
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s Releasing destination %s", name_.c_str(), destination->ToString().c_str());
    if (destination != connection) destination->ReleaseForwarder(stream_id_, priority_, close_destination);
  }
}

boost::uuids::uuid RpcStreamForwarderImpl::stream_id() const { return stream_id_; }

RpcStreamPriority RpcStreamForwarderImpl::stream_priority() const { return priority_; }

std::string RpcStreamForwarderImpl::service() const {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return service_;
}

// Both legs are read under one lock, so a Release of a bound stream on another thread shows as 2
// or 0, not as 1.
size_t RpcStreamForwarderImpl::active_connections() const {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return (source_ ? 1 : 0) + (destination_ ? 1 : 0);
}

}  // namespace rpc
}  // namespace kova
