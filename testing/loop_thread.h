// Test helper: an asio event loop on a thread of its own, kept running until the object goes,
// with a way to run a function on it and wait for the result, and a drain that returns once
// everything queued before it has run (a wait on the loop instead of a sleep).
// Threads: Run and Drain may be called from any thread but the loop's own.
#pragma once

#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "testing/wait_until.h"

namespace kova {
namespace testing {

class LoopThread {
 public:
  LoopThread();
  ~LoopThread();  // stops the loop and joins the thread
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  boost::asio::io_context& io() { return io_; }
  std::thread::id thread_id() const { return thread_.get_id(); }

  // Runs `fn` on the loop and returns its result; an exception it throws is rethrown here.
  template <class F>
  auto Run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // Waits until every handler posted before this call has run.
  void Drain() {
    Run([] {});
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace testing
}  // namespace kova
