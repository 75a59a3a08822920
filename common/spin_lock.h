// A one-byte lock for critical sections of a few arithmetic steps (retry policies, decay
// budgets, metric counters) entered from several threads. Not recursive, no owner check, no
// fairness; meets BasicLockable, so std::lock_guard works.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

namespace kova {

class SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  // The first retry follows at once; every later one after sleeping one microsecond.
  void lock() noexcept {
    if (state_.exchange(1, std::memory_order_acquire) == 0) return;
    if (state_.exchange(1, std::memory_order_acquire) == 0) return;
    const timespec pause{0, 1000};
    do {
      nanosleep(&pause, nullptr);
    } while (state_.exchange(1, std::memory_order_acquire) != 0);
  }

  void unlock() noexcept { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<uint8_t> state_{0};
};

static_assert(sizeof(SpinLock) == 1, "SpinLock is embedded as one byte");

}  // namespace kova
