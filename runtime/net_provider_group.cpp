/*
 * Starts one I/O thread, builds a metric registry and a net provider on it, and shuts both down
 * before that thread is stopped.
 */
#include "runtime/net_provider_group.h"

#include <boost/optional.hpp>

namespace kova {

NetProviderGroup::NetProviderGroup(kova::AsioDispatcher& user_dispatcher, const boost::property_tree::ptree& config)
    : dispatcher_(), timers_(dispatcher_.io_service()), user_dispatcher_(user_dispatcher) {
  dispatcher_.RunAsync(1);
  try {
    kova::metrics::MetricRegistryBuilder builder(timers_);
    builder.set_io_service(dispatcher_.io_service());
    if (boost::optional<const boost::property_tree::ptree&> tree = config.get_child_optional("metrics")) {
      builder.from_config(*tree);
    }
    metrics_ = builder;
    net_ = kova::net::make_NetProvider(dispatcher_, timers_);
  } catch (...) {
    // The destructor does not run when the constructor throws, so the running thread has to be
    // stopped here before dispatcher_ is destroyed.
    metrics_.Shutdown();
    dispatcher_.StopAndWait(false);
    throw;
  }
}

NetProviderGroup::~NetProviderGroup() {
  metrics_.Shutdown();
  net_->Shutdown();
  dispatcher_.StopAndWait(false);
  net_.reset();
}

}  // namespace kova
