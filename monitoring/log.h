// Logging threshold and macro of libkova-monitoring (component "kova-monitoring").
#pragma once

#include <atomic>

#include "platform/logging/logger.h"

namespace kova {
namespace monitoring {
// Messages of this library are made only up to this level (and up to Logger::logLevel). Atomic,
// so it may be changed while other threads log. Event records do not follow it (event_logger.h).
extern std::atomic<int> library_log_level;
}  // namespace monitoring
}  // namespace kova

// KOVA_MON_LOG(level).tag(...).put(format, ...)
#define KOVA_MON_LOG(level) KOVA_LOG(::kova::monitoring::library_log_level, (level), "kova-monitoring")
