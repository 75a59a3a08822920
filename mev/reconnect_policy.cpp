/*
 * Decides tick by tick whether the link tries to connect, by comparing the running tick count with
 * that of the last attempt and widening the gap until a successful connect resets the counters.
 */
#include "mev/reconnect_policy.h"

#include "mev/log.h"

namespace kova {
namespace mev {

ReconnectPolicy& ReconnectPolicy::getInstance() {
  static ReconnectPolicy instance;
  return instance;
}

bool ReconnectPolicy::ShouldConnect() {
  bool connect = false;
  KOVA_MEV_LOG(log_level::kDebug)
      .put("ReconnectPolicy::ShouldConnect: (before) lastReconnect %d reconnectCount %d lastInterval %d connect %d",
           lastReconnect, reconnectCount, lastInterval, connect ? 1 : 0);
  if (reconnectCount <= 119) {
    connect = true;
    lastReconnect = reconnectCount;
  } else if (lastInterval > 16) {
    // The count grows by one per call, so equality is met exactly: after tick 181 come 197, 213
    // and so on.
    if (reconnectCount == lastReconnect + 16) {
      connect = true;
      lastReconnect = reconnectCount;
    }
  } else if ((reconnectCount - lastReconnect) % (2 * lastInterval) == 0) {
    // From the last early attempt at tick 119, this branch fires at 121, 125, 133, 149 and 181,
    // taking lastInterval from 1 to 32.
    connect = true;
    lastReconnect = reconnectCount;
    lastInterval *= 2;
  }
  ++reconnectCount;
  KOVA_MEV_LOG(log_level::kDebug)
      .put("ReconnectPolicy::ShouldConnect: (after) lastReconnect %d reconnectCount %d lastInterval %d connect %d",
           lastReconnect, reconnectCount, lastInterval, connect ? 1 : 0);
  return connect;
}

void ReconnectPolicy::ResetReconnectCount() {
  lastReconnect = 0;
  reconnectCount = 0;
  // Must not be 0, since ShouldConnect takes a remainder by twice this value.
  lastInterval = 1;
}

}  // namespace mev
}  // namespace kova
