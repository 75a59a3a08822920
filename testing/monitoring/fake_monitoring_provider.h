// Test and benchmark helper: a local monitoring provider service on its own RPC stack (only an
// AsioKovaRpcProvider and a server builder), listening on an endpoint (tcp://127.0.0.1:4999 in
// a private network namespace) and announcing the SmartNIC host's endpoint id, so a stub at
// "kova://aaaaaaaa-0000-0000-0000-0000a9fe0001" reaches it through the connection. It records
// every call with its context name, answers GetHostData as scripted (or not at all), keeps each
// Subscribe stream open so the test can push requests, and answers the other methods with true.
//   FakeMonitoringProvider fake;  // listening
//   fake.WaitForCalls("Subscribe", 1, std::chrono::seconds(10));
//   fake.Push(request);           // on every open Subscribe stream
// Threads: any thread; the service runs on the stack's user thread; records are read under a lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/optional.hpp>

#include "ostrim/kova/monitoring.kova.pb.h"
#include "ostrim/kova/monitoring.pb.h"
#include "rpc/server.h"
#include "testing/rpc/provider_stack.h"

namespace kova {
namespace testing {

class FakeMonitoringProvider {
 public:
  static const char* const kEndpoint;       // "tcp://127.0.0.1:4999"
  static const char* const kHostEndpointId;  // "aaaaaaaa-0000-0000-0000-0000a9fe0001"

  // One call: its method name, the context name it carried and its serialized request.
  struct Call {
    std::string method;
    std::string context;
    std::string request;
  };

  explicit FakeMonitoringProvider(const std::string& endpoint = kEndpoint);
  ~FakeMonitoringProvider();

  // The GetHostData answer; none: the call is never answered.
  void SetHostDataAnswer(const boost::optional<ostrim::kova::monitoring::MonitoringHostDataResponseMsg>& answer);
  // Writes the request on every open Subscribe stream; how many streams got it.
  size_t Push(const ostrim::kova::monitoring::MonitoringSubClientRequestMsg& request);
  // Ends every open Subscribe stream with success.
  void EndStreams();

  std::vector<Call> Calls(const std::string& method = std::string()) const;
  size_t Count(const std::string& method) const;
  // The fake's RPC stack (benchmarks register a peer service on it).
  ProviderStack& stack() { return *stack_; }
  // Waits until at least `count` calls of `method` were recorded.
  bool WaitForCalls(const std::string& method, size_t count, std::chrono::milliseconds timeout) const;

 private:
  class Service;

  void Record(const std::string& method, const std::string& context, const google::protobuf::Message& request);
  void RecordLocked(const std::string& method, const std::string& context, const google::protobuf::Message& request);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;
  std::map<std::string, size_t> counts_;
  boost::optional<ostrim::kova::monitoring::MonitoringHostDataResponseMsg> host_data_;
  std::vector<boost::intrusive_ptr<kova::rpc::CallHandle<ostrim::kova::monitoring::MonitoringSubClientRequestMsg>>>
      streams_;
  std::vector<boost::intrusive_ptr<kova::rpc::CallHandle<ostrim::kova::monitoring::MonitoringHostDataResponseMsg>>>
      unanswered_;
  std::unique_ptr<ProviderStack> stack_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<kova::rpc::Server> server_;
};

// The SmartNIC uuid and node id the fake answers with by default.
extern const char* const kFakeSnUuid;
extern const char* const kFakeNodeId;
ostrim::kova::monitoring::MonitoringHostDataResponseMsg HostDataAnswer(const std::string& snUuid,
                                                                      const std::string& nodeId);
// The message of a uuid text (the halves of kova::UUID::integers).
ostrim::kova::UuidMsg UuidMessage(const std::string& text);

}  // namespace testing
}  // namespace kova
