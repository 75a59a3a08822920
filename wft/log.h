// Logging threshold and macro of libkova-wft (component "wft"); its errors carry the tag
// kErrorTag.
#pragma once

#include <atomic>

#include "platform/logging/logger.h"

namespace kova {
namespace wft {
// Messages of this library are made only up to this level (and up to Logger::logLevel). Atomic,
// so it may be changed while other threads log.
extern std::atomic<int> library_log_level;

// The tag of every error line of the library.
constexpr const char kErrorTag[] = "errorCode:WFTEC000";
}  // namespace wft
}  // namespace kova

// KOVA_WFT_LOG(level).tag(...).put(format, ...)
#define KOVA_WFT_LOG(level) KOVA_LOG(::kova::wft::library_log_level, (level), "wft")
