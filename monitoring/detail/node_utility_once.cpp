/*
 * Caches the outcome of SNUtil::Init, failure included, in function statics.
 */
#include "monitoring/detail/node_utility_once.h"

#include <mutex>

#include "snutil/sn_util.h"

namespace kova {
namespace monitoring {
namespace detail {

bool InitNodeUtilityOnce() {
  static std::once_flag once;
  static bool initialised = false;
  // An exception leaves the flag unset, so the next caller tries again.
  std::call_once(once, [] { initialised = SNUtil::Init(); });
  return initialised;
}

}  // namespace detail
}  // namespace monitoring
}  // namespace kova
