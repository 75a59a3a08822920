/*
 * Compares the count of earlier calls with a table of thresholds to decide whether a call may log.
 */
#include "mev/detail/log_throttle.h"

#include "mev/mev_pm_client_socket.h"

namespace kova {
namespace mev {

const int log_backoff[7] = {0, 1, 2, 5, 10, 20, 40};

namespace detail {

bool LogThrottle::Step() {
  uint32_t counter = counter_.fetch_add(1);
  uint8_t index = index_.load();
  if (index <= 6) {
    if (counter == static_cast<uint32_t>(log_backoff[index])) {
      index_.compare_exchange_strong(index, static_cast<uint8_t>(index + 1));
      return true;
    }
    return false;
  }
  // Past the table, counts divisible by 40 log: after 40 comes 80, the 81st call.
  return counter % 40 == 0;
}

void LogThrottle::Reset() {
  index_.store(0);
  counter_.store(0);
}

}  // namespace detail
}  // namespace mev
}  // namespace kova
