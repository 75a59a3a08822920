// The RPC connection statistics of a process: one RpcMetrics per RPC provider over the metric
// registry, from which every connection takes its ConnectionMetrics once, at construction.
// Everything lives under the absolute key "/kova/rpc/connection" (the root namespace does not
// move it); per-endpoint statistics exist only with enable_per_endpoint.
// Threads: Get may be called from any thread. Failures: the constructors and Get throw
// std::runtime_error (logged with MXLIB200) when a key there holds a value of another class.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "metrics/metric_key.h"
#include "metrics/metric_registry.h"
#include "net/endpoint.h"
#include "rpc/connection_metrics.h"

namespace kova {
namespace rpc {

class RpcConnectionMetrics {
 public:
  struct Options {
    bool enable_per_endpoint = false;  // add statistics tagged ep=<uri>
  };

  RpcConnectionMetrics(metrics::MetricRegistry& registry, const Options& options);

  // A new ConnectionMetrics for a connection to `endpoint` over the shared totals (and a new
  // endpoint statistics object with enable_per_endpoint; connections to one endpoint still
  // reach the same counters).
  boost::shared_ptr<ConnectionMetrics> Get(const net::Endpoint& endpoint);

  const Options options;
  const boost::intrusive_ptr<metrics::MetricKey> key;  // "/kova/rpc/connection"
  const boost::shared_ptr<ConnectionTotalMetrics> total;
};

class RpcMetrics {
 public:
  struct Options {
    bool enable_per_endpoint = false;
  };

  // Logs "RpcMetrics: created" at trace level.
  RpcMetrics(metrics::MetricRegistry& registry, const Options& options);
  // Logs "RpcMetrics: destroying" at trace level.
  ~RpcMetrics();
  RpcMetrics(const RpcMetrics&) = delete;
  RpcMetrics& operator=(const RpcMetrics&) = delete;

  const Options options;
  metrics::MetricRegistry& registry;
  RpcConnectionMetrics connection_metrics;
};

}  // namespace rpc
}  // namespace kova
