#include "testing/rpc/call_doubles.h"

#include <algorithm>

#include <boost/intrusive_ptr.hpp>

namespace kova {
namespace testing {

namespace {
// These four records describe the client side; TestServiceMethod copies their names and type into
// a server-side record.
const rpc::RpcMethod kEcho("EchoTest.Echo", "TestRequestMsg", "TestResponseMsg", "Echo", "ostrim.kova.test.EchoTest/Echo",
                           rpc::RMT_SIMPLE, rpc::CLIENT);
const rpc::RpcMethod kWatch("EchoTest.Watch", "TestRequestMsg", "TestResponseMsg", "Watch",
                            "ostrim.kova.test.EchoTest/Watch", rpc::RMT_SERVER_STREAMING, rpc::CLIENT);
const rpc::RpcMethod kCollect("EchoTest.Collect", "TestRequestMsg", "TestResponseMsg", "Collect",
                              "ostrim.kova.test.EchoTest/Collect", rpc::RMT_CLIENT_STREAMING, rpc::CLIENT);
const rpc::RpcMethod kChat("EchoTest.Chat", "TestRequestMsg", "TestResponseMsg", "Chat", "ostrim.kova.test.EchoTest/Chat",
                           rpc::RMT_BIDI_STREAMING, rpc::CLIENT);

std::string Code(const rpc::Status& status) { return std::to_string(status.code); }
}  // namespace

const rpc::RpcMethod& EchoMethod() { return kEcho; }
const rpc::RpcMethod& WatchMethod() { return kWatch; }
const rpc::RpcMethod& CollectMethod() { return kCollect; }
const rpc::RpcMethod& ChatMethod() { return kChat; }

const rpc::RpcMethod& TestMethod(rpc::RpcMethodType type) {
  switch (type) {
    case rpc::RMT_SIMPLE:
      return kEcho;
    case rpc::RMT_SERVER_STREAMING:
      return kWatch;
    case rpc::RMT_CLIENT_STREAMING:
      return kCollect;
    // Bidirectional streaming comes here, as would a value outside the three cases above.
    default:
      return kChat;
  }
}

std::string Bytes(const cbyte_array_view& bytes) {
  // Copying by length keeps zero bytes inside the payload.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string RequestBytes(uint64_t seq, const std::string& payload) {
  ostrim::kova::test::TestRequestMsg message;
  message.set_seq(seq);
  message.set_payload(payload);
  return message.SerializeAsString();
}

std::string ResponseBytes(uint64_t seq, const std::string& payload) {
  ostrim::kova::test::TestResponseMsg message;
  message.set_seq(seq);
  message.set_payload(payload);
  return message.SerializeAsString();
}

rpc::Status RecordingConsumer::Prepare(const rpc::BaseContext& context) {
  events.push_back("Prepare");
  // This is a borrowed pointer to the caller's context, valid only as long as that context lives.
  prepared = &context;
  return prepare_answer;
}

rpc::Status RecordingConsumer::Next(const cbyte_array_view& bytes) {
  // The event is recorded before the script runs, so a script that throws still leaves its "Next"
  // entry behind.
  events.push_back("Next:" + Bytes(bytes));
  if (on_next) on_next();
  return next_answer;
}

rpc::Status RecordingConsumer::RemoteStatus(const rpc::Status& status) {
  events.push_back("RemoteStatus:" + Code(status));
  return remote_answer;
}

rpc::Status RecordingConsumer::CallStatus(const rpc::Status& status) {
  events.push_back("CallStatus:" + Code(status));
  // The count goes up before the script runs, so the script already sees its own call counted: 1
  // at the first CallStatus. A second final status would show as 2.
  ++call_status_count;
  if (on_call_status) on_call_status(status);
  return call_status_answer;
}

// The counters span the whole process and are not reset here, so a test should compare them with
// values taken at its start.
std::atomic<int> CountingHandler::constructed{0};
std::atomic<int> CountingHandler::destroyed{0};

CountingHandler::CountingHandler(std::shared_ptr<HandlerLog> log) : log_(std::move(log)) { ++constructed; }
CountingHandler::~CountingHandler() { ++destroyed; }

// Logs the request and its context, reads the headers back as a service would, and runs the script
// last. A script can therefore rely on the log entries of its own Run.
rpc::Status CountingHandler::Run(const Parameters& parameters) {
  log_->events.push_back("Run:" + Bytes(parameters.request));
  log_->contexts.push_back(parameters.context);
  // What a generated handler gives the service: a CallContext over the call's context.
  rpc::CallContext call_context(parameters.context);
  std::vector<std::string> headers;
  for (const auto& header : call_context.server_context().headers()) headers.push_back(header.first + "=" + header.second);
  // Sorting makes the text independent of the container's order: headers b=2 and a=1 give
  // "a=1,b=2".
  std::sort(headers.begin(), headers.end());
  std::string joined;
  for (const auto& h : headers) joined += (joined.empty() ? "" : ",") + h;
  // A call without headers adds an empty string, which keeps this list in step with contexts, one
  // entry per Run.
  log_->call_context_headers.push_back(joined);
  if (on_run) on_run(parameters);
  return run_answer;
}

rpc::Status CountingHandler::Next(const cbyte_array_view& bytes) {
  log_->events.push_back("Next:" + Bytes(bytes));
  return rpc::Status(rpc::Status::SUCCESS);
}

rpc::Status CountingHandler::RemoteStatus(const rpc::Status& status) {
  log_->events.push_back("RemoteStatus:" + Code(status));
  return rpc::Status(rpc::Status::SUCCESS);
}

rpc::Status CountingHandler::CallStatus(const rpc::Status& status) {
  log_->events.push_back("CallStatus:" + Code(status));
  return rpc::Status(rpc::Status::SUCCESS);
}

std::atomic<int> TestServiceMethod::constructed{0};
std::atomic<int> TestServiceMethod::destroyed{0};

TestServiceMethod::TestServiceMethod(const rpc::RpcMethod& method)
    : rpc::RpcServiceMethod(method.name1, method.name2, method.name3, method.short_name, method.full_name, method.type,
                            rpc::SERVER) {
  ++constructed;
}

TestServiceMethod::~TestServiceMethod() { ++destroyed; }

// Three simple calls share one handler and leave handlers_made at 1; three streamed calls make it
// 3. A streamed handler passes to the caller, who must delete it, while the shared one stays owned
// by this method and must not be deleted outside.
rpc::MethodHandler* TestServiceMethod::handler() {
  const bool streamed = type == rpc::RMT_CLIENT_STREAMING || type == rpc::RMT_BIDI_STREAMING;
  if (!streamed && shared_) return shared_.get();
  // Handlers hold the log through a shared pointer, so a handler that outlives this method can
  // still write to it.
  auto* made = new CountingHandler(log);
  ++handlers_made;
  // The script is applied before the handler is handed out, so its first callback already follows
  // it. For a shared handler this happens once, and a later change of configure does not reach it.
  if (configure) configure(*made);
  if (streamed) return made;
  shared_.reset(made);
  return made;
}

PeerEnvelope::PeerEnvelope(uint64_t call_id) { message_.set_call_id(call_id); }

PeerEnvelope& PeerEnvelope::Payload(const std::string& bytes) {
  message_.set_payload(boost::intrusive_ptr<SharedBuffer>(
      new SharedBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  return *this;
}

PeerEnvelope& PeerEnvelope::WithStatus(int32_t code) {
  message_.mutable_rpc_control()->mutable_status()->set_code(static_cast<ostrim::kova::rpc::RpcStatusMsg::StatusCode>(code));
  return *this;
}

PeerEnvelope& PeerEnvelope::Cancel() {
  message_.set_cancel_call(true);
  return *this;
}

PeerEnvelope& PeerEnvelope::Header(const char* key, const char* value) {
  // An entry is added even when both arguments are null, which gives a header with neither field
  // set.
  ostrim::kova::rpc::HeaderMsg* entry = message_.mutable_header()->add_header();
  if (key) entry->set_key(key);
  if (value) entry->set_value(value);
  return *this;
}

PeerEnvelope& PeerEnvelope::Method(const std::string& name) {
  message_.set_method_name(name);
  return *this;
}

// The offset is an absolute value that replaces an earlier one; it is not added to it.
PeerEnvelope& PeerEnvelope::WindowUpdate(uint64_t offset) {
  message_.set_stream_byte_offset(offset);
  return *this;
}

// The round trip gives the receiver a message decoded from a frame instead of the builder's own
// object. If serialization yields no frame, the result is a default-constructed message. The
// builder stays usable for another Wire.
rpc::KovaRpcMessage PeerEnvelope::Wire() const {
  boost::intrusive_ptr<rpc::RpcFrame> frame = message_.Serialize(rpc::RpcFrame::FORMAT_VERSION2);
  rpc::KovaRpcMessage wire;
  if (frame) wire.Deserialize(frame);
  return wire;
}

SentEnvelope Describe(const rpc::KovaRpcMessage& message) {
  SentEnvelope d;
  d.call_id = message.call_id();
  d.method = message.method_name();
  d.has_payload = message.has_payload();
  d.payload = Bytes(message.get_payload());
  // Without this test a missing status could not be told from a real code; the field keeps its -2
  // when there is none.
  if (message.rpc_control().has_status()) d.status = message.rpc_control().status().code();
  d.cancel = message.cancel_call();
  d.headers = static_cast<size_t>(message.header().header_size());
  d.context = message.header().context();
  return d;
}

}  // namespace testing
}  // namespace kova
