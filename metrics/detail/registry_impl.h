// The state behind MetricRegistry handles, shared by all copies of one handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/ptr_container/ptr_vector.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "common/pointers.h"
#include "common/timer.h"
#include "metrics/counters.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "metrics/monitors.h"
#include "metrics/publisher.h"

namespace kova {
namespace metrics {

// Holds one registry's key tree with its monitors, publishers and timer, and the steps that
// update, collect and publish them. The static handler takes a weak_ptr, so holding its argument
// does not keep this state alive. Members are destroyed in reverse order: timer, publishers and
// monitors go before the metric handles, and the handles before the keys.
struct MetricRegistry::impl_s : public boost::enable_shared_from_this<MetricRegistry::impl_s> {
  enum State : int32_t { kCreated = 0, kRunning = 1, kShutDown = 2 };

  // No weak_ptr to this object can be had until a shared_ptr owns it, so work that needs one must
  // wait for init().
  impl_s();
  ~impl_s();

  bool init(TimerFactory& timers, const MetricRegistryOptions& options,
            owner<boost::ptr_vector<Publisher>&> publishers, const std::vector<std::string>& monitors);
  void add(owner<Publisher*> publisher);
  void Collect();
  void Publish();
  void Report();
  void UpdateMonitors();
  void Shutdown();
  static void ReportHandler(const boost::weak_ptr<impl_s>& self);

  MetricRegistryOptions options;
  boost::mutex mutex;
  boost::intrusive_ptr<MetricKey> root_key;
  boost::intrusive_ptr<MetricKey> main_key;
  // Metric has no default constructor, so these four stay null until there is a key to build them
  // on.
  std::unique_ptr<Metric<UnitCounterT<uint64_t>>> collect_keys;
  std::unique_ptr<Metric<LatencyCounterT<latency_aggregators>>> collect_time;
  std::unique_ptr<Metric<UnitCounterT<uint64_t>>> report_keys;
  std::unique_ptr<Metric<LatencyCounterT<latency_aggregators>>> report_time;
  std::vector<boost::shared_ptr<MetricMonitor>> monitors;
  boost::ptr_vector<Publisher> publishers;
  boost::shared_ptr<Timer> timer;
  int32_t state = kCreated;

 private:
  void CreateMonitors(const std::vector<std::string>& entries);
  void DropTimer();
};

}  // namespace metrics
}  // namespace kova
