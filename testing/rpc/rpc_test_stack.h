// Test helper: one process's RPC stack, built the way the RPC provider builds it: a user
// AsioDispatcher and an internal one (with its AsioTimerFactory), each on a thread of its own,
// the net provider over the internal one, a metric registry, then the UUID generator, RPC
// metrics, the endpoint and service resolvers, the channel scheduler, the service registry, the
// channel factory and the RpcTransport over the net provider's transport. Servers come from
// NewServerBuilder; stubs from MakeStub, which opens a channel the way the stub factory's
// channel creator does (GetConnection, the flow-control check, NewClientChannel, Open) and
// constructs the stub once.
//   RpcTestStack stack;
//   std::unique_ptr<rpc::Server> server(stack.NewServerBuilder().AddListeningEndpoint(uri)
//                                           .RegisterService(&service, {}).BuildStarted());
//   auto stub = stack.MakeStub<EchoTest::Stub>(uri);   // boost::none on failure
// Threads: any thread but the stack's own two; the destructor shuts the transport and the net
// provider down and joins both threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/dispatcher.h"
#include "common/timer.h"
#include "metrics/metric_registry.h"
#include "net/net_provider.h"
#include "rpc/context.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_channel_options.h"
#include "rpc/rpc_channel_scheduler.h"
#include "rpc/rpc_endpoint_resolver.h"
#include "rpc/rpc_metrics.h"
#include "rpc/rpc_service_registry.h"
#include "rpc/rpc_service_resolver.h"
#include "rpc/rpc_transport.h"
#include "rpc/server_builder.h"
#include "testing/loop_thread.h"

namespace kova {
namespace testing {

class RpcTestStack {
 public:
  explicit RpcTestStack(unsigned id = 0);
  ~RpcTestStack();
  RpcTestStack(const RpcTestStack&) = delete;
  RpcTestStack& operator=(const RpcTestStack&) = delete;

  rpc::ServerBuilder NewServerBuilder() { return rpc::ServerBuilder(*transport, *registry); }

  // An open client channel for `service` at `endpoint`, or null with *error set (when given):
  // the connection's error, EOPNOTSUPP for a window the connection refuses, the open's error,
  // or ETIMEDOUT past `timeout`.
  boost::shared_ptr<rpc::RpcChannel> OpenChannel(const std::string& endpoint, const std::string& service,
                                                 const rpc::RpcChannelOptions& options = rpc::RpcChannelOptions(),
                                                 boost::system::error_code* error = nullptr,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

  template <class Stub>
  boost::optional<Stub> MakeStub(const std::string& endpoint,
                                 const rpc::RpcChannelOptions& options = rpc::RpcChannelOptions(),
                                 boost::system::error_code* error = nullptr,
                                 const rpc::ClientContext& context = rpc::ClientContext()) {
    boost::shared_ptr<rpc::RpcChannel> channel = OpenChannel(endpoint, Stub::service_full_name(), options, error);
    if (!channel) return boost::none;
    return Stub("test-stack", endpoint, context, channel);
  }

  // Waits until everything posted to the user / internal thread before the call has run.
  void DrainUser() { user_loop.Drain(); }
  void DrainInternal() { internal_loop.Drain(); }

  LoopThread internal_loop;
  AsioDispatcher internal;
  AsioTimerFactory timers;
  LoopThread user_loop;
  AsioDispatcher user;
  std::shared_ptr<net::NetProvider> net;
  std::unique_ptr<metrics::MetricRegistry> metric_registry;
  rpc::RpcChannelFactory::UuidGenerator uuids;
  boost::shared_ptr<rpc::RpcMetrics> rpc_metrics;
  rpc::RpcEndpointResolver endpoint_resolver;
  rpc::RpcServiceResolver service_resolver;
  boost::shared_ptr<rpc::RpcChannelScheduler> scheduler;
  boost::shared_ptr<rpc::RpcServiceRegistry> registry;
  boost::shared_ptr<rpc::RpcChannelFactory> channel_factory;
  boost::shared_ptr<rpc::RpcTransport> transport;
};

}  // namespace testing
}  // namespace kova
