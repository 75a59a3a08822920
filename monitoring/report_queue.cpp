#include "monitoring/report_queue.h"

#include <utility>

#include <boost/thread/thread.hpp>

namespace kova {
namespace monitoring {

namespace {
// A batch vector that grew past this many elements during a burst gives its memory back once
// drained, instead of keeping the burst's size for the rest of the process.
constexpr std::size_t kKeptCapacity = 4096;
}  // namespace

ReportQueue::~ReportQueue() = default;

void ReportQueue::Push(boost::shared_ptr<ReportedEvent> event, bool providerOnly) {
  bool wake;
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    events.push_back(QueuedEvent{std::move(event), providerOnly});
    wake = consumerWaiting;
  }
  if (wake) ready.notify_one();
}

QueuedEvent ReportQueue::Pop() {
  // Checked before the wait too, so an interrupted worker stops even with events queued.
  boost::this_thread::interruption_point();
  if (next == batch.size()) {
    if (batch.capacity() > kKeptCapacity) {
      std::vector<QueuedEvent>().swap(batch);
    } else {
      batch.clear();
    }
    next = 0;
    boost::unique_lock<boost::mutex> lock(mutex);
    while (events.empty()) {
      consumerWaiting = true;
      try {
        ready.wait(lock);
      } catch (...) {
        consumerWaiting = false;
        throw;
      }
      consumerWaiting = false;
    }
    batch.swap(events);
  }
  return std::move(batch[next++]);
}

}  // namespace monitoring
}  // namespace kova
