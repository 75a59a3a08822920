// Logging threshold and macro of libkova-common (component "kova-core").
#pragma once

#include <atomic>

#include "platform/logging/logger.h"

namespace kova {
namespace core {
// Messages of this library are made only up to this level (and up to Logger::logLevel). Atomic,
// so it may be changed while other threads log.
extern std::atomic<int> library_log_level;
}  // namespace core
}  // namespace kova

// KOVA_CORE_LOG(level).tag(...).put(format, ...)
#define KOVA_CORE_LOG(level) KOVA_LOG(::kova::core::library_log_level, (level), "kova-core")
