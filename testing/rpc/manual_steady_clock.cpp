/*
 * Keeps one atomic nanosecond count as the time; the release writes pair with now()'s acquire
 * load.
 */
#include "testing/rpc/manual_steady_clock.h"

namespace kova {
namespace testing {

std::atomic<int64_t> ManualSteadyClock::now_ns_{1000000000};

ManualSteadyClock::time_point ManualSteadyClock::now() noexcept {
  return time_point(duration(now_ns_.load(std::memory_order_acquire)));
}

void ManualSteadyClock::Advance(duration by) noexcept {
  if (by.count() > 0) now_ns_.fetch_add(by.count(), std::memory_order_acq_rel);
}

// Unlike Advance, takes any value, so it can move the time back between tests.
void ManualSteadyClock::Set(duration since_epoch) noexcept { now_ns_.store(since_epoch.count(), std::memory_order_release); }

}  // namespace testing
}  // namespace kova
