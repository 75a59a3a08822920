// Logging threshold and macro of libkova-tarkdb (component "tarkdb-client").
#pragma once

#include <atomic>

#include "platform/logging/logger.h"

namespace kova {
namespace tarkdb {
// Messages of this library are made only up to this level (and up to Logger::logLevel). Atomic,
// so it may be changed while other threads log. Starts at 4.
extern std::atomic<int> library_log_level;
}  // namespace tarkdb
}  // namespace kova

// KOVA_TARKDB_LOG(level).tag(...).put(format, ...)
#define KOVA_TARKDB_LOG(level) KOVA_LOG(::kova::tarkdb::library_log_level, (level), "tarkdb-client")
