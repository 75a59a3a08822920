// The batch span processor: ending a span only enqueues its record; a worker thread exports
// batches. The queue holds at most max_queue_size records; a record that finds it full is
// dropped and counted (logged at warning level at most once per 10 s). The worker wakes every
// schedule_delay, or early once the queue holds half its size or a full batch, and exports at
// most max_export_batch_size records per call.
// Threads: OnEnd from any thread (one short lock, no I/O); all exporting runs on the worker.
// Shutdown (also run by the destructor, with 5 s) exports what is queued within its timeout,
// drops and counts the rest, shuts the exporter down and joins the worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <vector>
#include <thread>

#include "wft/trace/span_processor.h"

#pragma GCC visibility push(hidden)

namespace kova {
namespace wft {
namespace trace {

struct BatchSpanProcessorOptions {
  size_t max_queue_size = 2048;                 // records; at least 1
  std::chrono::milliseconds schedule_delay{5000};  // between timed exports
  size_t max_export_batch_size = 512;           // records per Export; at least 1
};

class BatchSpanProcessor : public SpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, const BatchSpanProcessorOptions& options);
  ~BatchSpanProcessor() override;

  void OnEnd(std::unique_ptr<SpanData> span) override;
  void Shutdown(std::chrono::microseconds timeout) override;
  uint64_t DroppedSpans() const override { return dropped_.load(); }

 private:
  void Run();
  // Moves up to one batch off the queue into the empty *batch; call with mutex_ held.
  void TakeBatch(std::vector<std::unique_ptr<SpanData>>* batch);

  const BatchSpanProcessorOptions options_;
  const size_t wake_size_;  // queue length that wakes the worker early
  std::unique_ptr<SpanExporter> exporter_;  // used by the worker only, then by Shutdown

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::unique_ptr<SpanData>> queue_;  // oldest first
  // Exported records, cleared by the worker, handed back to ending threads' caches (at most
  // max_queue_size of them).
  std::vector<std::unique_ptr<SpanData>> recycled_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stop_deadline_;
  bool shut_down_ = false;  // Shutdown has been called (under shutdown_mutex_)
  std::mutex shutdown_mutex_;

  // Queue-full log: drops since the last line and when it was made.
  size_t unlogged_drops_ = 0;
  bool full_logged_ = false;
  std::chrono::steady_clock::time_point last_full_log_;

  std::atomic<uint64_t> dropped_{0};
  std::thread worker_;
};

}  // namespace trace
}  // namespace wft
}  // namespace kova

#pragma GCC visibility pop
