// The link's reconnect schedule, counted in 3 s connect-timer ticks since the last successful
// connect: every tick for 120 ticks, then after gaps of 2, 4, 8, 16 and 32 ticks, then every 16.
// Threads: the process-wide instance is used by connect-timer ticks under the link lock only.
#pragma once

namespace kova {
namespace mev {

class ReconnectPolicy {
 public:
  static ReconnectPolicy& getInstance();

  // One tick: whether to attempt a connect now. Advances the tick count.
  bool ShouldConnect();
  // After a successful connect: the schedule starts again.
  void ResetReconnectCount();

  int lastReconnect = 0;
  int reconnectCount = 0;
  int lastInterval = 1;
};

}  // namespace mev
}  // namespace kova
