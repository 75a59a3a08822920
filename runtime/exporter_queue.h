// kova::metrics::ExporterQueue: the first-in first-out queue in which an exporter keeps
// serialized reports until they are written or sent, counting its length, its traffic and the
// time each entry waited through an ExporterQueueMetrics record ("size", "ingress", "egress",
// "duration" under the key it is given). Unbounded: the owner bounds it where it must.
// Failure: ExporterQueueMetrics throws std::runtime_error (logged MXLIB200) when a key already
// holds a value of another counter type, releasing the handles it made; the queue never fails.
// Threads: not thread-safe; the owning exporter calls every operation under its own mutex (the
// counters' spin locks nest inside it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include <boost/intrusive_ptr.hpp>

#include "common/buffer.h"
#include "metrics/counters.h"
#include "metrics/metric.h"
#include "metrics/metric_key.h"
#include "metrics/tags.h"

namespace kova {
namespace metrics {

struct ExporterQueueMetrics {
  // The four handles under key(name) of `key`, with `tags` on their instances.
  ExporterQueueMetrics(MetricKey& key, const tags& tags);

  Metric<UnitCounterT<uint64_t>> size;          // length after every push, pop and reset
  Metric<FrequencyCounter> ingress;             // one event per push
  Metric<FrequencyCounter> egress;              // one event per pop
  Metric<LatencyCounterT<latency_aggregators>> duration;  // microseconds each popped entry waited
};

class ExporterQueue {
 public:
  typedef boost::intrusive_ptr<kova::SharedBuffer> Entry;

  // Empty; holds its own references to the record's keys and values.
  explicit ExporterQueue(const ExporterQueueMetrics& metrics);
  // Releases the entries unexported (as reset), then the handles.
  ~ExporterQueue();
  ExporterQueue(const ExporterQueue&) = delete;
  ExporterQueue& operator=(const ExporterQueue&) = delete;

  // Appends the buffer (not copied) and returns the new length.
  size_t push(const Entry& buffer);
  // The oldest entry into `out`; false, with nothing changed, when empty.
  bool pop(Entry& out);
  // Drops every entry: "size" records 0, no "egress" or "duration".
  void reset();

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  static uint64_t NowMicros();

  std::deque<std::pair<Entry, uint64_t>> entries_;
  Metric<UnitCounterT<uint64_t>> size_;
  Metric<FrequencyCounter> ingress_;
  Metric<FrequencyCounter> egress_;
  Metric<LatencyCounterT<latency_aggregators>> duration_;
};

}  // namespace metrics
}  // namespace kova
