// The observer a queue reports its traffic to: one call per element pushed, one per element
// popped with the time it waited, and one when elements are dropped unsent (a clear or the
// queue's destruction). The RPC library's connection statistics implement it.
// Threads: called by the queue's owner under the owner's lock; implementations must be cheap
// and must not call back into the queue.
#pragma once

#include <chrono>
#include <cstddef>

namespace kova {
namespace queue {

class QueueMetrics {
 public:
  virtual ~QueueMetrics() = default;
  // One element was pushed.
  virtual void enqueue() = 0;
  // One element was popped after waiting `waited`.
  virtual void dequeue(std::chrono::nanoseconds waited) = 0;
  // `dropped` elements left the queue without being popped.
  virtual void reset(std::size_t dropped) = 0;
};

}  // namespace queue
}  // namespace kova
