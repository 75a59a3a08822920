// Logging of libkova-snops: component "sndemux", threshold kova::smartnic::ops::library_log_level.
// The logger itself is the one the loading process has: libkova-snops does not link it.
#pragma once

#include <atomic>

#include "platform/logging/logger.h"

namespace kova {
namespace smartnic {
namespace ops {
// Messages of this library are made only up to this level (and up to Logger::logLevel); 4 at start.
extern std::atomic<int> library_log_level;
}  // namespace ops
}  // namespace smartnic
}  // namespace kova

// KOVA_SNOPS_LOG(level).tag(...).put(format, ...)
#define KOVA_SNOPS_LOG(level) KOVA_LOG(::kova::smartnic::ops::library_log_level, (level), "sndemux")
