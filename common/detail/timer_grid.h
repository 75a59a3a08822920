// The expiry grid of fixed-rate timers, shared by the asio timers and the virtual-time timers
// of the tests so both follow one rule. Times are signed nanoseconds on a monotonic clock.
#pragma once

#include <cstdint>
#include <limits>

namespace kova {
namespace impl {

// a + b, saturating instead of wrapping, so a huge interval (nanoseconds::max() as "practically
// never") stays far in the future rather than turning negative.
inline int64_t GridAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

// The smallest whole multiple of `interval` (> 0) that is not below `now`, computed as
// ((now - 1) / interval) * interval + interval.
inline int64_t GridAlign(int64_t now, int64_t interval) { return GridAdd(((now - 1) / interval) * interval, interval); }

// Moves `next` (the grid point armed last) to the one to arm at `now`, `step` (> 0) apart: kept
// while still ahead, else the following point, else the first not before `now`. Returns how
// many grid points were passed over because they were already over (0 when none).
inline uint64_t GridAdvance(int64_t& next, int64_t now, int64_t step) {
  if (now < next) return 0;
  next = GridAdd(next, step);
  if (now <= next) return 0;
  const uint64_t behind = static_cast<uint64_t>(now - next);
  const uint64_t steps = (behind + static_cast<uint64_t>(step) - 1) / static_cast<uint64_t>(step);
  const uint64_t advance = steps * static_cast<uint64_t>(step);
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  next = GridAdd(next, advance > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(advance));
  return steps;
}

}  // namespace impl
}  // namespace kova
