/*
 * Queues callbacks under a lock and runs them in posting order on the thread that calls
 * RunPending.
 */
#include "testing/monitoring/drain_dispatcher.h"

namespace kova {
namespace testing {

void DrainDispatcher::PostImpl(const boost::function<void()>& callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(callback);
}

size_t DrainDispatcher::RunPending() {
  size_t ran = 0;
  for (;;) {
    boost::function<void()> next;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) return ran;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run with the lock released, because a callback may post again and PostImpl takes the same
    // mutex.
    next();
    ++ran;
  }
}

}  // namespace testing
}  // namespace kova
