#include "monitoring/detail/event_blocks.h"

#include <algorithm>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KOVA_MON_EVENT_BLOCKS_DIRECT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOVA_MON_EVENT_BLOCKS_DIRECT 1
#endif
#endif

namespace kova {
namespace monitoring {
namespace detail {

#if defined(KOVA_MON_EVENT_BLOCKS_DIRECT)

void* TakeEventBlock() { return ::operator new(kEventBlockSize); }
void GiveEventBlock(void* block) noexcept { ::operator delete(block); }

#else

namespace {

constexpr std::size_t kLocalMax = 64;    // free blocks a thread keeps for itself
constexpr std::size_t kGroup = 32;       // blocks moved at once between a thread and the shared list
constexpr std::size_t kSharedMax = 4096;  // beyond this, freed blocks go back to operator delete

// Free blocks any thread may take. Made once and never destroyed: blocks may be given back
// during the process's exit, after static destructors.
struct SharedBlocks {
  SharedBlocks() { blocks.reserve(kSharedMax); }  // pushes below never reallocate
  std::mutex mutex;
  std::vector<void*> blocks;  // guarded by mutex
};

SharedBlocks& Shared() {
  static SharedBlocks* shared = new SharedBlocks();
  return *shared;
}

// Moves up to `count` blocks from `from` (a thread's array) to the shared list, deleting those
// the shared list has no room for.
void GiveToShared(void** from, std::size_t count) noexcept {
  SharedBlocks& shared = Shared();
  std::size_t kept = 0;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    kept = std::min(count, kSharedMax - shared.blocks.size());
    shared.blocks.insert(shared.blocks.end(), from, from + kept);
  }
  for (std::size_t i = kept; i < count; ++i) ::operator delete(from[i]);
}

struct LocalBlocks {
  ~LocalBlocks() {
    GiveToShared(blocks, count);
    count = 0;
    closed = true;
  }
  void* blocks[kLocalMax];
  std::size_t count = 0;
  bool closed = false;  // the thread is exiting: blocks go straight to the shared list
};

thread_local LocalBlocks local;

}  // namespace

void* TakeEventBlock() {
  if (local.count > 0) return local.blocks[--local.count];
  if (!local.closed) {
    SharedBlocks& shared = Shared();
    std::lock_guard<std::mutex> lock(shared.mutex);
    const std::size_t n = std::min(kGroup, shared.blocks.size());
    std::copy(shared.blocks.end() - n, shared.blocks.end(), local.blocks);
    shared.blocks.resize(shared.blocks.size() - n);
    local.count = n;
  }
  if (local.count > 0) return local.blocks[--local.count];
  return ::operator new(kEventBlockSize);
}

void GiveEventBlock(void* block) noexcept {
  if (local.closed) {
    GiveToShared(&block, 1);
    return;
  }
  if (local.count == kLocalMax) {
    local.count -= kGroup;
    GiveToShared(local.blocks + local.count, kGroup);
  }
  local.blocks[local.count++] = block;
}

#endif

}  // namespace detail
}  // namespace monitoring
}  // namespace kova
