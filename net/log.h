// Logging threshold and macro of libkova-net (component "kova-net").
#pragma once

#include <atomic>

#include "platform/logging/logger.h"

namespace kova {
namespace net {
// Messages of this library are made only up to this level (and up to Logger::logLevel). Atomic,
// so it may be changed while other threads log.
extern std::atomic<int> library_log_level;
}  // namespace net
}  // namespace kova

// KOVA_NET_LOG(level).tag(...).put(format, ...)
#define KOVA_NET_LOG(level) KOVA_LOG(::kova::net::library_log_level, (level), "kova-net")
