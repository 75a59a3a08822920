// Test exporter of the tracing layer: records every exported span, the size of each Export call
// and the exporting thread; can hold exports at a gate to keep the worker busy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "wft/trace/span_exporter.h"

#pragma GCC visibility push(hidden)

namespace kova {
namespace wft {
namespace trace {

struct ExportLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SpanData> spans;
  std::vector<size_t> batch_sizes;
  std::vector<std::thread::id> threads;
  bool shut_down = false;
  bool gate_closed = false;
  int exports_entered = 0;

  size_t SpanCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return spans.size();
  }
  // Until pred() holds (under the lock) or timeout; true when it held.
  template <class Pred>
  bool WaitFor(std::chrono::milliseconds timeout, Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
  void OpenGate() {
    std::lock_guard<std::mutex> lock(mutex);
    gate_closed = false;
    changed.notify_all();
  }
};

class RecordingExporter : public SpanExporter {
 public:
  explicit RecordingExporter(std::shared_ptr<ExportLog> log) : log_(std::move(log)) {}

  ExportResult Export(const std::vector<std::unique_ptr<SpanData>>& spans) override {
    std::unique_lock<std::mutex> lock(log_->mutex);
    ++log_->exports_entered;
    log_->changed.notify_all();
    log_->changed.wait(lock, [&] { return !log_->gate_closed; });
    if (log_->shut_down) return ExportResult::kFailure;
    log_->batch_sizes.push_back(spans.size());
    log_->threads.push_back(std::this_thread::get_id());
    for (const auto& span : spans) log_->spans.push_back(*span);
    log_->changed.notify_all();
    return ExportResult::kSuccess;
  }
  bool Shutdown(std::chrono::microseconds) override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->shut_down = true;
    log_->changed.notify_all();
    return true;
  }

 private:
  std::shared_ptr<ExportLog> log_;
};

}  // namespace trace
}  // namespace wft
}  // namespace kova

#pragma GCC visibility pop
