#include "runtime/registry_post_init_configure.h"

namespace kova {
namespace metrics {

void RegistryPostInitConfigure(MetricRegistry&, TimerFactory&, rpc::KovaRpcProvider&,
                               const boost::property_tree::ptree&) {}

}  // namespace metrics
}  // namespace kova
