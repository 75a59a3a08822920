// Span processors: what happens to a span record when its span ends. The simple processor
// exports each record at once on the ending thread; the batch processor (batch_span_processor.h)
// queues records for a worker thread.
// Threads: OnEnd is called from any thread that ends a span. Shutdown stops the processor (and
// its exporter); records arriving afterwards are counted as dropped, never exported.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "wft/trace/span_data.h"
#include "wft/trace/span_exporter.h"

#pragma GCC visibility push(hidden)

namespace kova {
namespace wft {
namespace trace {

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Takes the record of a span that just ended.
  virtual void OnEnd(std::unique_ptr<SpanData> span) = 0;
  // Delivers what is pending within timeout, drops the rest (counted), shuts the exporter down.
  // Later calls do nothing.
  virtual void Shutdown(std::chrono::microseconds timeout) = 0;
  // Records that were never exported: queue full, shutdown, or left at shutdown.
  virtual uint64_t DroppedSpans() const = 0;
};

// exporter.Export(spans), with an exception turned into kFailure and an error line (tag
// "errorCode:WFTEC000"), since exports run on processor threads that must not see one.
ExportResult SafeExport(SpanExporter& exporter, const std::vector<std::unique_ptr<SpanData>>& spans);

class SimpleSpanProcessor : public SpanProcessor {
 public:
  explicit SimpleSpanProcessor(std::unique_ptr<SpanExporter> exporter);
  ~SimpleSpanProcessor() override;

  void OnEnd(std::unique_ptr<SpanData> span) override;
  void Shutdown(std::chrono::microseconds timeout) override;
  uint64_t DroppedSpans() const override { return dropped_.load(); }

 private:
  std::mutex mutex_;  // one export at a time; guards exporter_ and shut_down_
  std::unique_ptr<SpanExporter> exporter_;
  bool shut_down_ = false;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace trace
}  // namespace wft
}  // namespace kova

#pragma GCC visibility pop
