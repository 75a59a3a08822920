// Logging threshold and macro of libkova-rpc (component "kova-rpc").
#pragma once

#include <atomic>

#include "platform/logging/logger.h"

namespace kova {
namespace rpc {
// Messages of this library are made only up to this level (and up to Logger::logLevel). Atomic,
// so it may be changed while other threads log.
extern std::atomic<int> library_log_level;
}  // namespace rpc
}  // namespace kova

// KOVA_RPC_LOG(level).tag(...).put(format, ...)
#define KOVA_RPC_LOG(level) KOVA_LOG(::kova::rpc::library_log_level, (level), "kova-rpc")
