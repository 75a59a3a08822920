// kova::metrics::MetricsCollector: the receiving end of metrics shipping. Built over a daemon's
// runtime provider, it serves the collector service "ostrim.kova.metrics.MetricsCollector" on
// one endpoint ("endpoint", default METRICS_COLLECTOR_ENDPOINT; empty: no server) and hands every
// report with a root and tags to the exporters named under "exporters", in creation order.
//   kova::metrics::MetricsCollector collector(provider, config);
// Failure: nothing throws but allocation; exporter entries that are unsupported, invalid or
// throw are skipped with a warning, a listen that fails is the network layer's to report.
// Threads: build and destroy it on a thread other than the user dispatcher's, while the
// provider lives; reports reach the exporters on the user dispatcher. One collector per
// process serves (the service registry refuses a second).
#pragma once

#include <memory>

#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include "rpc/kova_rpc_provider.h"
#include "rpc/server.h"
#include "runtime/asio_kova_provider.h"

namespace kova {
namespace metrics {

class MetricsCollector {
 public:
  class impl;

  MetricsCollector(AsioKovaProvider& provider, const boost::property_tree::ptree& config);
  // Withdraws the service first, so no new call reaches it; then stops listening and releases
  // the exporters. Calls still open end with UNAVAILABLE at their next report; the service
  // object itself goes with the last of them.
  ~MetricsCollector();
  MetricsCollector(const MetricsCollector&) = delete;
  MetricsCollector& operator=(const MetricsCollector&) = delete;

 private:
  boost::shared_ptr<impl> impl_;
  std::unique_ptr<rpc::Server> server_;
  rpc::KovaRpcProvider* provider_rpc_ = nullptr;  // where the service was registered
};

}  // namespace metrics
}  // namespace kova
