// Log output for benchmarks: messages are still made (and the text kept alive for the
// optimiser) but never written, so a measurement counts the logging code and not the terminal.
#pragma once

#include <memory>

#include <benchmark/benchmark.h>

#include "platform/logging/logger.h"

namespace kova {
namespace bench {

class NullLogSink : public kova::LogSink {
 public:
  void Write(const kova::LogRecord& r) override { benchmark::DoNotOptimize(r.text.data()); }
};

// Installs a NullLogSink for its lifetime and puts the previous sink back afterwards.
struct QuietLogs {
  QuietLogs() : previous(kova::Logger::SetSink(std::make_shared<NullLogSink>())) {}
  ~QuietLogs() { kova::Logger::SetSink(previous); }
  QuietLogs(const QuietLogs&) = delete;
  QuietLogs& operator=(const QuietLogs&) = delete;
  std::shared_ptr<kova::LogSink> previous;
};

}  // namespace bench
}  // namespace kova
