// Logging threshold and macro of libkova-rcf (component "RCF").
#pragma once

#include <atomic>

#include "platform/logging/logger.h"

namespace kova {
namespace rcf {
// Messages of this library are made only up to this level (and up to Logger::logLevel). Atomic,
// so it may be changed while other threads log.
extern std::atomic<int> library_log_level;
}  // namespace rcf
}  // namespace kova

// KOVA_RCF_LOG(level).tag(...).put(format, ...)
#define KOVA_RCF_LOG(level) KOVA_LOG(::kova::rcf::library_log_level, (level), "RCF")
