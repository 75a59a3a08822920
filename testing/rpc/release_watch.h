// Test helper: notes when watched heap objects are deleted, so a check such as "every frame
// handed to a fake is released once" stands on its own instead of resting on the leak check.
//
// A binary that uses it says KOVA_TESTING_WATCH_RELEASES() at namespace scope in exactly one of
// its source files: that replaces the global operator new and delete (malloc and free
// underneath, so the sanitizers still see every block) and makes every delete ask the watch.
//   kova::testing::ReleaseWatch::Watch(frame.get());   // the object's full-object address
//   ...                                                  // everything is torn down
//   ReleaseWatch::alive() == 0 && ReleaseWatch::released() == handed
// An object deleted a second time is a double free for the sanitizers; one never deleted stays
// alive(). At most kCapacity objects are watched at once; Watch says when it refuses one.
// Threads: any thread. A spin lock guards the table and nothing allocates under it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace kova {
namespace testing {

class ReleaseWatch {
 public:
  static constexpr size_t kCapacity = 4096;

  enum class Result { kWatched, kAlreadyWatched, kFull };

  // Starts watching `object` (not null). kAlreadyWatched: it is watched and alive, so it was
  // handed twice; kFull: kCapacity objects are watched.
  static Result Watch(const void* object) {
    Guard guard;
    size_t free_slot = kCapacity;
    for (size_t i = 0; i < end_; ++i) {
      if (slots_[i] == object) return Result::kAlreadyWatched;
      if (!slots_[i] && free_slot == kCapacity) free_slot = i;
    }
    if (free_slot == kCapacity) {
      if (end_ == kCapacity) return Result::kFull;
      free_slot = end_++;
    }
    slots_[free_slot] = object;
    alive_.fetch_add(1, std::memory_order_relaxed);
    return Result::kWatched;
  }

  // Watched objects not deleted yet.
  static size_t alive() { return alive_.load(std::memory_order_relaxed); }
  // Watched objects deleted since the last Reset.
  static size_t released() {
    Guard guard;
    return released_;
  }
  // Forgets every watched object and the counts.
  static void Reset() {
    Guard guard;
    for (size_t i = 0; i < end_; ++i) slots_[i] = nullptr;
    end_ = 0;
    alive_.store(0, std::memory_order_relaxed);
    released_ = 0;
  }

  // Called by the replaced operator delete for every block; nothing to do while none is watched.
  static void OnDelete(const void* block) {
    if (!block || alive_.load(std::memory_order_relaxed) == 0) return;
    Guard guard;
    for (size_t i = 0; i < end_; ++i) {
      if (slots_[i] == block) {
        slots_[i] = nullptr;
        alive_.fetch_sub(1, std::memory_order_relaxed);
        ++released_;
        return;
      }
    }
  }

  static void* Allocate(size_t size) {
    if (size == 0) size = 1;
    if (void* block = std::malloc(size)) return block;
    throw std::bad_alloc();
  }

 private:
  struct Guard {
    Guard() {
      while (lock_.test_and_set(std::memory_order_acquire)) {
      }
    }
    ~Guard() { lock_.clear(std::memory_order_release); }
  };

  static inline std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
  static inline std::atomic<size_t> alive_{0};
  static inline const void* slots_[kCapacity] = {};
  static inline size_t end_ = 0;  // one past the highest slot in use since Reset
  static inline size_t released_ = 0;
};

}  // namespace testing
}  // namespace kova

#define KOVA_TESTING_WATCH_RELEASES()                                                                  \
  void* operator new(std::size_t size) { return ::kova::testing::ReleaseWatch::Allocate(size); }       \
  void* operator new[](std::size_t size) { return ::kova::testing::ReleaseWatch::Allocate(size); }     \
  void* operator new(std::size_t size, const std::nothrow_t&) noexcept {                               \
    return std::malloc(size ? size : 1);                                                                \
  }                                                                                                     \
  void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {                             \
    return std::malloc(size ? size : 1);                                                                \
  }                                                                                                     \
  void operator delete(void* block) noexcept {                                                          \
    ::kova::testing::ReleaseWatch::OnDelete(block);                                                     \
    std::free(block);                                                                                   \
  }                                                                                                     \
  void operator delete[](void* block) noexcept {                                                        \
    ::kova::testing::ReleaseWatch::OnDelete(block);                                                     \
    std::free(block);                                                                                   \
  }                                                                                                     \
  void operator delete(void* block, std::size_t) noexcept {                                             \
    ::kova::testing::ReleaseWatch::OnDelete(block);                                                     \
    std::free(block);                                                                                   \
  }                                                                                                     \
  void operator delete[](void* block, std::size_t) noexcept {                                           \
    ::kova::testing::ReleaseWatch::OnDelete(block);                                                     \
    std::free(block);                                                                                   \
  }                                                                                                     \
  void operator delete(void* block, const std::nothrow_t&) noexcept {                                   \
    ::kova::testing::ReleaseWatch::OnDelete(block);                                                     \
    std::free(block);                                                                                   \
  }                                                                                                     \
  void operator delete[](void* block, const std::nothrow_t&) noexcept {                                 \
    ::kova::testing::ReleaseWatch::OnDelete(block);                                                     \
    std::free(block);                                                                                   \
  }
