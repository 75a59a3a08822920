/*
 * Runs the loop on its own thread; destruction stops it without draining, so handlers still queued
 * may never run.
 */
#include "testing/loop_thread.h"

namespace kova {
namespace testing {

// The work guard must exist before the thread starts, or run() could return at once for lack of
// work.
LoopThread::LoopThread() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

LoopThread::~LoopThread() {
  work_.reset();
  io_.stop();
  thread_.join();
}

}  // namespace testing
}  // namespace kova
