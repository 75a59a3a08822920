// Logging of libkova-sndemux: component "sndemux", threshold kova::smartnic::demux::library_log_level.
#pragma once

#include <atomic>

#include "platform/logging/logger.h"

namespace kova {
namespace smartnic {
namespace demux {
// Messages of this library are made only up to this level (and up to Logger::logLevel); 4 at start.
extern std::atomic<int> library_log_level;
}  // namespace demux
}  // namespace smartnic
}  // namespace kova

// KOVA_SNDEMUX_LOG(level).tag(...).put(format, ...)
#define KOVA_SNDEMUX_LOG(level) KOVA_LOG(::kova::smartnic::demux::library_log_level, (level), "sndemux")
