#include "monitoring/report_queue.h"

#include <utility>

#include <boost/thread/thread.hpp>

namespace kova {
namespace monitoring {

ReportQueue::~ReportQueue() = default;

void ReportQueue::Push(boost::shared_ptr<WrappedEvent> wrapped) {
  bool wake;
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    events.push_back(std::move(wrapped));
    wake = consumerWaiting;
  }
  if (wake) ready.notify_one();
}

boost::shared_ptr<WrappedEvent> ReportQueue::Pop() {
  // Checked before the wait too, so an interrupted worker stops even with events queued.
  boost::this_thread::interruption_point();
  if (batch.empty()) {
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
  boost::shared_ptr<WrappedEvent> front = std::move(batch.front());
  batch.pop_front();
  return front;
}

}  // namespace monitoring
}  // namespace kova
