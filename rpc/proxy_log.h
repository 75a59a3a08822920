// Logging threshold of the stream proxy (component "kova-prx"), which lives in libkova-rpc;
// the stub resolver logs with it as well.
#pragma once

#include <atomic>

#include "platform/logging/logger.h"

namespace kova {
namespace proxy {
// Messages of the proxy are made only up to this level (and up to Logger::logLevel); 4 at load.
extern std::atomic<int> library_log_level;
}  // namespace proxy
}  // namespace kova

#define KOVA_PRX_LOG(level) KOVA_LOG(::kova::proxy::library_log_level, (level), "kova-prx")
