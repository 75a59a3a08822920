// Test helper: a dispatcher whose posted callbacks wait until the test drains them on its own
// thread (RunPending), so timer ticks on a ManualTimerFactory and the work they post run in a
// known order without any thread.
// Threads: Post from any thread; RunPending on one thread.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include <boost/function.hpp>

#include "common/dispatcher.h"

namespace kova {
namespace testing {

class DrainDispatcher : public kova::Dispatcher {
 public:
  // Runs queued callbacks, also those they queue, until none is left; returns how many ran.
  size_t RunPending();

 protected:
  void PostImpl(const boost::function<void()>& callback) override;
  void DispatchImpl(const boost::function<void()>& callback) override { PostImpl(callback); }
  void RunImpl() override { RunPending(); }
  void StopImpl(bool) override {}

 private:
  std::mutex mutex_;
  std::deque<boost::function<void()>> queue_;
};

}  // namespace testing
}  // namespace kova
