/*
 * Builds the statistics objects of RPC connections over a metric registry. The totals are made
 * once and handed to every ConnectionMetrics that Get creates, so all connections add to the same
 * totals.
 */
#include "rpc/rpc_metrics.h"

#include <boost/make_shared.hpp>

#include "rpc/log.h"

namespace kova {
namespace rpc {

// The key must stay declared before the totals, because members initialize in declaration order
// and the totals are built from *key.
RpcConnectionMetrics::RpcConnectionMetrics(metrics::MetricRegistry& registry, const Options& options)
    : options(options),
      key(registry.key("/kova/rpc/connection")),
      total(boost::make_shared<ConnectionTotalMetrics>(*key)) {}

boost::shared_ptr<ConnectionMetrics> RpcConnectionMetrics::Get(const net::Endpoint& endpoint) {
  boost::shared_ptr<ConnectionEndpointMetrics> per_endpoint;
  // With the option off the pointer stays null and is passed on as such.
  if (options.enable_per_endpoint) per_endpoint = boost::make_shared<ConnectionEndpointMetrics>(*key, endpoint);
  return boost::make_shared<ConnectionMetrics>(*key, total, per_endpoint);
}

RpcMetrics::RpcMetrics(metrics::MetricRegistry& registry, const Options& options)
    : options(options),
      registry(registry),
      connection_metrics(registry, RpcConnectionMetrics::Options{options.enable_per_endpoint}) {
  KOVA_RPC_LOG(log_level::kTrace).put("RpcMetrics: created");
}

RpcMetrics::~RpcMetrics() { KOVA_RPC_LOG(log_level::kTrace).put("RpcMetrics: destroying"); }

}  // namespace rpc
}  // namespace kova
