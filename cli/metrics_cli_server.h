// kova::cli::MetricsCliServer: serves MetricsCliService on a daemon's RPC stack. GetMetrics
// answers the live text value of every key at and below the requested path, depth first
// (children in the registry's table order). The service has no endpoint of its own: StartAsync
// enters it in the provider's service registry, reached through whatever the daemon listens on.
// Anyone who reaches that registry may read every metric: expose it only on UNIX or
// authenticated endpoints.
//   kova::cli::MetricsCliServer cli(provider);
//   cli.StartAsync();
// A second StartAsync builds a new server and destroys the old one; the registry refuses the
// same service name again (its RPC500 line) and keeps this object's first registration.
// Threads: construct, StartAsync and destroy on one thread; GetMetrics runs on the RPC stack's
// dispatcher. The provider and its registry must outlive the object.
#pragma once

#include <memory>

#include "metrics/metric_registry.h"
#include "ostrim/kova/cli.kova.pb.h"
#include "ostrim/kova/cli.pb.h"
#include "rpc/kova_rpc_provider.h"
#include "rpc/server.h"
#include "runtime/asio_kova_provider.h"

namespace kova {
namespace cli {

class MetricsCliServer : public ostrim::kova::cli::MetricsCliService::Service {
 public:
  using Request = ostrim::kova::cli::MetricRequestMsg;
  using Response = ostrim::kova::cli::MetricResponseMsg;
  using Handle = boost::intrusive_ptr<rpc::CallHandle<Response>>;

  // Stores the provider's RPC provider and metric registry; starts nothing.
  explicit MetricsCliServer(AsioKovaProvider& provider);
  // The same over an RPC provider and a metric registry of the caller's.
  MetricsCliServer(rpc::KovaRpcProvider& rpc, metrics::MetricRegistry& registry);
  // Leaves the service registry first (it holds bare pointers into this object), then destroys
  // the server.
  ~MetricsCliServer() override;
  MetricsCliServer(const MetricsCliServer&) = delete;
  MetricsCliServer& operator=(const MetricsCliServer&) = delete;

  void StartAsync();

  void GetMetrics(rpc::CallContext* context, const Request& request, const Handle& handle) override;

 private:
  rpc::KovaRpcProvider& rpc_;
  metrics::MetricRegistry& registry_;
  std::unique_ptr<rpc::Server> server_;
};

}  // namespace cli
}  // namespace kova
