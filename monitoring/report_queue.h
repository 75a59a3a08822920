// ReportQueue: the unbounded FIFO between the event types and the reporting worker.
// Threads: Push from any thread; Pop from the worker only. Pop is an interruption point of a
// boost::thread (it throws boost::thread_interrupted once interruption is requested, also with
// events queued). Pop takes everything queued at once into the consumer's batch and hands it
// out one by one, and Push wakes the consumer only when it sleeps, so a busy worker costs
// producers one lock and no wake-up per event. Elements are held by value in two vectors that
// trade places, so a steady stream of events allocates nothing in the queue itself.
#pragma once

#include <cstddef>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "monitoring/reported_event.h"

namespace kova {
namespace monitoring {

// One queued transition: the event and whether only the provider reporter gets it.
struct QueuedEvent {
  boost::shared_ptr<ReportedEvent> event;
  bool providerOnly = false;
};

class ReportQueue {
 public:
  ReportQueue() = default;
  ~ReportQueue();  // drops what is still queued
  ReportQueue(const ReportQueue&) = delete;
  ReportQueue& operator=(const ReportQueue&) = delete;

  void Push(boost::shared_ptr<ReportedEvent> event, bool providerOnly);
  // Waits while the queue is empty, then removes and returns the front.
  QueuedEvent Pop();

 private:
  boost::mutex mutex;
  boost::condition_variable ready;
  std::vector<QueuedEvent> events;  // guarded by mutex
  bool consumerWaiting = false;     // guarded by mutex
  std::vector<QueuedEvent> batch;   // the consumer's own
  std::size_t next = 0;             // the consumer's: first element of batch not handed out
};

}  // namespace monitoring
}  // namespace kova
