/*
 * Gives an exporter its five counters, each under its own subkey of the given key and all with the
 * same tags.
 */
#include "runtime/metrics_exporter.h"

namespace kova {
namespace metrics {

MetricsExporterStats::MetricsExporterStats(MetricKey& key, const tags& tags)
    : report_dropped(key.key("report/dropped"), tags),
      report_processed(key.key("report/processed"), tags),
      report_submitted(key.key("report/submitted"), tags),
      metric_dropped(key.key("metric/dropped"), tags),
      metric_processed(key.key("metric/processed"), tags) {}

}  // namespace metrics
}  // namespace kova
