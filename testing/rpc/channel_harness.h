// Test helper: real channels on both ends of an RpcConnectionPair. Each side has its own user
// dispatcher thread, service registry, channel scheduler, UUID generator and RpcChannelFactory;
// the server side registers an EchoTestService (the four methods of the test protocol answered
// by echo handlers). Channel timers (the activation time-out) run on a ManualTimerFactory of the
// harness; the connections' own timers on the pair's. WaitingConsumer records what a client
// call delivers and lets the test thread wait for the final status.
//   ChannelHarness h(ChannelHarnessOptions(), dir.path());
//   ASSERT_TRUE(h.Start());
//   auto channel = h.OpenClient();
//   auto result = h.Unary(channel, 1, "hello");   // result->events(), result->final_code()
// Threads: the connections run on the pair's loop, the channels on the user threads; the
// accessors may be called from the test thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/dispatcher.h"
#include "rpc/call_api.h"
#include "rpc/rpc_call.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_channel_scheduler.h"
#include "rpc/rpc_service_registry.h"
#include "rpc/service.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/loop_thread.h"
#include "testing/rpc/rpc_connection_pair.h"

namespace kova {
namespace testing {

// The test protocol's service, answering every method by echo: Echo returns the request;
// Watch answers a request with seq N by N responses (seq 0 .. N-1) and ends; Collect answers
// the client's end with one response whose seq is the number of requests; Chat echoes every
// request and ends when the client ends.
class EchoTestService : public rpc::ServiceBase {
 public:
  EchoTestService();
  ~EchoTestService() override;
  const rpc::RpcServiceDescriptor* service() override { return &descriptor_; }
  // Calls whose handler ran, by method (Echo, Watch, Collect, Chat).
  int runs(rpc::RpcMethodType type) const;
  // Requests the streamed-request handlers (Collect, Chat) were given, over all calls.
  uint64_t streamed_requests() const { return streamed_requests_.load(); }

  class Method;

 private:
  std::atomic<uint64_t> streamed_requests_{0};
  std::vector<std::unique_ptr<Method>> methods_;
  rpc::RpcServiceDescriptor descriptor_;
};

// Records "Prepare", "Next:<seq>:<payload>", "RemoteStatus:<code>", "CallStatus:<code>".
class WaitingConsumer : public rpc::MessageConsumer {
 public:
  rpc::Status Prepare(const rpc::BaseContext& context) override;
  rpc::Status Next(const cbyte_array_view& bytes) override;
  rpc::Status RemoteStatus(const rpc::Status& status) override;
  rpc::Status CallStatus(const rpc::Status& status) override;

  bool WaitFinal(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitNext(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::vector<std::string> events() const;
  // -2 until CallStatus.
  int32_t final_code() const;
  int final_count() const;
  size_t next_count() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
  int32_t final_ = -2;
  int finals_ = 0;
  size_t nexts_ = 0;
};

// One side's channel stack.
struct ChannelSide {
  ChannelSide(unsigned id, kova::TimerFactory& timers);
  ~ChannelSide();
  LoopThread user_loop;
  kova::AsioDispatcher user;
  boost::shared_ptr<rpc::RpcServiceRegistry> registry;
  boost::shared_ptr<rpc::RpcChannelScheduler> scheduler;
  rpc::RpcChannelFactory::UuidGenerator uuids;
  boost::shared_ptr<rpc::RpcChannelFactory> factory;
};

struct ChannelHarnessOptions {
  RpcPairOptions pair;
  rpc::RpcServiceOptions service;  // the EchoTestService's registration
  bool register_service = true;
};

class ChannelHarness {
 public:
  static constexpr const char* kService = "ostrim.kova.test.EchoTest";

  ChannelHarness(const ChannelHarnessOptions& options, const std::string& dir);
  ~ChannelHarness();

  // Starts the pair and waits until both ends negotiated.
  bool Start();
  // Only the client end, towards the pair options' connect_uri; waits until it negotiated.
  bool StartClient();
  // The endpoint text client channels are made for.
  const std::string& endpoint() const { return endpoint_; }
  // Makes a client channel for the service and opens it; null (with *error set when given) when
  // the open callback did not report success within the wait.
  boost::shared_ptr<rpc::RpcChannel> OpenClient(const rpc::RpcChannelOptions& options = rpc::RpcChannelOptions(),
                                                boost::system::error_code* error = nullptr,
                                                const std::string& service = kService);
  // Starts a call of `method` on the channel with `consumer` (from the client user thread).
  boost::intrusive_ptr<rpc::RpcCall> StartCall(const boost::shared_ptr<rpc::RpcChannel>& channel,
                                               const rpc::RpcMethod& method,
                                               const boost::shared_ptr<WaitingConsumer>& consumer);
  // One Echo call: starts it, sends the request and waits for the final status.
  boost::shared_ptr<WaitingConsumer> Unary(const boost::shared_ptr<rpc::RpcChannel>& channel, uint64_t seq,
                                           const std::string& payload);
  // Waits until every operation posted to both user threads before the call has run.
  void DrainUsers();

  ManualTimerFactory channel_timers;
  ChannelSide client_side;
  ChannelSide server_side;
  EchoTestService service;
  std::unique_ptr<RpcConnectionPair> pair;

 private:
  bool registered_ = false;
  std::string endpoint_;
};

}  // namespace testing
}  // namespace kova
