// kova::NetProviderGroup: the I/O half of one RPC stack of a multi-dispatcher provider: an I/O
// dispatcher with one thread from construction, its timers, a metric registry and a net
// provider of its own, serving one user event dispatcher. Destruction shuts the registry and
// the net provider down and stops the I/O dispatcher before anything is released.
#pragma once

#include <memory>

#include <boost/property_tree/ptree.hpp>

#include "common/dispatcher.h"
#include "common/timer.h"
#include "metrics/metric_registry.h"
#include "net/net_provider.h"

namespace kova {

class NetProviderGroup {
 public:
  // "metrics" of `config` builds the registry when present. Throws what building a part throws,
  // after stopping the I/O thread.
  NetProviderGroup(kova::AsioDispatcher& user_dispatcher, const boost::property_tree::ptree& config);
  ~NetProviderGroup();
  NetProviderGroup(const NetProviderGroup&) = delete;
  NetProviderGroup& operator=(const NetProviderGroup&) = delete;

  kova::AsioDispatcher& dispatcher() { return dispatcher_; }
  kova::AsioTimerFactory& timers() { return timers_; }
  kova::AsioDispatcher& user_dispatcher() { return user_dispatcher_; }
  kova::metrics::MetricRegistry& metrics() { return metrics_; }
  kova::net::NetProvider& net() { return *net_; }

 private:
  kova::AsioDispatcher dispatcher_;
  kova::AsioTimerFactory timers_;
  kova::AsioDispatcher& user_dispatcher_;
  kova::metrics::MetricRegistry metrics_;
  std::shared_ptr<kova::net::NetProvider> net_;
};

}  // namespace kova
