// A first-in-first-out queue whose elements carry the steady-clock time of their push, with an
// optional QueueMetrics observer. The threading policy says who locks: the Lockless form takes
// no lock of its own, its owner serialises every call (SrrQueue keeps one per priority).
// Threads: Lockless - one thread at a time, as the owner's lock guarantees; Locked - any thread. Failures: none but
// allocation (std::bad_alloc from the container).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "common/policy.h"
#include "common/queue/queue_metrics.h"

namespace kova {
namespace queue {

template <class T, template <class, class...> class Container = std::deque,
          class Threading = policy::threading::Lockless>
class Queue;

template <class T, template <class, class...> class Container>
class Queue<T, Container, policy::threading::Lockless> {
 public:
  using clock = std::chrono::steady_clock;
  using entry_type = std::pair<T, clock::time_point>;
  using container_type = Container<entry_type>;

  // `metrics` (not owned, may be null) must outlive the queue.
  explicit Queue(QueueMetrics* metrics = nullptr) : metrics_(metrics) {}
  // Elements still queued are dropped: the observer gets reset(count) first when count > 0.
  ~Queue() {
    if (count_ != 0 && metrics_ != nullptr) metrics_->reset(count_);
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Without an observer nobody reads the push time, so the clock is not read.
  void push(const T& item) {
    items_.emplace_back(item, metrics_ != nullptr ? clock::now() : clock::time_point());
    ++count_;
    if (metrics_ != nullptr) metrics_->enqueue();
  }

  // Moves the oldest element into *out and reports how long it waited; false when empty.
  bool pop(T* out) {
    if (items_.empty()) return false;
    entry_type& front = items_.front();
    clock::time_point pushed = front.second;
    *out = std::move(front.first);
    items_.pop_front();
    --count_;
    if (metrics_ != nullptr) {
      metrics_->dequeue(std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - pushed));
    }
    return true;
  }

  // Drops every element (the observer gets reset(count) when there were any) and sets idle.
  void clear() {
    uint64_t dropped = count_;
    items_.clear();
    count_ = 0;
    idle_ = true;
    if (dropped != 0 && metrics_ != nullptr) metrics_->reset(dropped);
  }

  uint64_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The oldest element, left in place; the queue must not be empty.
  const T& front() const { return items_.front().first; }

  // True when the queue is new or was cleared; the owner may set or clear it.
  bool idle() const { return idle_; }
  void set_idle(bool idle) { idle_ = idle; }

  QueueMetrics* metrics() const { return metrics_; }

 private:
  container_type items_;
  uint64_t count_ = 0;
  bool idle_ = true;
  QueueMetrics* metrics_;
};

// The Locked form: every operation takes the queue's own mutex, so producers and consumers on
// different threads share it without a lock of their own. swap (and so kova::swap_destroy)
// takes both queues' mutexes in address order.
template <class T, template <class, class...> class Container>
class Queue<T, Container, policy::threading::Locked> {
 public:
  using clock = std::chrono::steady_clock;
  using entry_type = std::pair<T, clock::time_point>;
  using container_type = Container<entry_type>;

  // `metrics` (not owned, may be null) must outlive the queue.
  explicit Queue(QueueMetrics* metrics = nullptr) : metrics_(metrics) {}
  ~Queue() {
    if (!items_.empty() && metrics_ != nullptr) metrics_->reset(items_.size());
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void push(const T& item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.emplace_back(item, metrics_ != nullptr ? clock::now() : clock::time_point());
    if (metrics_ != nullptr) metrics_->enqueue();
  }

  // Moves the oldest element into *out; false when empty.
  bool pop(T* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return false;
    entry_type& front = items_.front();
    clock::time_point pushed = front.second;
    *out = std::move(front.first);
    items_.pop_front();
    if (metrics_ != nullptr) {
      metrics_->dequeue(std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - pushed));
    }
    return true;
  }

  // Drops every element; the observer gets reset(count) when there were any.
  void reset() {
    container_type dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dropped.swap(items_);
      if (!dropped.empty() && metrics_ != nullptr) metrics_->reset(dropped.size());
    }
  }

  bool empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.empty();
  }
  uint64_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

  // Exchanges the elements (not the observers).
  void swap(Queue& other) {
    if (this == &other) return;
    std::mutex& first = std::less<Queue*>()(this, &other) ? mutex_ : other.mutex_;
    std::mutex& second = std::less<Queue*>()(this, &other) ? other.mutex_ : mutex_;
    std::lock_guard<std::mutex> lock_first(first);
    std::lock_guard<std::mutex> lock_second(second);
    items_.swap(other.items_);
  }
  friend void swap(Queue& a, Queue& b) { a.swap(b); }

 private:
  mutable std::mutex mutex_;
  container_type items_;
  QueueMetrics* metrics_;
};

}  // namespace queue
}  // namespace kova
