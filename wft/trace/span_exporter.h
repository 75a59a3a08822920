// The exporter interface of the tracing layer: takes finished span records and delivers them
// (standard output, a Jaeger agent over UDP, a collector over HTTP). An export reports failure
// through its result; nothing is retried.
// Threads: a processor calls Export from one thread at a time (the ending thread of the simple
// processor, the worker of the batch processor); Shutdown may come from any thread, after which
// every Export fails and sends nothing.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "wft/trace/span_data.h"

#pragma GCC visibility push(hidden)

namespace kova {
namespace wft {
namespace trace {

enum class ExportResult { kSuccess, kFailure };

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Delivers the records; kFailure when any part could not be sent or after Shutdown.
  virtual ExportResult Export(const std::vector<std::unique_ptr<SpanData>>& spans) = 0;
  // Stops the exporter within timeout; later exports fail. True when it stopped cleanly.
  virtual bool Shutdown(std::chrono::microseconds timeout = std::chrono::microseconds::max()) = 0;
};

}  // namespace trace
}  // namespace wft
}  // namespace kova

#pragma GCC visibility pop
