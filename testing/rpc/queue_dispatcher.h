// Test helper: a dispatcher that only queues; Drain() runs what is queued (and what those
// callbacks post) on the calling thread. Shows that an answer was posted, not run inline.
// Threads: Post from any thread; Drain from one thread at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include <boost/function.hpp>

#include "common/dispatcher.h"

namespace kova {
namespace testing {

class QueueDispatcher : public kova::Dispatcher {
 public:
  // The number of callbacks run.
  size_t Drain() {
    size_t ran = 0;
    for (;;) {
      boost::function<void()> next;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (queue_.empty()) return ran;
        next.swap(queue_.front());
        queue_.pop_front();
      }
      next();
      ++ran;
    }
  }
  size_t Queued() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return queue_.size();
  }

 protected:
  void PostImpl(const boost::function<void()>& callback) override {
    std::lock_guard<std::mutex> guard(mutex_);
    queue_.push_back(callback);
  }
  void DispatchImpl(const boost::function<void()>& callback) override { PostImpl(callback); }
  void RunImpl() override { Drain(); }
  void StopImpl(bool) override {}

 private:
  mutable std::mutex mutex_;
  std::deque<boost::function<void()>> queue_;
};

}  // namespace testing
}  // namespace kova
