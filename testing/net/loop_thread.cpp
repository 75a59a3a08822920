/*
 * Runs an io_context on its own thread until destruction, and polls conditions for tests.
 */
#include "testing/net/loop_thread.h"

namespace kova {
namespace testing {

// The work guard keeps run() from returning while nothing is queued.
LoopThread::LoopThread() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

LoopThread::~LoopThread() {
  work_.reset();
  io_.stop();
  thread_.join();
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last check, so a zero timeout still tests once.
  return done();
}

}  // namespace testing
}  // namespace kova
