// Heap allocation counts: how many times operator new ran. One source file of a program that
// uses them says KOVA_COUNT_ALLOCATIONS() at namespace scope; that replaces the global operator
// new and delete for the whole program (the replacements may not be inline, so the header
// cannot). Without it the counts stay 0.
//
// Threads: the counts may be read from any thread. ThreadAllocations() counts the calling
// thread's allocations; ProcessAllocations() every thread's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace kova {
namespace testing {
namespace detail {
inline thread_local std::uint64_t thread_allocations = 0;
inline std::atomic<std::uint64_t> process_allocations{0};

inline void* CountedAllocate(std::size_t size) {
  ++thread_allocations;
  process_allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  if (void* p = std::malloc(size)) return p;
  throw std::bad_alloc();
}

inline void* CountedAllocateNoThrow(std::size_t size) noexcept {
  try {
    return CountedAllocate(size);
  } catch (...) {
    return nullptr;
  }
}

inline void* CountedAllocateAligned(std::size_t size, std::align_val_t align) {
  ++thread_allocations;
  process_allocations.fetch_add(1, std::memory_order_relaxed);
  std::size_t alignment = static_cast<std::size_t>(align);
  std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  if (rounded == 0) rounded = alignment;
  if (void* p = std::aligned_alloc(alignment, rounded)) return p;
  throw std::bad_alloc();
}
}  // namespace detail

inline std::uint64_t ThreadAllocations() { return detail::thread_allocations; }
inline std::uint64_t ProcessAllocations() {
  return detail::process_allocations.load(std::memory_order_relaxed);
}

}  // namespace testing
}  // namespace kova

#define KOVA_COUNT_ALLOCATIONS()                                                                  \
  void* operator new(std::size_t size) { return ::kova::testing::detail::CountedAllocate(size); }  \
  void* operator new[](std::size_t size) { return ::kova::testing::detail::CountedAllocate(size); } \
  void* operator new(std::size_t size, const std::nothrow_t&) noexcept {                         \
    return ::kova::testing::detail::CountedAllocateNoThrow(size);                                  \
  }                                                                                                \
  void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {                       \
    return ::kova::testing::detail::CountedAllocateNoThrow(size);                                  \
  }                                                                                                \
  void* operator new(std::size_t size, std::align_val_t align) {                                 \
    return ::kova::testing::detail::CountedAllocateAligned(size, align);                           \
  }                                                                                                \
  void* operator new[](std::size_t size, std::align_val_t align) {                               \
    return ::kova::testing::detail::CountedAllocateAligned(size, align);                           \
  }                                                                                                \
  void operator delete(void* p) noexcept { std::free(p); }                                         \
  void operator delete[](void* p) noexcept { std::free(p); }                                       \
  void operator delete(void* p, std::size_t) noexcept { std::free(p); }                            \
  void operator delete[](void* p, std::size_t) noexcept { std::free(p); }                          \
  void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }                       \
  void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }                     \
  void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }          \
  void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }        \
  static_assert(true, "")
