// Logging threshold and macro of libkova-crypto (component "kova-crypto").
#pragma once

#include <atomic>

#include "platform/logging/logger.h"

namespace kova {
namespace crypto {
// Messages of this library are made only up to this level (and up to Logger::logLevel). Atomic,
// so it may be changed while other threads log.
extern std::atomic<int> library_log_level;
}  // namespace crypto
}  // namespace kova

// KOVA_CRYPTO_LOG(level).tag(...).put(format, ...)
#define KOVA_CRYPTO_LOG(level) KOVA_LOG(::kova::crypto::library_log_level, (level), "kova-crypto")
