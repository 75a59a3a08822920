// ReportQueue: the unbounded FIFO between the event types and the reporting worker.
// Threads: Push from any thread; Pop from the worker only. Pop is an interruption point of a
// boost::thread (it throws boost::thread_interrupted once interruption is requested).
#pragma once

#include <deque>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "monitoring/reported_event.h"

namespace kova {
namespace monitoring {

class ReportQueue {
 public:
  ReportQueue() = default;
  ~ReportQueue();  // drops what is still queued
  ReportQueue(const ReportQueue&) = delete;
  ReportQueue& operator=(const ReportQueue&) = delete;

  void Push(boost::shared_ptr<WrappedEvent> wrapped);
  // Waits while the queue is empty, then removes and returns the front.
  boost::shared_ptr<WrappedEvent> Pop();

 private:
  boost::mutex mutex;
  boost::condition_variable ready;
  std::deque<boost::shared_ptr<WrappedEvent>> events;
};

}  // namespace monitoring
}  // namespace kova
