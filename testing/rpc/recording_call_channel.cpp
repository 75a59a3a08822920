/*
 * Lets a test drive calls by hand: a queued operation notes its name at once and posts the
 * matching step, so the call itself does not move until the test steps the io_context. What a call
 * then sends comes back through the envelope overload of Send, which answers directly on the
 * sending thread. Linking goes through the same queue, while unlinking takes effect immediately.
 * The mutex guards the call table, the records and the down state; calls and the sink are invoked
 * outside it, so they can call back into the channel.
 */
#include "testing/rpc/recording_call_channel.h"

#include <stdexcept>

#include "rpc/client_call.h"

namespace kova {
namespace testing {

RecordingCallChannel::RecordingCallChannel(boost::asio::io_context& io) : io_(io), dispatcher_(io) {}

RecordingCallChannel::~RecordingCallChannel() = default;

void RecordingCallChannel::set_send_status(const rpc::Status& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  send_status_ = status;
}

void RecordingCallChannel::GoDown() {
  std::vector<boost::intrusive_ptr<rpc::RpcCall>> calls;
  {
    // The flag and the table change under one lock, so a racing DoLinkCall either has its call in
    // this snapshot or sees down_ and tells the call itself.
    std::lock_guard<std::mutex> lock(mutex_);
    down_ = true;
    for (const auto& entry : calls_) calls.push_back(entry.second);
    calls_.clear();
  }
  for (const auto& call : calls) {
    // The lambda holds its own reference, which keeps the call alive after the table has let go of
    // it.
    dispatcher_.Post([call] { call->HandleChannelDown(); });
  }
}

std::vector<std::string> RecordingCallChannel::operations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return operations_;
}

std::vector<rpc::KovaRpcMessage> RecordingCallChannel::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

size_t RecordingCallChannel::sent_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_.size();
}

void RecordingCallChannel::ClearRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  operations_.clear();
  sent_.clear();
}

bool RecordingCallChannel::linked(uint64_t call_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_.count(call_id) != 0;
}

boost::intrusive_ptr<rpc::RpcCall> RecordingCallChannel::call(uint64_t call_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = calls_.find(call_id);
  return found == calls_.end() ? boost::intrusive_ptr<rpc::RpcCall>() : found->second;
}

void RecordingCallChannel::ReleaseCalls() {
  // Declared outside the locked block so that the references drop after the unlock. A call
  // destroyed under the lock could re-enter the channel and block on mutex_, which is not
  // recursive.
  boost::unordered_map<uint64_t, boost::intrusive_ptr<rpc::RpcCall>> calls;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.swap(calls_);
  }
}

// Runs when an operation is queued, so the list shows the order of requests, not of execution.
void RecordingCallChannel::Record(const char* operation) {
  if (!record_sent_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  operations_.push_back(operation);
}

rpc::Status RecordingCallChannel::Send(rpc::KovaRpcMessage& message) {
  rpc::KovaRpcMessage wire;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Being down wins over a chosen status, and a refused envelope reaches neither the record nor
    // the sink.
    if (down_) return rpc::Status(rpc::Status::COMMUNICATION_ERROR);
    if (send_status_.code != rpc::Status::SUCCESS) return send_status_;
  }
  if (!wire_round_trip_) {
    if (sink_) sink_(message);
    return rpc::Status(rpc::Status::SUCCESS);
  }
  wire = ThroughWire(message);
  if (record_sent_) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(wire);
  }
  if (sink_) sink_(wire);
  return rpc::Status(rpc::Status::SUCCESS);
}

// Ids count up from 0. The call is returned before its link has run: after the first NewCall,
// linked(0) stays false until the queued step is executed. shared_from_this needs the channel to
// be owned by a boost::shared_ptr.
boost::intrusive_ptr<rpc::RpcCall> RecordingCallChannel::NewCall(const rpc::RpcMethod& method) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = next_call_id_++;
  }
  boost::intrusive_ptr<rpc::RpcCall> call = rpc::client::MakeClientCall(id, shared_from_this(), method);
  if (call) LinkCall(call);
  return call;
}

rpc::RpcStreamInfo RecordingCallChannel::GetInfo() const { return rpc::RpcStreamInfo(); }

boost::shared_ptr<rpc::Connection> RecordingCallChannel::connection() const {
  return boost::shared_ptr<rpc::Connection>();
}

void RecordingCallChannel::Start(const boost::intrusive_ptr<rpc::RpcCall>& call, const rpc::ClientContext& context,
                                 const boost::shared_ptr<rpc::MessageConsumer>& consumer) {
  Record("Start");
  // Captured by value, because the caller's references may be gone by the time the step runs.
  dispatcher_.Post([call, context, consumer] { call->DoStart(context, consumer); });
}

void RecordingCallChannel::Send(const boost::intrusive_ptr<rpc::RpcCall>& call,
                                const boost::intrusive_ptr<SharedBuffer>& buffer) {
  Record("Send");
  dispatcher_.Post([call, buffer] { call->DoSend(buffer); });
}

void RecordingCallChannel::Complete(const boost::intrusive_ptr<rpc::RpcCall>& call,
                                    const boost::intrusive_ptr<SharedBuffer>& buffer, const rpc::Status& status) {
  Record("Complete");
  dispatcher_.Post([call, buffer, status] { call->DoComplete(buffer, status); });
}

void RecordingCallChannel::Done(const boost::intrusive_ptr<rpc::RpcCall>& call, const rpc::Status& status) {
  Record("Done");
  dispatcher_.Post([call, status] { call->DoDone(status); });
}

void RecordingCallChannel::Cancel(const boost::intrusive_ptr<rpc::RpcCall>& call) {
  Record("Cancel");
  dispatcher_.Post([call] { call->DoCancel(); });
}

void RecordingCallChannel::LinkCall(const boost::intrusive_ptr<rpc::RpcCall>& call) {
  Record("LinkCall");
  // This step works on the channel through a plain this, so the channel must outlive it.
  dispatcher_.Post([this, call] { DoLinkCall(call); });
}

void RecordingCallChannel::DoLinkCall(const boost::intrusive_ptr<rpc::RpcCall>& call) {
  bool down;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    down = down_;
    if (!down) calls_[call->call_id] = call;
  }
  // Called after the unlock, because a call that reacts by unlinking itself takes mutex_ again.
  if (down) call->HandleChannelDown();
}

void RecordingCallChannel::UnlinkCall(uint64_t call_id) {
  boost::intrusive_ptr<rpc::RpcCall> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pushed directly, since Record would lock mutex_ a second time. The entry is made even when
    // the id is not linked.
    if (record_sent_) operations_.push_back("UnlinkCall");
    auto found = calls_.find(call_id);
    if (found != calls_.end()) {
      // Takes over the table's reference, so erase cannot destroy the call while the lock is held.
      released = found->second;
      calls_.erase(found);
    }
  }
  // The call outlives this step through its own event's reference.
}

rpc::KovaRpcMessage ThroughWire(const rpc::KovaRpcMessage& message) {
  boost::intrusive_ptr<rpc::RpcFrame> frame = message.Serialize(rpc::RpcFrame::FORMAT_VERSION2);
  // Send does not catch this and records only afterwards, so an envelope that cannot make the trip
  // surfaces as an exception, not as a status.
  if (!frame) throw std::runtime_error("ThroughWire: envelope does not serialize");
  rpc::KovaRpcMessage wire;
  if (!wire.Deserialize(frame)) throw std::runtime_error("ThroughWire: envelope does not deserialize");
  return wire;
}

}  // namespace testing
}  // namespace kova
