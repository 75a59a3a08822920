// Test helper: one process's RPC stack, built by the RPC provider over a ProviderStack (user
// and internal AsioDispatchers on threads of their own, an AsioTimerFactory, the net provider,
// a metric registry). Servers come from NewServerBuilder; stubs from MakeStub, which opens a
// channel the way the stub factory's channel creator does (GetConnection, the flow-control
// check, NewClientChannel, Open) and constructs the stub once.
//   RpcTestStack stack;
//   std::unique_ptr<rpc::Server> server(stack.NewServerBuilder().AddListeningEndpoint(uri)
//                                           .RegisterService(&service, {}).BuildStarted());
//   auto stub = stack.MakeStub<EchoTest::Stub>(uri);   // boost::none on failure
// Threads: any thread but the stack's own two; the destructor shuts the provider and the net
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
#include "testing/rpc/provider_stack.h"

namespace kova {
namespace testing {

class RpcTestStack : public ProviderStack {
 public:
  // The parts' names carry the provider's process-wide id; `id` is kept for callers and unused.
  explicit RpcTestStack(unsigned id = 0);
  RpcTestStack(const RpcTestStack&) = delete;
  RpcTestStack& operator=(const RpcTestStack&) = delete;

  rpc::ServerBuilder NewServerBuilder() { return provider->NewServerBuilder(); }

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

  // The provider's parts (owned by it).
  rpc::RpcTransport* const transport;
  rpc::RpcServiceRegistry* const registry;
  rpc::ChannelFactory* const channel_factory;
};

}  // namespace testing
}  // namespace kova
