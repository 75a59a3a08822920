/*
 * Adds an RPC publisher to the registry for each "rpc" entry in the configuration; without a
 * "metrics" or "publishers" section it does nothing.
 */
#include "runtime/registry_post_init_configure.h"

#include <boost/optional.hpp>

#include "runtime/rpc_publisher.h"
#include "runtime/rpc_publisher_options.h"

namespace kova {
namespace metrics {

void RegistryPostInitConfigure(MetricRegistry& registry, TimerFactory& timers, rpc::KovaRpcProvider& rpc,
                               const boost::property_tree::ptree& config) {
  boost::optional<const boost::property_tree::ptree&> metrics = config.get_child_optional("metrics");
  if (!metrics) return;
  boost::optional<const boost::property_tree::ptree&> publishers = metrics->get_child_optional("publishers");
  if (!publishers) return;
  for (const auto& child : *publishers) {
    // The other publisher kinds belong to the registry builder.
    if (child.first != "rpc") continue;
    // Options are parsed one entry at a time, so if one throws, the publishers of earlier entries
    // are already in the registry.
    RpcPublisherOptions options(child.second, registry.options().root_namespace);
    registry.add(new RpcPublisher(timers, rpc, options));
  }
}

}  // namespace metrics
}  // namespace kova
