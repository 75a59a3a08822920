// kova::metrics::RegistryPostInitConfigure: the last step of building a daemon's runtime, where
// the metric registry gains the publishers that ship its reports over RPC. The runtime provider
// calls it with its registry, its internal timer factory, its RPC provider and the daemon's
// whole configuration tree: one RpcPublisher (rpc_publisher.h) per "rpc" entry under "metrics" /
// "publishers", in document order, owned by the registry. Exceptions of the options reach the
// caller.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include "common/timer.h"
#include "metrics/metric_registry.h"
#include "rpc/kova_rpc_provider.h"

namespace kova {
namespace metrics {

void RegistryPostInitConfigure(MetricRegistry& registry, TimerFactory& timers, rpc::KovaRpcProvider& rpc,
                               const boost::property_tree::ptree& config);

}  // namespace metrics
}  // namespace kova
