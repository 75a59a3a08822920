// Logging threshold of libkova-metrics-cli (component "kova-metrics-cli"). The service itself
// logs nothing; the threshold is there like every library's.
#pragma once

#include <atomic>

namespace kova {
namespace cli {
// Messages of this library are made only up to this level. Atomic, so it may be changed while
// other threads log.
extern std::atomic<int> library_log_level;
}  // namespace cli
}  // namespace kova
