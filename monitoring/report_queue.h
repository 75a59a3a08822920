// ReportQueue: the unbounded FIFO between the event types and the reporting worker.
// Threads: Push from any thread; Pop from the worker only. Pop is an interruption point of a
// boost::thread (it throws boost::thread_interrupted once interruption is requested, also with
// events queued). Pop takes everything queued at once into the consumer's batch and hands it
// out one by one, and Push wakes the consumer only when it sleeps, so a busy worker costs
// producers one lock and no wake-up per event.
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
  std::deque<boost::shared_ptr<WrappedEvent>> events;  // guarded by mutex
  bool consumerWaiting = false;                        // guarded by mutex
  std::deque<boost::shared_ptr<WrappedEvent>> batch;   // the consumer's own
};

}  // namespace monitoring
}  // namespace kova
