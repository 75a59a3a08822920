/*
 * Stores each buffer in a deque beside the time it was pushed, and turns that time into a waiting
 * time when the buffer is popped. The counters follow the deque by increments in push and pop,
 * while reset sets the length outright.
 */
#include "runtime/exporter_queue.h"

#include <chrono>

namespace kova {
namespace metrics {

ExporterQueueMetrics::ExporterQueueMetrics(MetricKey& key, const tags& tags)
    : size(key.key("size"), tags),
      ingress(key.key("ingress"), tags),
      egress(key.key("egress"), tags),
      duration(key.key("duration"), tags) {}

// The record's handles already sit on the instance keys: plain handles there share the values.
ExporterQueue::ExporterQueue(const ExporterQueueMetrics& metrics)
    : size_(metrics.size.key()),
      ingress_(metrics.ingress.key()),
      egress_(metrics.egress.key()),
      duration_(metrics.duration.key()) {}

ExporterQueue::~ExporterQueue() { reset(); }

uint64_t ExporterQueue::NowMicros() {
  return static_cast<uint64_t>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                 .count()) /
         1000;
}

size_t ExporterQueue::push(const Entry& buffer) {
  entries_.emplace_back(buffer, NowMicros());
  ++*size_;
  ++*ingress_;
  return entries_.size();
}

bool ExporterQueue::pop(Entry& out) {
  if (entries_.empty()) return false;
  std::pair<Entry, uint64_t>& front = entries_.front();
  out = std::move(front.first);
  const uint64_t enqueued = front.second;
  entries_.pop_front();
  const uint64_t now = NowMicros();
  // The difference is unsigned, so equal or reversed times give 0 instead of a huge wait; pushed
  // at 1500 and popped at 4000 records 2500.
  duration_->update(now > enqueued ? now - enqueued : 0);
  ++*egress_;
  *size_ -= 1;
  return true;
}

void ExporterQueue::reset() {
  // Swapping first leaves entries_ empty before any buffer is released.
  std::deque<std::pair<Entry, uint64_t>> removed;
  removed.swap(entries_);
  size_->update(0);
  removed.clear();
}

}  // namespace metrics
}  // namespace kova
