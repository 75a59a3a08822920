// Objects one thread makes and other threads let go of, handed back to the thread that made
// them to be reused or freed there. glibc's allocator makes a block freed on another thread than
// the one that allocated it take the allocating thread's arena lock, which the two threads then
// contend for: a stream of messages read on one thread and dropped on another would pay a futex
// call for most of them. Handed back here, a dropped object costs one compare-and-swap.
// T is linked through a member `T* recycle_next` the pool may reach (a friend or public).
// Threads: Give and Take from any thread; a Take racing another finds nothing (its caller makes
// a new object). Destruction when no Give or Take can run any more. Failures: none.
#pragma once

#include <atomic>
#include <cstddef>

namespace kova {
namespace queue {

template <class T>
class RecyclePool {
 public:
  // Keeps up to `keep` handed-back objects for Take; the rest are deleted by the taking thread.
  explicit RecyclePool(std::size_t keep) : keep_(keep) {}
  // Deletes every object kept or handed back.
  ~RecyclePool() {
    DeleteList(kept_);
    DeleteList(returned_.exchange(nullptr, std::memory_order_acquire));
  }
  RecyclePool(const RecyclePool&) = delete;
  RecyclePool& operator=(const RecyclePool&) = delete;

  // A handed-back object for reuse, as it was handed back; null when none is left or another
  // Take runs (the caller makes a new one). Objects handed back beyond what is kept are deleted
  // here.
  T* Take() {
    if (taking_.exchange(true, std::memory_order_acquire)) return nullptr;
    if (kept_ == nullptr) Collect();
    T* object = kept_;
    if (object != nullptr) {
      kept_ = object->recycle_next;
      object->recycle_next = nullptr;
      --kept_count_;
    }
    taking_.store(false, std::memory_order_release);
    return object;
  }

  // Hands an object back; the pool owns it from now on.
  void Give(T* object) {
    T* head = returned_.load(std::memory_order_relaxed);
    do {
      object->recycle_next = head;
    } while (!returned_.compare_exchange_weak(head, object, std::memory_order_release, std::memory_order_relaxed));
  }

  // How many objects Take can hand out before it looks at the handed-back ones again (from a
  // thread that is the only taker).
  std::size_t kept() const { return kept_count_; }

 private:
  // Takes over every handed-back object at once (the takers never pop one by one, so no ABA).
  void Collect() {
    T* list = returned_.exchange(nullptr, std::memory_order_acquire);
    while (list != nullptr) {
      T* next = list->recycle_next;
      if (kept_count_ < keep_) {
        list->recycle_next = kept_;
        kept_ = list;
        ++kept_count_;
      } else {
        delete list;
      }
      list = next;
    }
  }

  static void DeleteList(T* list) {
    while (list != nullptr) {
      T* next = list->recycle_next;
      delete list;
      list = next;
    }
  }

  const std::size_t keep_;
  std::atomic<T*> returned_{nullptr};
  // The kept objects belong to the Take that holds taking_.
  std::atomic<bool> taking_{false};
  T* kept_ = nullptr;
  std::size_t kept_count_ = 0;
};

}  // namespace queue
}  // namespace kova
