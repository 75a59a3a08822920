// The log throttle of the link's two send paths: since the last reset the 1st, 2nd, 3rd, 6th,
// 11th, 21st and 41st calls may log (the log_backoff table), then every 40th.
// Threads: any; the pair is kept in atomics and only steers logging.
#pragma once

#include <atomic>
#include <cstdint>

namespace kova {
namespace mev {
namespace detail {

class LogThrottle {
 public:
  // One call: whether it may log. Advances the counter.
  bool Step();
  void Reset();

 private:
  std::atomic<uint8_t> index_{0};
  std::atomic<uint32_t> counter_{0};
};

}  // namespace detail
}  // namespace mev
}  // namespace kova
