// Logging threshold and macro of libkova-upm (component "upm"); its errors carry the tag
// kErrorTag.
#pragma once

#include <atomic>

#include "platform/logging/logger.h"

namespace kova {
namespace upm {
// Messages of this library are made only up to this level (and up to Logger::logLevel). Atomic,
// so it may be changed while other threads log.
extern std::atomic<int> library_log_level;

// The tag of every error line of the library.
constexpr const char kErrorTag[] = "errorCode:UPMEC000";
}  // namespace upm
}  // namespace kova

// KOVA_UPM_LOG(level).tag(...).put(format, ...)
#define KOVA_UPM_LOG(level) KOVA_LOG(::kova::upm::library_log_level, (level), "upm")
