/*
 * Appends one entry per observed queue event to a single list under a mutex. The totals and the
 * text form are worked out from that list on each request, so there are no separate counters to
 * keep in step. A new kind of event needs its own branch in Ops and, if it moves items, a term in
 * Level.
 */
#include "testing/rpc/recording_queue_metrics.h"

namespace kova {
namespace testing {

void RecordingQueueMetrics::enqueue() {
  std::lock_guard<std::mutex> guard(mutex_);
  calls_.push_back(Call{Call::kEnqueue, std::chrono::nanoseconds(0), 0});
}

void RecordingQueueMetrics::dequeue(std::chrono::nanoseconds waited) {
  std::lock_guard<std::mutex> guard(mutex_);
  calls_.push_back(Call{Call::kDequeue, waited, 0});
}

void RecordingQueueMetrics::reset(std::size_t dropped) {
  std::lock_guard<std::mutex> guard(mutex_);
  calls_.push_back(Call{Call::kReset, std::chrono::nanoseconds(0), dropped});
}

std::vector<RecordingQueueMetrics::Call> RecordingQueueMetrics::Calls() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return calls_;
}

std::vector<std::string> RecordingQueueMetrics::Ops() const {
  std::vector<std::string> ops;
  // Calls() hands back a copy, so the lock is already free while the strings are built.
  for (const Call& call : Calls()) {
    switch (call.kind) {
      case Call::kEnqueue: ops.push_back("enqueue"); break;
      case Call::kDequeue: ops.push_back("dequeue"); break;
      case Call::kReset: ops.push_back("reset:" + std::to_string(call.count)); break;
    }
  }
  return ops;
}

uint64_t RecordingQueueMetrics::Enqueues() const {
  uint64_t n = 0;
  for (const Call& call : Calls()) n += call.kind == Call::kEnqueue;
  return n;
}

uint64_t RecordingQueueMetrics::Dequeues() const {
  uint64_t n = 0;
  for (const Call& call : Calls()) n += call.kind == Call::kDequeue;
  return n;
}

uint64_t RecordingQueueMetrics::Dropped() const {
  uint64_t n = 0;
  for (const Call& call : Calls()) n += call.kind == Call::kReset ? call.count : 0;
  return n;
}

// Signed, so a surplus of removals shows as a negative level instead of wrapping: 5 enqueues, 2
// dequeues and reset(4) give 5 - 2 - 4 = -1.
int64_t RecordingQueueMetrics::Level() const {
  return static_cast<int64_t>(Enqueues()) - static_cast<int64_t>(Dequeues()) - static_cast<int64_t>(Dropped());
}

}  // namespace testing
}  // namespace kova
