// Test and benchmark helper: a metric registry that reports only when told to (its reporting
// timer waits a week), for walks driven by MetricRegistry::Report() from the caller's thread.
#pragma once

#include <memory>
#include <string>

#include "common/timer.h"
#include "metrics/metric_registry.h"

namespace kova {
namespace testing {

inline std::unique_ptr<metrics::MetricRegistry> QuietRegistry(TimerFactory& timers,
                                                               const std::string& root_namespace = "/kova") {
  metrics::MetricRegistryOptions options;
  options.root_namespace = root_namespace;
  options.report_interval_sec = 7 * 24 * 3600;
  options.use_aligned_timers = false;
  metrics::MetricRegistryBuilder builder(timers);
  builder.set_options(options);
  return std::unique_ptr<metrics::MetricRegistry>(builder.build());
}

}  // namespace testing
}  // namespace kova
