/*
 * Stands in for real channels between a connection and a test. The factory makes a FakeRpcChannel
 * for each server stream and keeps it, so the test can fetch it and look at what the connection
 * did. Incoming messages are either held until the test calls DequeueAndConsume or sent straight
 * back through the connection. A channel refers to its connection weakly and must lock that
 * reference before each use. Its mutex is not recursive, so calls into the connection are made
 * after it is released.
 */
#include "testing/rpc/fake_rpc_channel.h"

#include <boost/make_shared.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace kova {
namespace rpc {
// The fake never makes calls: only null call handles leave it, so nothing is ever released.
static void intrusive_ptr_release(RpcCall*) {}
}  // namespace rpc

namespace testing {

FakeRpcChannel::FakeRpcChannel(const boost::uuids::uuid& stream_id,
                               const boost::shared_ptr<rpc::Connection>& connection, Mode mode)
    : stream_id_(stream_id),
      connection_(connection),
      name_("FakeRpcChannel[" + boost::uuids::to_string(stream_id) + "]"),
      mode_(mode) {}

void FakeRpcChannel::Record(const std::string& call) {
  std::lock_guard<std::mutex> guard(mutex_);
  calls_.push_back(call);
}

// Record has released the mutex by the time the connection is called, so RegisterChannel may call
// this channel's setters without a deadlock. With the connection gone, the call is recorded and
// nothing is registered.
void FakeRpcChannel::Open() {
  Record("Open");
  if (boost::shared_ptr<rpc::Connection> connection = connection_.lock()) connection->RegisterChannel(shared_from_this());
}

// The callback runs on the caller's thread before Open returns, and gets success even when the
// connection is gone.
void FakeRpcChannel::Open(const OpenCallback& callback) {
  Open();
  if (callback) callback(boost::system::error_code(), shared_from_this());
}

// Overwrites the stream id in the caller's message with this channel's own. Sends are not added to
// the recorded calls.
rpc::Status FakeRpcChannel::Send(rpc::KovaRpcMessage& message) {
  boost::shared_ptr<rpc::Connection> connection = connection_.lock();
  if (!connection) return rpc::Status(rpc::Status::COMMUNICATION_ERROR);
  message.set_stream_id(stream_id_);
  return connection->Send(message, rpc::RPC_STREAM_PRIORITY_NORMAL);
}

void FakeRpcChannel::Receive(const rpc::KovaRpcMessage& message) {
  Mode mode;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    received_.push_back(message);
    // The mode is read under the same lock that stores the message, so a concurrent set_mode
    // cannot make the two decisions below disagree.
    mode = mode_;
    if (mode == Mode::kHold) held_.push_back(message);
  }
  boost::shared_ptr<rpc::Connection> connection = connection_.lock();
  if (!connection) return;
  if (mode == Mode::kHold) {
    // The message is already in held_ here, so a test thread that dequeues at once will find it.
    // If the connection is gone, the message stays held but is not reported as queued.
    connection->OnRxMsgQueued();
    return;
  }
  rpc::KovaRpcMessage echo;
  echo.set_stream_id(stream_id_);
  // An empty message is echoed with no payload set, yet still gets its reply.
  if (message.payload_size() != 0) {
    const cbyte_array_view payload = message.get_payload();
    echo.set_payload(boost::intrusive_ptr<SharedBuffer>(new SharedBuffer(payload.data(), payload.size())));
  }
  connection->Send(echo, rpc::RPC_STREAM_PRIORITY_NORMAL);
}

// Recorded in the two-argument form with notify as 1: a reason of value 4 gives "Close(1,4)". The
// callback kept by SetOnClose is not run; a test that wants it run takes it from on_close().
void FakeRpcChannel::Close(rpc::CloseReason reason) { Close(true, reason); }

void FakeRpcChannel::SetOnClose(const CloseCallback& callback) {
  std::lock_guard<std::mutex> guard(mutex_);
  calls_.push_back("SetOnClose");
  on_close_ = callback;
}

boost::intrusive_ptr<rpc::RpcCall> FakeRpcChannel::NewCall(const rpc::RpcMethod&) {
  return boost::intrusive_ptr<rpc::RpcCall>();
}

bool FakeRpcChannel::Process(std::size_t) { return false; }

rpc::RpcStreamInfo FakeRpcChannel::GetInfo() const {
  rpc::RpcStreamInfo info;
  info.id = stream_id_;
  // Fixed, since the factory here makes channels for the server side only.
  info.side = rpc::RPC_STREAM_SIDE_SERVICE;
  return info;
}

void FakeRpcChannel::SetRpcVersion(ostrim::kova::rpc::RpcVersion version) {
  std::lock_guard<std::mutex> guard(mutex_);
  version_ = static_cast<uint32_t>(version);
  calls_.push_back("SetRpcVersion(" + std::to_string(version_) + ")");
}

void FakeRpcChannel::SetShortMethodNamesEnabled(bool enabled) {
  std::lock_guard<std::mutex> guard(mutex_);
  short_names_ = enabled;
  calls_.push_back(std::string("SetShortMethodNamesEnabled(") + (enabled ? "1" : "0") + ")");
}

void FakeRpcChannel::SetFlowControlEnabled(bool enabled) {
  std::lock_guard<std::mutex> guard(mutex_);
  flow_control_ = enabled;
  calls_.push_back(std::string("SetFlowControlEnabled(") + (enabled ? "1" : "0") + ")");
}

void FakeRpcChannel::SetTraceEnabled(bool enabled) {
  std::lock_guard<std::mutex> guard(mutex_);
  trace_ = enabled;
  calls_.push_back(std::string("SetTraceEnabled(") + (enabled ? "1" : "0") + ")");
}

bool FakeRpcChannel::ShortMethodNamesEnabled() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return short_names_;
}

bool FakeRpcChannel::FlowControlEnabled() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return flow_control_;
}

bool FakeRpcChannel::TraceEnabled() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return trace_;
}

void FakeRpcChannel::Close(bool notify, rpc::CloseReason reason) {
  Record("Close(" + std::to_string(notify ? 1 : 0) + "," + std::to_string(static_cast<int>(reason)) + ")");
}

void FakeRpcChannel::SetRemoteByteOffset(uint64_t offset) {
  Record("SetRemoteByteOffset(" + std::to_string(offset) + ")");
}

void FakeRpcChannel::ReceiveAckStream() { Record("ReceiveAckStream"); }

// With three messages held, a count of 2 takes two and leaves one, and a count of 5 takes three
// and returns 3. Messages leave oldest first, and the connection hears of each as dequeued before
// it hears of it as consumed. Without a connection they are still removed and counted.
size_t FakeRpcChannel::DequeueAndConsume(size_t count) {
  boost::shared_ptr<rpc::Connection> connection = connection_.lock();
  size_t taken = 0;
  while (taken < count) {
    rpc::KovaRpcMessage message;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (held_.empty()) break;
      message = held_.front();
      held_.pop_front();
    }
    ++taken;
    if (connection) {
      connection->OnRxMsgDequeued();
      connection->OnRxMsgConsumed(message);
    }
  }
  return taken;
}

// Affects messages received from now on; those already held stay until they are dequeued.
void FakeRpcChannel::set_mode(Mode mode) {
  std::lock_guard<std::mutex> guard(mutex_);
  mode_ = mode;
}

std::vector<std::string> FakeRpcChannel::calls() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return calls_;
}

size_t FakeRpcChannel::CountCalls(const std::string& prefix) const {
  std::lock_guard<std::mutex> guard(mutex_);
  size_t n = 0;
  // Matches from the start of the text: "Close(" counts both "Close(0,4)" and "Close(1,4)", while
  // "Close(1" counts just the second. An empty prefix counts every call.
  for (const auto& call : calls_) n += call.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
  return n;
}

size_t FakeRpcChannel::held() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return held_.size();
}

size_t FakeRpcChannel::received_count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return received_.size();
}

std::vector<rpc::KovaRpcMessage> FakeRpcChannel::received() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return received_;
}

uint32_t FakeRpcChannel::rpc_version() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return version_;
}

// Returns a copy, so the test can run the callback without holding the channel's mutex.
boost::function<void(const rpc::RpcStreamInfo&, rpc::CloseReason)> FakeRpcChannel::on_close() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return on_close_;
}

// Client channels are not supported: the caller gets null, and the request is not recorded.
boost::shared_ptr<rpc::RpcChannel> FakeChannelFactory::NewClientChannel(
    const std::string&, const std::string&, const boost::shared_ptr<rpc::Connection>&, const rpc::RpcChannelOptions&) {
  return boost::shared_ptr<rpc::RpcChannel>();
}

boost::shared_ptr<rpc::RpcChannel> FakeChannelFactory::NewServerChannel(
    const std::string& endpoint, const std::string& service, const boost::uuids::uuid& stream_id,
    const boost::shared_ptr<rpc::Connection>& connection, const rpc::RpcChannelOptions& options) {
  std::lock_guard<std::mutex> guard(mutex_);
  server_calls_.push_back(ServerChannelCall{endpoint, service, stream_id, connection, options});
  auto channel = boost::make_shared<FakeRpcChannel>(stream_id, connection, mode_);
  // The strong reference keeps the channel alive for the test after the connection drops its own.
  // A repeated stream id gets a second channel, not the earlier one.
  channels_.push_back(channel);
  return channel;
}

std::vector<FakeChannelFactory::ServerChannelCall> FakeChannelFactory::server_calls() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return server_calls_;
}

std::vector<boost::shared_ptr<FakeRpcChannel>> FakeChannelFactory::channels() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return channels_;
}

// Applies to channels made later; existing ones keep their mode until their own set_mode is
// called.
void FakeChannelFactory::set_mode(FakeRpcChannel::Mode mode) {
  std::lock_guard<std::mutex> guard(mutex_);
  mode_ = mode;
}

}  // namespace testing
}  // namespace kova
