// Test helper: one process's RPC stack built only from AsioKovaRpcProvider over real
// dispatchers: a user and an internal AsioDispatcher on threads of their own, an
// AsioTimerFactory on the internal loop, a net provider from make_NetProvider, a metric
// registry, and the provider over them with the given configuration.
//   ProviderStack server, client;
//   std::unique_ptr<rpc::Server> s(server.provider->NewServerBuilder()...BuildStarted());
//   client.provider->stub_factory().CreateStub<Stub>(...);
// Threads: any thread but the stack's own two; the destructor shuts the provider and the net
// provider down, drains both loops and joins them.
#pragma once

#include <memory>

#include <boost/property_tree/ptree.hpp>

#include "common/dispatcher.h"
#include "common/timer.h"
#include "metrics/metric_registry.h"
#include "net/net_provider.h"
#include "rpc/asio_kova_rpc_provider.h"
#include "testing/loop_thread.h"

namespace kova {
namespace testing {

class ProviderStack {
 public:
  explicit ProviderStack(const boost::property_tree::ptree& config = boost::property_tree::ptree());
  ~ProviderStack();
  ProviderStack(const ProviderStack&) = delete;
  ProviderStack& operator=(const ProviderStack&) = delete;

  void DrainUser() { user_loop.Drain(); }
  void DrainInternal() { internal_loop.Drain(); }

  LoopThread internal_loop;
  AsioDispatcher internal;
  AsioTimerFactory timers;
  LoopThread user_loop;
  AsioDispatcher user;
  std::shared_ptr<net::NetProvider> net;
  std::unique_ptr<metrics::MetricRegistry> metric_registry;
  std::unique_ptr<rpc::AsioKovaRpcProvider> provider;
};

// A metric registry over `timers` with default options (the caller shuts it down).
std::unique_ptr<metrics::MetricRegistry> MakeMetricRegistry(TimerFactory& timers);

}  // namespace testing
}  // namespace kova
