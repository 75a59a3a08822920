// A fixed set of N per-priority FIFO queues drained by weighted round robin: in each round the
// queue of weight w yields at most w elements, keeps the turn until its share is used, and an
// empty queue never blocks the others. The RPC connection keeps its transmit frames in one
// (priorities 127, 96, 64, 32; weights 10, 5, 2, 1), the channel scheduler its waiting channels
// in another (keys 2, 1, 0; weights 5, 2, 1).
// Threads: every operation takes the container's mutex; pop_locked() is for callers that hold
// it already (mutex()). Queue metrics are called under that mutex. Failures: a push with a key
// no queue has asserts in debug builds; in release builds it is logged and the element goes to
// the queue built last.
#pragma once

#include <array>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "common/policy.h"
#include "common/queue/queue.h"
#include "common/queue/queue_metrics.h"
#include "rpc/log.h"

namespace kova {
namespace sched {

// Results of one pop step.
enum SrrPopResult : int {
  kSrrPopNothing = 0,   // every queue is empty; nothing changed
  kSrrPopTaken = 1,     // an element was taken
  kSrrPopNewRound = 2,  // an element was taken and it ended the round
};

// The round-robin rule over queues it does not own, in descending order of weight.
template <class T>
class SrrQueueScheduler {
 public:
  using queue_type = queue::Queue<T, std::deque, policy::threading::Lockless>;

  struct SharedQueue {
    queue_type* queue;
    uint64_t weight;  // elements the queue may yield in one round
    uint64_t served;  // elements it yielded in the current round
  };

  // Inserted before the first entry of smaller weight: equal weights keep the order of adding.
  void add(queue_type* queue, uint64_t weight) {
    auto it = shared_.begin();
    while (it != shared_.end() && it->weight >= weight) ++it;
    shared_.insert(it, SharedQueue{queue, weight, 0});
  }

  // Takes the next element into *out. Visits the entries once from the cursor on, wrapping;
  // the first one with share left and an element gives it. The cursor moves past an entry only when its
  // share is used up, so a queue that ran empty is served first again when it refills within
  // the round. The round ends when every entry has used its share or is empty.
  SrrPopResult pop(T* out) {
    const size_t n = shared_.size();
    auto next = [n](size_t i) { return i + 1 == n ? 0 : i + 1; };
    size_t index = 0;
    size_t visited = 0;
    if (!find_next(&index, &visited)) return kSrrPopNothing;
    SharedQueue& taken = shared_[index];
    taken.queue->pop(out);
    ++taken.served;
    if (taken.served == taken.weight) cursor_ = next(index);
    // The entries visited before the taken one could not give, so they are done; the round
    // goes on when the taken one or one after it could still give.
    bool round_over = exhausted(taken);
    for (++visited, index = next(index); round_over && visited < n; ++visited, index = next(index)) {
      round_over = exhausted(shared_[index]);
    }
    if (!round_over) return kSrrPopTaken;
    cursor_ = 0;
    for (SharedQueue& entry : shared_) entry.served = 0;
    return kSrrPopNewRound;
  }

  // The element pop would take next, left in place; null when pop would take nothing.
  const T* peek() const {
    size_t index = 0;
    size_t visited = 0;
    if (!find_next(&index, &visited)) return nullptr;
    return &shared_[index].queue->front();
  }

  const std::vector<SharedQueue>& shared() const { return shared_; }
  uint64_t cursor() const { return cursor_; }

 private:
  // The entry the next pop takes from, and how many entries the search visited before it.
  bool find_next(size_t* index, size_t* visited) const {
    const size_t n = shared_.size();
    if (n == 0) return false;
    size_t at = cursor_ < n ? cursor_ : 0;
    for (size_t seen = 0; seen < n; ++seen, at = at + 1 == n ? 0 : at + 1) {
      const SharedQueue& entry = shared_[at];
      if (entry.served < entry.weight && !entry.queue->empty()) {
        *index = at;
        *visited = seen;
        return true;
      }
    }
    return false;
  }
  static bool exhausted(const SharedQueue& entry) { return entry.served >= entry.weight || entry.queue->empty(); }

  std::vector<SharedQueue> shared_;
  uint64_t cursor_ = 0;
};

template <class T, size_t N>
class SrrQueue {
  static_assert(N > 0, "an SrrQueue needs at least one queue");

 public:
  using queue_type = typename SrrQueueScheduler<T>::queue_type;

  struct QueueConfig {
    uint32_t priority;             // the key pushes name the queue by
    uint64_t weight;               // elements per round
    queue::QueueMetrics* metrics;  // not owned, may be null; must outlive the SrrQueue
  };

  static constexpr uint32_t kNoPriority = 0xFFFFFFFFu;

  // Entry i gets config[i]'s priority and a new queue bound to its metrics.
  explicit SrrQueue(const std::array<QueueConfig, N>& config) {
    for (size_t i = 0; i < N; ++i) {
      entries_[i].priority = config[i].priority;
      entries_[i].queue.reset(new queue_type(config[i].metrics));
      scheduler_.add(entries_[i].queue.get(), config[i].weight);
    }
  }
  // Deletes the queues: elements still queued are released unsent, each queue's metrics get
  // reset(count) with what it still held.
  ~SrrQueue() = default;
  SrrQueue(const SrrQueue&) = delete;
  SrrQueue& operator=(const SrrQueue&) = delete;

  // Appends `item` to the queue of `priority`; returns the new total size. With a flag
  // pointer, stores the emptied flag there and clears it; a null pointer leaves it.
  uint64_t push(const T& item, uint32_t priority, bool* was_emptied) {
    bool unknown = false;
    uint64_t size;
    {
      boost::lock_guard<boost::mutex> guard(mutex_);
      queue_type* queue = find(priority);
      if (queue == nullptr) {
        assert(!"SrrQueue: push with unknown priority");
        unknown = true;
        queue = entries_[N - 1].queue.get();
      }
      queue->push(item);
      size = ++size_;
      if (was_emptied != nullptr) {
        *was_emptied = emptied_;
        emptied_ = false;
      }
    }
    if (unknown) {
      KOVA_RPC_LOG(log_level::kError).put("SrrQueue: push with unknown priority %u", priority);
    }
    return size;
  }

  // One pop step under the mutex (see SrrQueueScheduler::pop).
  SrrPopResult pop(T* out) {
    boost::lock_guard<boost::mutex> guard(mutex_);
    return pop_locked(out);
  }
  // The same for a caller that holds mutex().
  SrrPopResult pop_locked(T* out) {
    SrrPopResult result = scheduler_.pop(out);
    if (result != kSrrPopNothing) --size_;
    return result;
  }
  // One pop step only when `accept(element)` approves the element it would take; otherwise
  // kSrrPopNothing and nothing changes (the element stays first in line).
  template <class Accept>
  SrrPopResult pop_if(Accept accept, T* out) {
    boost::lock_guard<boost::mutex> guard(mutex_);
    const T* next = scheduler_.peek();
    if (next == nullptr || !accept(*next)) return kSrrPopNothing;
    return pop_locked(out);
  }

  // The total number of queued elements; finding 0 sets the emptied flag.
  uint64_t size() {
    boost::lock_guard<boost::mutex> guard(mutex_);
    return size_locked();
  }
  uint64_t size_locked() {
    if (size_ == 0) emptied_ = true;
    return size_;
  }

  boost::mutex& mutex() { return mutex_; }

  // For tests and introspection: the queue of entry i, its priority, the scheduler.
  const queue_type& queue_at(size_t i) const { return *entries_[i].queue; }
  uint32_t priority_at(size_t i) const { return entries_[i].priority; }
  const SrrQueueScheduler<T>& scheduler() const { return scheduler_; }

 private:
  struct Entry {
    uint32_t priority = kNoPriority;
    std::unique_ptr<queue_type> queue;
  };

  queue_type* find(uint32_t priority) {
    for (Entry& entry : entries_) {
      if (entry.priority == priority && entry.queue) return entry.queue.get();
    }
    return nullptr;
  }

  boost::mutex mutex_;
  uint64_t size_ = 0;
  bool emptied_ = true;
  std::array<Entry, N> entries_;
  SrrQueueScheduler<T> scheduler_;
};

}  // namespace sched
}  // namespace kova
