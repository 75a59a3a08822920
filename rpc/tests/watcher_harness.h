// What the keep-alive and ping tests share: virtual time (ManualTimerFactory, also read as the
// steady clock), an I/O dispatcher over a test-owned io_context that runs posted tasks only when
// the test polls, a RecordingRpcConnection, log capture at level 6, and a timer factory whose
// timers keep running after their handle is released (a timer that already fired on the loop
// when it was cancelled), to reach the callbacks that find their target gone.
#pragma once

#include <chrono>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "common/dispatcher.h"
#include "common/timer.h"
#include "rpc/log.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/log_capture.h"
#include "testing/rpc/recording_rpc_connection.h"

namespace kova {
namespace rpc {
namespace test {

// Hands out handles whose release cancels nothing; the real timers stay armed on `inner`.
class UncancellableTimerFactory : public kova::TimerFactory {
 public:
  explicit UncancellableTimerFactory(kova::TimerFactory& inner) : inner_(inner) {}

 private:
  class Handle : public kova::Timer {
   public:
    Handle() : kova::Timer(boost::function<void()>(), kova::TimerOptions::Default) {}

   private:
    void CancelImpl() override {}
  };

  boost::shared_ptr<kova::Timer> ScheduleImpl(std::chrono::nanoseconds delay,
                                              const boost::function<void()>& callback) override {
    kept_.push_back(inner_.Schedule(delay, callback));
    return boost::make_shared<Handle>();
  }
  boost::shared_ptr<kova::Timer> ScheduleRepeatedImpl(std::chrono::nanoseconds interval,
                                                      const boost::function<void()>& callback,
                                                      const kova::TimerOptions& options) override {
    kept_.push_back(inner_.ScheduleRepeated(interval, callback, options));
    return boost::make_shared<Handle>();
  }

  kova::TimerFactory& inner_;
  std::vector<boost::shared_ptr<kova::Timer>> kept_;
};

class WatcherTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  // Virtual time, as the steady clock of the code under test.
  Clock::time_point Now() const { return Clock::time_point(timers_.Now()); }
  uint64_t NowNs() const { return static_cast<uint64_t>(timers_.Now().count()); }
  std::function<Clock::time_point()> VirtualClock() {
    return [this] { return Now(); };
  }

  // Advances virtual time (running due timers), then runs the posted tasks.
  void Step(std::chrono::nanoseconds by) {
    timers_.Advance(by);
    Poll();
  }
  size_t Poll() {
    io_.restart();
    return io_.poll();
  }

  std::vector<kova::testing::RecordingRpcConnection::SentMessage> Sent() const { return connection_->Sent(); }

  kova::testing::ManualTimerFactory timers_;
  boost::asio::io_context io_;
  kova::AsioDispatcher dispatcher_{io_};
  boost::shared_ptr<kova::testing::RecordingRpcConnection> connection_ =
      kova::testing::RecordingRpcConnection::Create(7, timers_);
  kova::testing::LogCapture logs_;
  kova::testing::ScopedLogLevel level_{kova::rpc::library_log_level, kova::log_level::kTrace};
};

}  // namespace test
}  // namespace rpc
}  // namespace kova
