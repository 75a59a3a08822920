// The statistics of one set of queues under a metric key: the level ("size"), the frames put in
// ("ingress") and taken out ("egress") and how long each waited ("duration", microseconds).
// A QueueMetrics observer, so a queue reports to it directly.
// Threads: the observer calls come from whoever pushes and pops and take only the counters'
// spin locks. Construction throws std::runtime_error (logged with MXLIB200) when a key already
// holds a value of another class; nothing stays half-built then.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/queue/queue_metrics.h"
#include "metrics/metric.h"
#include "metrics/metric_key.h"
#include "metrics/tags.h"
#include "rpc/rpc_counters.h"

namespace kova {
namespace queue {
namespace detail {

using QueueSizeMetric = metrics::Metric<QueueSizeCounterT<unsigned long>>;
using QueueLatencyMetric = metrics::Metric<metrics::LatencyCounterT<queue_latency_stats_aggregators>>;

template <class LatencyMetric = QueueLatencyMetric>
class QueueMetricsT : public QueueMetrics {
 public:
  // Handles on the children "size", "ingress", "egress" and "duration" of `key`, with `tags`.
  QueueMetricsT(metrics::MetricKey& key, const metrics::tags& tags)
      : size(key.key("size"), tags),
        ingress(key.key("ingress"), tags),
        egress(key.key("egress"), tags),
        duration(key.key("duration"), tags) {}

  using size_counter = QueueSizeCounterT<unsigned long>;

  // size + 1, one ingress event.
  void enqueue() override { enqueue_at(size_counter::now_ms()); }
  // size - 1, one egress event, the waited whole microseconds as one duration sample.
  void dequeue(std::chrono::nanoseconds waited) override { dequeue_at(waited, size_counter::now_ms()); }
  // size - count (wraps below zero, like every level counter).
  void reset(std::size_t count) override { reset_at(count, size_counter::now_ms()); }

  // The same with the level's time read by the caller (size_counter::now_ms()).
  void enqueue_at(uint64_t now_ms) {
    size->increment_at(now_ms);
    ++*ingress;
  }
  void dequeue_at(std::chrono::nanoseconds waited, uint64_t now_ms) {
    size->decrease_at(1, now_ms);
    ++*egress;
    duration->update(waited.count() > 0 ? static_cast<uint64_t>(waited.count()) / 1000 : 0);
  }
  void reset_at(std::size_t count, uint64_t now_ms) { size->decrease_at(count, now_ms); }

  QueueSizeMetric size;
  metrics::Metric<metrics::FrequencyCounter> ingress;
  metrics::Metric<metrics::FrequencyCounter> egress;
  LatencyMetric duration;
};

}  // namespace detail
}  // namespace queue
}  // namespace kova
