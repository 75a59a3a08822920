// Logging threshold and macros of libkova-metrics (component "kova-metrics").
#pragma once

#include <atomic>

#include "platform/logging/logger.h"

namespace kova {
namespace metrics {
// Messages of this library are made only up to this level (and up to Logger::logLevel). Atomic,
// so it may be changed while other threads log.
extern std::atomic<int> library_log_level;
}  // namespace metrics
}  // namespace kova

// KOVA_METRICS_LOG(level).tag(...).put(format, ...)
#define KOVA_METRICS_LOG(level) KOVA_LOG(::kova::metrics::library_log_level, (level), "kova-metrics")

// Header templates of the metrics library (handles, counters) are compiled into every library
// that counts and log with that library's threshold and component. A library other than
// libkova-metrics defines both macros before including any metrics header, for example
//   #define KOVA_METRICS_CLIENT_LOG_LEVEL ::kova::rpc::library_log_level
//   #define KOVA_METRICS_CLIENT_LOG_COMPONENT "kova-rpc"
#ifndef KOVA_METRICS_CLIENT_LOG_LEVEL
#define KOVA_METRICS_CLIENT_LOG_LEVEL ::kova::metrics::library_log_level
#endif
#ifndef KOVA_METRICS_CLIENT_LOG_COMPONENT
#define KOVA_METRICS_CLIENT_LOG_COMPONENT "kova-metrics"
#endif
#define KOVA_METRICS_CLIENT_LOG(level) \
  KOVA_LOG(KOVA_METRICS_CLIENT_LOG_LEVEL, (level), KOVA_METRICS_CLIENT_LOG_COMPONENT)
