// Memory for reported events: blocks recycled between the threads that make events and the
// reporting worker that drops them. The general allocator makes a block freed on another thread
// than the one that made it cost locks and cache traffic on both; here each thread keeps a few
// free blocks of its own and trades them with the others in groups under one lock.
// Threads: any. Under AddressSanitizer the blocks come straight from operator new, so that a use
// after free of an event is still caught.
#pragma once

#include <cstddef>
#include <new>

namespace kova {
namespace monitoring {
namespace detail {

// Every pooled block has this size; larger requests go to operator new.
constexpr std::size_t kEventBlockSize = 256;

// A block of kEventBlockSize bytes aligned for any standard type; throws std::bad_alloc.
void* TakeEventBlock();
// Returns a block from TakeEventBlock.
void GiveEventBlock(void* block) noexcept;

// Allocator for boost::allocate_shared of events: the object and its control block in one
// pooled block.
template <class T>
struct EventAllocator {
  using value_type = T;
  EventAllocator() noexcept = default;
  template <class U>
  EventAllocator(const EventAllocator<U>&) noexcept {}

  static constexpr bool kPooled = sizeof(T) <= kEventBlockSize && alignof(T) <= alignof(std::max_align_t);

  T* allocate(std::size_t n) {
    if (kPooled && n == 1) return static_cast<T*>(TakeEventBlock());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (kPooled && n == 1) {
      GiveEventBlock(p);
    } else {
      ::operator delete(p);
    }
  }
};

template <class T, class U>
bool operator==(const EventAllocator<T>&, const EventAllocator<U>&) noexcept {
  return true;
}
template <class T, class U>
bool operator!=(const EventAllocator<T>&, const EventAllocator<U>&) noexcept {
  return false;
}

}  // namespace detail
}  // namespace monitoring
}  // namespace kova
