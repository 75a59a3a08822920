// Test helpers for calls over the test protocol (package ostrim.kova.test, service EchoTest):
// the method records the generator would emit, a consumer that records what a call delivers,
// a counting method handler and service methods that obey the handler ownership rule (one
// shared handler for one-request methods, a new one per call for streamed requests), and a
// builder of peer envelopes that pass through the real Serialize/Deserialize.
// Threads: the doubles are used on the dispatcher thread that runs the calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "rpc/call_api.h"
#include "rpc/kova_rpc_message.h"
#include "rpc/rpc_method.h"
#include "rpc/service.h"
#include "test/kova_test.pb.h"

namespace kova {
namespace testing {

// Echo (simple), Watch (server streaming), Collect (client streaming), Chat (bidirectional).
const rpc::RpcMethod& EchoMethod();
const rpc::RpcMethod& WatchMethod();
const rpc::RpcMethod& CollectMethod();
const rpc::RpcMethod& ChatMethod();
// The method of that type.
const rpc::RpcMethod& TestMethod(rpc::RpcMethodType type);

std::string Bytes(const cbyte_array_view& bytes);
std::string RequestBytes(uint64_t seq, const std::string& payload);
std::string ResponseBytes(uint64_t seq, const std::string& payload);

// Records "Prepare", "Next:<bytes>", "RemoteStatus:<code>", "CallStatus:<code>" in order.
// Each answer may be set; default code 0. When Next's script is set it may throw.
class RecordingConsumer : public rpc::MessageConsumer {
 public:
  rpc::Status Prepare(const rpc::BaseContext& context) override;
  rpc::Status Next(const cbyte_array_view& bytes) override;
  rpc::Status RemoteStatus(const rpc::Status& status) override;
  rpc::Status CallStatus(const rpc::Status& status) override;

  std::vector<std::string> events;
  rpc::Status prepare_answer{rpc::Status::SUCCESS};
  rpc::Status next_answer{rpc::Status::SUCCESS};
  rpc::Status remote_answer{rpc::Status::SUCCESS};
  rpc::Status call_status_answer{rpc::Status::SUCCESS};
  std::function<void()> on_next;  // runs inside Next (may throw)
  std::function<void(const rpc::Status&)> on_call_status;
  const rpc::BaseContext* prepared = nullptr;
  int call_status_count = 0;
};

// What one handler saw.
struct HandlerLog {
  std::vector<std::string> events;  // "Run:<request bytes>", "Next:<bytes>", "RemoteStatus:<code>", "CallStatus:<code>"
  std::vector<rpc::ServerContext> contexts;  // the Parameters' context of each Run
  std::vector<std::string> call_context_headers;  // "a=1" of each Run's CallContext read, sorted
};

// Counts constructions and destructions; answers with the scripted statuses.
class CountingHandler : public rpc::MethodHandler {
 public:
  explicit CountingHandler(std::shared_ptr<HandlerLog> log);
  ~CountingHandler() override;
  rpc::Status Run(const Parameters& parameters) override;
  rpc::Status Next(const cbyte_array_view& bytes) override;
  rpc::Status RemoteStatus(const rpc::Status& status) override;
  rpc::Status CallStatus(const rpc::Status& status) override;

  static std::atomic<int> constructed;
  static std::atomic<int> destroyed;

  rpc::Status run_answer{rpc::Status::SUCCESS};
  // When set, Run runs it with the call (a service answering through the call).
  std::function<void(const Parameters&)> on_run;

 private:
  std::shared_ptr<HandlerLog> log_;
};

// A service method of the test protocol that obeys the handler ownership rule.
class TestServiceMethod : public rpc::RpcServiceMethod {
 public:
  explicit TestServiceMethod(const rpc::RpcMethod& method);
  ~TestServiceMethod() override;
  rpc::MethodHandler* handler() override;

  static std::atomic<int> constructed;
  static std::atomic<int> destroyed;

  std::shared_ptr<HandlerLog> log = std::make_shared<HandlerLog>();
  // Applied to every handler made (answers and scripts).
  std::function<void(CountingHandler&)> configure;
  int handlers_made = 0;

 private:
  std::unique_ptr<CountingHandler> shared_;
};

// Builds one peer envelope; Wire() passes it through Serialize/Deserialize.
class PeerEnvelope {
 public:
  explicit PeerEnvelope(uint64_t call_id);
  PeerEnvelope& Payload(const std::string& bytes);
  PeerEnvelope& WithStatus(int32_t code);
  PeerEnvelope& Cancel();
  PeerEnvelope& Header(const char* key, const char* value);  // null leaves the field out
  PeerEnvelope& Method(const std::string& name);
  PeerEnvelope& WindowUpdate(uint64_t offset);
  PeerEnvelope& Nothing() { return *this; }
  rpc::KovaRpcMessage Wire() const;

 private:
  rpc::KovaRpcMessage message_;
};

// One sent envelope in a comparable form.
struct SentEnvelope {
  uint64_t call_id = 0;
  std::string method;  // empty when absent
  bool has_payload = false;
  std::string payload;
  int32_t status = -2;  // -2: no status
  bool cancel = false;
  size_t headers = 0;
  std::string context;
};
SentEnvelope Describe(const rpc::KovaRpcMessage& message);

}  // namespace testing
}  // namespace kova
