/*
 * Exports each span on the thread that ended it, as a batch of one, and turns exporter exceptions
 * into a failure result. One mutex covers both OnEnd and Shutdown, so a shutdown waits for a
 * running export and later spans find the flag set.
 */
#include "wft/trace/span_processor.h"

#include <exception>
#include <vector>

#include "wft/log.h"

namespace kova {
namespace wft {
namespace trace {

ExportResult SafeExport(SpanExporter& exporter, const std::vector<std::unique_ptr<SpanData>>& spans) {
  try {
    return exporter.Export(spans);
  } catch (const std::exception& e) {
    KOVA_WFT_LOG(log_level::kError).tag(kErrorTag).put("Workflow trace export failed: %s", e.what());
  } catch (...) {
    KOVA_WFT_LOG(log_level::kError).tag(kErrorTag).put("Workflow trace export failed");
  }
  return ExportResult::kFailure;
}

SimpleSpanProcessor::SimpleSpanProcessor(std::unique_ptr<SpanExporter> exporter) : exporter_(std::move(exporter)) {}

SimpleSpanProcessor::~SimpleSpanProcessor() { Shutdown(std::chrono::microseconds::max()); }

void SimpleSpanProcessor::OnEnd(std::unique_ptr<SpanData> span) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A processor built with a null exporter counts its spans as dropped instead of failing.
  if (shut_down_ || !exporter_) {
    dropped_.fetch_add(1);
    return;
  }
  std::vector<std::unique_ptr<SpanData>> batch;
  batch.push_back(std::move(span));
  SafeExport(*exporter_, batch);
}

void SimpleSpanProcessor::Shutdown(std::chrono::microseconds timeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An explicit Shutdown is followed by another from the destructor; this check lets the exporter
  // see just the first.
  if (shut_down_) return;
  shut_down_ = true;
  if (exporter_) exporter_->Shutdown(timeout);
}

}  // namespace trace
}  // namespace wft
}  // namespace kova
