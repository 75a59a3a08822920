// Test helper: a kova::queue::QueueMetrics that records every call with its argument, in call
// order, and keeps running totals. Safe to call from several threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/queue/queue_metrics.h"

namespace kova {
namespace testing {

class RecordingQueueMetrics : public queue::QueueMetrics {
 public:
  struct Call {
    enum Kind { kEnqueue, kDequeue, kReset };
    Kind kind;
    std::chrono::nanoseconds waited{0};  // kDequeue
    std::size_t count = 0;               // kReset
  };

  void enqueue() override;
  void dequeue(std::chrono::nanoseconds waited) override;
  void reset(std::size_t dropped) override;

  std::vector<Call> Calls() const;
  // The calls as "enqueue", "dequeue", "reset:<n>".
  std::vector<std::string> Ops() const;
  uint64_t Enqueues() const;
  uint64_t Dequeues() const;
  uint64_t Dropped() const;  // sum of the reset counts
  // Enqueues - dequeues - dropped: what the observer believes is still queued.
  int64_t Level() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace testing
}  // namespace kova
