#include "monitoring/report_queue.h"

#include <utility>

#include <boost/thread/thread.hpp>

namespace kova {
namespace monitoring {

ReportQueue::~ReportQueue() = default;

void ReportQueue::Push(boost::shared_ptr<WrappedEvent> wrapped) {
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    events.push_back(std::move(wrapped));
  }
  ready.notify_one();
}

boost::shared_ptr<WrappedEvent> ReportQueue::Pop() {
  // Checked before the wait too, so an interrupted worker stops even with events queued.
  boost::this_thread::interruption_point();
  boost::unique_lock<boost::mutex> lock(mutex);
  while (events.empty()) ready.wait(lock);
  boost::shared_ptr<WrappedEvent> front = std::move(events.front());
  events.pop_front();
  return front;
}

}  // namespace monitoring
}  // namespace kova
