// A first-in-first-out queue with its own mutex, whose entries carry the steady-clock time of
// their push; the RPC channel keeps its pending operations in one. The owner takes the lock
// with lock() and hands the held lock to every operation, so no operation can run unlocked;
// items are never run under the lock. An optional QueueMetrics observer (not owned) records
// each entry's wait. Threads: any, under lock(). Failures: none but allocation.
#pragma once

#include <cassert>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "common/queue/queue_metrics.h"

namespace kova {
namespace queue {

template <class T, template <class, class...> class Container = std::deque>
class SynchronizedQueue {
 public:
  using clock = std::chrono::steady_clock;
  using entry_type = std::pair<T, clock::time_point>;
  using container_type = Container<entry_type>;
  using Lock = std::unique_lock<std::mutex>;

  SynchronizedQueue() = default;
  // Entries still queued are dropped: the observer gets reset(count) when count > 0.
  ~SynchronizedQueue() {
    if (count_ != 0 && metrics_ != nullptr) metrics_->reset(count_);
  }
  SynchronizedQueue(const SynchronizedQueue&) = delete;
  SynchronizedQueue& operator=(const SynchronizedQueue&) = delete;

  // The queue's lock, held.
  Lock lock() { return Lock(mutex_); }

  // Attaches (or with null detaches) the observer; it must outlive the queue or be detached.
  void set_metrics(const Lock& held, QueueMetrics* metrics) {
    Check(held);
    metrics_ = metrics;
  }
  QueueMetrics* metrics(const Lock& held) const {
    Check(held);
    return metrics_;
  }

  void push(const Lock& held, T item) {
    Check(held);
    items_.emplace_back(std::move(item), metrics_ != nullptr ? clock::now() : clock::time_point());
    ++count_;
    if (metrics_ != nullptr) metrics_->enqueue();
  }

  // Moves the oldest item into *out and reports its wait; false when empty.
  bool pop(const Lock& held, T* out) {
    Check(held);
    if (items_.empty()) return false;
    entry_type& front = items_.front();
    const clock::time_point pushed = front.second;
    *out = std::move(front.first);
    items_.pop_front();
    --count_;
    if (metrics_ != nullptr) {
      metrics_->dequeue(std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - pushed));
    }
    return true;
  }

  // Drops every entry (the observer gets reset(count) when there were any) and sets idle.
  void clear(const Lock& held) {
    Check(held);
    const uint64_t dropped = count_;
    items_.clear();
    count_ = 0;
    idle_ = true;
    if (dropped != 0 && metrics_ != nullptr) metrics_->reset(dropped);
  }

  // Moves every entry out (items in order), leaving the queue empty; the observer is told
  // nothing, the caller accounts for what it takes.
  container_type take_all(const Lock& held) {
    Check(held);
    container_type taken;
    taken.swap(items_);
    count_ = 0;
    return taken;
  }

  uint64_t size(const Lock& held) const {
    Check(held);
    return count_;
  }
  bool empty(const Lock& held) const {
    Check(held);
    return count_ == 0;
  }

  // True at construction and after clear(); the owner sets and clears it.
  bool idle(const Lock& held) const {
    Check(held);
    return idle_;
  }
  void set_idle(const Lock& held, bool idle) {
    Check(held);
    idle_ = idle;
  }

 private:
  void Check(const Lock& held) const {
    assert(held.owns_lock() && held.mutex() == &mutex_);
    (void)held;
  }

  mutable std::mutex mutex_;
  container_type items_;
  uint64_t count_ = 0;
  bool idle_ = true;
  QueueMetrics* metrics_ = nullptr;
};

}  // namespace queue
}  // namespace kova
