/*
 * Wires one RPC stack over two loops and takes it down from the RPC provider to the net provider
 * it was built on.
 */
#include "testing/runtime/manual_rpc_stack.h"

#include <boost/asio/post.hpp>

#include "testing/rpc/provider_stack.h"

namespace kova {
namespace testing {

ManualRpcStack::ManualRpcStack(const boost::property_tree::ptree& config)
    : internal(internal_loop.io()),
      net_timers(internal_loop.io()),
      user(user_loop.io()),
      net(net::make_NetProvider(internal, net_timers)),
      metric_registry(MakeMetricRegistry(net_timers)),
      provider(new rpc::AsioKovaRpcProvider(user, internal, manual, *metric_registry, net->transport(), config)) {}

// Each Drain lets work queued by the preceding step run while the objects destroyed or shut down
// later are still there.
ManualRpcStack::~ManualRpcStack() {
  provider->Shutdown();
  Drain();
  net->Shutdown();
  Drain();
  provider.reset();
  Drain();
  if (metric_registry) metric_registry->Shutdown();
  Drain();
}

void ManualRpcStack::Advance(std::chrono::nanoseconds by) {
  internal_loop.Run([this, by] { manual.Advance(by); });
}

}  // namespace testing
}  // namespace kova
