// kova::rpc::AsioKovaRpcProvider: assembles the RPC stack of one process over the daemon's
// dispatchers, timers, metric registry and net transport: the stream id generator, the RPC
// metrics, the endpoint and service resolvers, the channel scheduler, the service registry,
// the channel factory, the RPC transport and the stub factory, in that order. Each provider
// takes the next process-wide ID (from 0), shown in the names of its parts.
// Configuration (the daemon's whole tree): "metrics.rpc.enable_per_endpoint" (bool, false; read
// only when "metrics" has a child "rpc") and "rpc.forwarding.insert_src_cert_thumbprint" (bool,
// false; absent or not a bool: false). Flow control is disabled for the whole process when
// "/etc/ostrim/kova/disable_flow_control" exists, and also when looking for it fails.
// Failures: the constructor throws what a part throws, after releasing the parts built so far.
// Threads: construct and destroy on one thread; accessors and Shutdown from any thread. All
// references must outlive the provider; call Shutdown before destroying it.
// rpc_connection_watcher_ is set by embedding processes only; the provider never touches it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include "common/dispatcher.h"
#include "common/timer.h"
#include "metrics/metric_registry.h"
#include "net/net_transport.h"
#include "rpc/kova_rpc_connection_watcher.h"
#include "rpc/kova_rpc_provider.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_channel_scheduler.h"
#include "rpc/rpc_endpoint_resolver.h"
#include "rpc/rpc_service_resolver.h"
#include "rpc/rpc_transport.h"

namespace kova {
namespace rpc {

class AsioKovaRpcProvider : public KovaRpcProvider {
 public:
  // The next provider's id.
  static std::atomic<uint32_t> ID;
  // Not owned; null by default.
  static KovaRpcConnectionWatcher* rpc_connection_watcher_;
  // Where the flow-control switch is looked for.
  static const char* const kFlowControlFlagFile;

  AsioKovaRpcProvider(kova::Dispatcher& user_dispatcher, kova::AsioDispatcher& internal_dispatcher,
                      kova::TimerFactory& timers, metrics::MetricRegistry& metrics, net::NetTransport& net_transport,
                      const boost::property_tree::ptree& config);
  // Releases the parts; does not shut the transport down (Shutdown does).
  ~AsioKovaRpcProvider() override;
  AsioKovaRpcProvider(const AsioKovaRpcProvider&) = delete;
  AsioKovaRpcProvider& operator=(const AsioKovaRpcProvider&) = delete;

  ServerBuilder NewServerBuilder() override;
  RpcServiceRegistry& registry() override { return *registry_; }
  ChannelFactory& channel_factory() override { return *channel_factory_; }
  StubFactory& stub_factory() override { return *stub_factory_; }
  Transport& transport() override { return *transport_; }
  ConnectionKeeperBuilder NewConnectionKeeperBuilder(const kova::net::Endpoint& endpoint) override;
  RpcMetrics& rpc_metrics() override { return *rpc_metrics_; }

  // Marks the provider shut down and shuts the transport down (it acts only the first time).
  void Shutdown();
  bool IsShutdown() const { return shut_down_.load(); }
  // For an owner tearing down after Shutdown, once the user dispatcher is stopped for good and
  // the internal work has drained: the channel work still queued for the user dispatcher is
  // released without running (no user callback runs), and later work likewise.
  void DropQueuedChannelWork();
  bool IsFlowControlGloballyDisabled() const { return flow_control_disabled_; }
  // What the configuration gave.
  const RpcMetrics::Options& metrics_options() const { return metrics_options_; }
  const RpcTransportOptions& transport_options() const { return transport_options_; }
  // The concrete transport (for gateways: EnableForwarding, introspection).
  RpcTransport& rpc_transport() { return *transport_; }
  kova::Dispatcher& user_dispatcher() { return user_dispatcher_; }
  kova::AsioDispatcher& internal_dispatcher() { return internal_dispatcher_; }
  kova::TimerFactory& timers() { return timers_; }

 private:
  kova::Dispatcher& user_dispatcher_;
  kova::AsioDispatcher& internal_dispatcher_;
  kova::TimerFactory& timers_;
  metrics::MetricRegistry& metrics_;
  net::NetTransport& net_transport_;
  std::atomic<bool> shut_down_{false};
  boost::shared_ptr<RpcMetrics> rpc_metrics_;
  // Shared with the transport, which a queued shutdown may keep past the provider.
  std::shared_ptr<RpcEndpointResolver> endpoint_resolver_;
  std::shared_ptr<RpcServiceResolver> service_resolver_;
  std::shared_ptr<RpcChannelFactory::UuidGenerator> uuids_;
  boost::shared_ptr<RpcServiceRegistry> registry_;
  boost::shared_ptr<RpcChannelScheduler> scheduler_;
  boost::shared_ptr<RpcChannelFactory> channel_factory_;
  boost::shared_ptr<RpcTransport> transport_;
  boost::shared_ptr<StubFactory> stub_factory_;
  bool flow_control_disabled_ = false;
  RpcMetrics::Options metrics_options_;
  RpcTransportOptions transport_options_;
};

}  // namespace rpc
}  // namespace kova
