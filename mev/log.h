// Logging threshold and macro of libkova-pmclient (component "kova-mev").
#pragma once

#include <atomic>

#include "platform/logging/logger.h"

namespace kova {
namespace mev {
// Messages of this library are made only up to this level (and up to Logger::logLevel). Atomic,
// so it may be changed while other threads log.
extern std::atomic<int> library_log_level;
}  // namespace mev
}  // namespace kova

// KOVA_MEV_LOG(level).tag(...).put(format, ...)
#define KOVA_MEV_LOG(level) KOVA_LOG(::kova::mev::library_log_level, (level), "kova-mev")
