// kova::metrics::MetricsExporter: what the metrics collector (metrics_collector.h) hands every
// report to, and MetricsExporterStats, the counters every exporter keeps of its reports. A base
// (file, network) implements Process and its queueing; a concrete exporter only serializes.
// Failure: MetricsExporterStats throws std::runtime_error (logged MXLIB200) when a key already
// holds a value of another counter type; the handles made so far are released.
// Threads: Process runs on the collector's thread (the user dispatcher); the counters are safe
// from any thread.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "common/buffer.h"
#include "metrics/counters.h"
#include "metrics/metric.h"
#include "metrics/metric_key.h"
#include "metrics/tags.h"

namespace ostrim {
namespace kova {
namespace metrics {
class MetricsReportMsg;
}  // namespace metrics
}  // namespace kova
}  // namespace ostrim

namespace kova {
namespace metrics {

class MetricsExporter {
 public:
  // Accepts one report; takes what it needs before returning.
  virtual void Process(const ::ostrim::kova::metrics::MetricsReportMsg& report) = 0;
  virtual ~MetricsExporter() = default;

 protected:
  // The bytes to export for one report; null when it yields nothing.
  virtual boost::intrusive_ptr<kova::SharedBuffer> serialize(const ::ostrim::kova::metrics::MetricsReportMsg& report) = 0;
};

// Five event counters under `key` (with `tags`, on their instances): "report/dropped",
// "report/processed", "report/submitted", "metric/dropped", "metric/processed". Records made
// with the same key and tags share their counters.
struct MetricsExporterStats {
  MetricsExporterStats(MetricKey& key, const tags& tags);

  Metric<FrequencyCounter> report_dropped;
  Metric<FrequencyCounter> report_processed;
  Metric<FrequencyCounter> report_submitted;
  Metric<FrequencyCounter> metric_dropped;
  Metric<FrequencyCounter> metric_processed;
};

}  // namespace metrics
}  // namespace kova
