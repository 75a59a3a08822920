#include "wft/trace/batch_span_processor.h"

#include <algorithm>
#include <iterator>

#include "wft/log.h"

namespace kova {
namespace wft {
namespace trace {
namespace {

constexpr std::chrono::seconds kFullLogInterval{10};

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::microseconds timeout) {
  auto now = std::chrono::steady_clock::now();
  if (timeout > std::chrono::hours(24 * 365)) return std::chrono::steady_clock::time_point::max();
  return now + timeout;
}

}  // namespace

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, const BatchSpanProcessorOptions& options)
    : options_{std::max<size_t>(options.max_queue_size, 1), options.schedule_delay,
               std::max<size_t>(options.max_export_batch_size, 1)},
      wake_size_(std::max<size_t>(1, std::min(options_.max_queue_size / 2, options_.max_export_batch_size))),
      exporter_(std::move(exporter)) {
  queue_.reserve(std::min<size_t>(options_.max_queue_size, size_t{1} << 16));
  worker_ = std::thread([this] { Run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() { Shutdown(std::chrono::seconds(5)); }

void BatchSpanProcessor::OnEnd(std::unique_ptr<SpanData> span) {
  size_t log_count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      dropped_.fetch_add(1);
      return;
    }
    if (queue_.size() >= options_.max_queue_size) {
      dropped_.fetch_add(1);
      ++unlogged_drops_;
      auto now = std::chrono::steady_clock::now();
      if (!full_logged_ || now - last_full_log_ >= kFullLogInterval) {
        full_logged_ = true;
        last_full_log_ = now;
        log_count = unlogged_drops_;
        unlogged_drops_ = 0;
      }
    } else {
      queue_.push_back(std::move(span));
      if (queue_.size() == wake_size_) wake_.notify_one();
    }
    if (!recycled_.empty()) {
      for (size_t room = SpanDataCacheRoom(); room > 0 && !recycled_.empty(); --room) {
        CacheSpanData(std::move(recycled_.back()));
        recycled_.pop_back();
      }
    }
  }
  if (log_count != 0) {
    KOVA_WFT_LOG(log_level::kWarning).put("Workflow trace queue full, %zu spans dropped", log_count);
  }
}

void BatchSpanProcessor::TakeBatch(std::vector<std::unique_ptr<SpanData>>* batch) {
  if (queue_.size() <= options_.max_export_batch_size) {
    // The whole queue in O(1): the queue takes over the batch's emptied storage, so OnEnd
    // neither waits long for the lock nor finds it reallocating.
    batch->swap(queue_);
    return;
  }
  size_t n = options_.max_export_batch_size;
  std::move(queue_.begin(), queue_.begin() + n, std::back_inserter(*batch));
  queue_.erase(queue_.begin(), queue_.begin() + n);
}

void BatchSpanProcessor::Run() {
  std::vector<std::unique_ptr<SpanData>> batch;  // reused; cleared outside the lock
  batch.reserve(queue_.capacity());
  // Exports one batch without the lock; false when there was nothing to take.
  auto export_one = [&](std::unique_lock<std::mutex>& lock) {
    TakeBatch(&batch);
    if (batch.empty()) return false;
    lock.unlock();
    SafeExport(*exporter_, batch);
    for (auto& record : batch) record->Clear();
    lock.lock();
    // Cleared records go back to the ending threads; past the bound they are freed here.
    for (auto& record : batch) {
      if (recycled_.size() >= options_.max_queue_size) break;
      recycled_.push_back(std::move(record));
    }
    lock.unlock();
    batch.clear();
    lock.lock();
    return true;
  };
  std::unique_lock<std::mutex> lock(mutex_);
  auto next_timed = std::chrono::steady_clock::now() + options_.schedule_delay;
  while (!stopping_) {
    wake_.wait_until(lock, next_timed, [&] { return stopping_ || queue_.size() >= wake_size_; });
    if (stopping_) break;
    bool timed = std::chrono::steady_clock::now() >= next_timed;
    if (queue_.size() < wake_size_ && !timed) continue;  // spurious wake
    // A timed round empties the queue; an early one exports while a wake-up's worth is queued.
    while (export_one(lock) && !stopping_ && (timed ? !queue_.empty() : queue_.size() >= wake_size_)) {
    }
    if (timed) next_timed = std::chrono::steady_clock::now() + options_.schedule_delay;
  }
  // Shutdown: deliver what is queued until the deadline, then drop the rest.
  while (!queue_.empty() && std::chrono::steady_clock::now() < stop_deadline_) export_one(lock);
  dropped_.fetch_add(queue_.size());
  queue_.clear();
  recycled_.clear();
}

void BatchSpanProcessor::Shutdown(std::chrono::microseconds timeout) {
  std::lock_guard<std::mutex> once(shutdown_mutex_);
  if (shut_down_) return;
  shut_down_ = true;
  auto deadline = DeadlineAfter(timeout);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    stop_deadline_ = deadline;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  auto now = std::chrono::steady_clock::now();
  auto left = deadline > now ? std::chrono::duration_cast<std::chrono::microseconds>(deadline - now)
                             : std::chrono::microseconds(0);
  if (deadline == std::chrono::steady_clock::time_point::max()) left = std::chrono::microseconds::max();
  exporter_->Shutdown(left);
}

}  // namespace trace
}  // namespace wft
}  // namespace kova
