/*
 * Wires an RPC provider over two event loops and takes it apart in stages.
 */
#include "testing/rpc/provider_stack.h"

namespace kova {
namespace testing {

std::unique_ptr<metrics::MetricRegistry> MakeMetricRegistry(TimerFactory& timers) {
  metrics::MetricRegistryBuilder builder(timers);
  return std::unique_ptr<metrics::MetricRegistry>(builder.build());
}

ProviderStack::ProviderStack(const boost::property_tree::ptree& config)
    : internal(internal_loop.io()),
      timers(internal_loop.io()),
      user(user_loop.io()),
      net(net::make_NetProvider(internal, timers)),
      metric_registry(MakeMetricRegistry(timers)),
      provider(new rpc::AsioKovaRpcProvider(user, internal, timers, *metric_registry, net->transport(), config)) {}

// Both loops are drained after each stage, so callbacks it posted run while the objects they use
// still exist. The provider is shut down before the net provider and the metric registry because
// it was built on them.
ProviderStack::~ProviderStack() {
  provider->Shutdown();
  internal_loop.Drain();
  user_loop.Drain();
  net->Shutdown();
  internal_loop.Drain();
  user_loop.Drain();
  provider.reset();
  internal_loop.Drain();
  user_loop.Drain();
  if (metric_registry) metric_registry->Shutdown();
  internal_loop.Drain();
  user_loop.Drain();
}

}  // namespace testing
}  // namespace kova
