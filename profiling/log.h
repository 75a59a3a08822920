// Logging threshold and macro of libkova-profiling (component "kova-profiling").
#pragma once

#include <atomic>

#include "platform/logging/logger.h"

namespace kova {
namespace profiling {
// Messages of this library are made only up to this level (and up to Logger::logLevel). Atomic,
// so it may be changed while other threads log.
extern std::atomic<int> library_log_level;
}  // namespace profiling
}  // namespace kova

// KOVA_PROFILING_LOG(level).put(format, ...)
#define KOVA_PROFILING_LOG(level) KOVA_LOG(::kova::profiling::library_log_level, (level), "kova-profiling")
