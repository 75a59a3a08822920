// Test helper: a steady clock that moves only when the test says so, for counters and
// templates that take their clock as a template parameter:
//   kova::queue::QueueSizeCounterT<unsigned long, kova::testing::ManualSteadyClock> size;
//   kova::testing::ManualSteadyClock::Advance(std::chrono::milliseconds(250));
// One process-wide time (starting at 1 s, so that "0" never reads as a real stamp); Set and
// Advance may be called from any thread. Tests that use it should Set it at their start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kova {
namespace testing {

class ManualSteadyClock {
 public:
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ManualSteadyClock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
  // Moves the time forward by `by` (a negative step is ignored: the clock is steady).
  static void Advance(duration by) noexcept;
  static void Set(duration since_epoch) noexcept;

 private:
  static std::atomic<int64_t> now_ns_;
};

}  // namespace testing
}  // namespace kova
