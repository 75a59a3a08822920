/*
 * Logs the call site first, since std::abort ends the process without running destructors or exit
 * handlers.
 */
#include "common/not_reached.h"

#include <cstdlib>

#include "common/log.h"

namespace kova {

void not_reached(const char* file, int line) noexcept {
  KOVA_CORE_LOG(log_level::kFatal).tag("errorCode:CMN900").put("NOT_REACHED reached at %s:%d", file, line);
  std::abort();
}

}  // namespace kova
