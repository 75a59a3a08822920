// Virtual-time timers for tests: a kova::TimerFactory whose clock moves only when the test says
// so, and which records every schedule and cancel for the test to read.
//
// How to advance time:
//   kova::testing::ManualTimerFactory timers;          // virtual time starts at 0
//   Widget widget(timers);                             // code under test takes a TimerFactory&
//   timers.Advance(std::chrono::milliseconds(100));    // due callbacks run here, inside Advance
// Nothing ever fires on its own. Advance(d) moves the clock forward by d and runs, on the calling
// thread, every callback that falls due on the way, in order of due time (ties in the order the
// timers were armed); while a callback runs, Now() reads its due time. Timers that callbacks arm
// or re-arm inside the window also run in it. Code that expects its timers on its own event loop
// gets the Advance posted there:
//   boost::asio::post(io, [&] { timers.Advance(std::chrono::seconds(5)); });
// A callback may call Advance itself to stand for a callback that takes time: the repeated
// timer whose callback it is then skips the grid points already over, as AsioTimerFactory does.
//
// Same inputs refused as AsioTimerFactory (null for a negative delay or interval and for a zero
// interval with `aligned`); one-shot timers fall due `delay` after Now() (a zero delay at the
// next Advance, even Advance(0)); repeated ones on Now() + k * interval, or from the next whole
// multiple of the interval in virtual time when aligned. Released timers never fire. Schedule,
// Cancel and the readers may be called from any thread; callbacks run without any lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/timer.h"

namespace kova {
namespace testing {

class ManualTimerFactory : public kova::TimerFactory {
 public:
  enum class Kind { kOneShot, kRepeated };

  struct ScheduleRecord {
    uint64_t id = 0;  // the timer's id; 0 when refused
    Kind kind = Kind::kOneShot;
    std::chrono::nanoseconds delay{0};  // delay or interval exactly as passed
    bool aligned = false;
    bool accepted = false;           // false: the factory returned null
    std::chrono::nanoseconds at{0};  // virtual time of the call
  };

  struct CancelRecord {
    uint64_t id = 0;  // every Cancel call, also repeated ones
    std::chrono::nanoseconds at{0};
  };

  ManualTimerFactory();
  ~ManualTimerFactory() override;

  // Moves virtual time forward by `by` (>= 0, else std::invalid_argument) and runs every due
  // callback on the calling thread. An exception from a callback propagates out of Advance.
  void Advance(std::chrono::nanoseconds by);

  std::chrono::nanoseconds Now() const;
  std::vector<ScheduleRecord> Schedules() const;
  std::vector<CancelRecord> Cancels() const;
  // Timers still alive that will fire again (armed, not cancelled, not done).
  size_t ArmedCount() const;

  struct Core;

 private:
  boost::shared_ptr<Timer> ScheduleImpl(std::chrono::nanoseconds delay,
                                        const boost::function<void()>& callback) override;
  boost::shared_ptr<Timer> ScheduleRepeatedImpl(std::chrono::nanoseconds interval,
                                                const boost::function<void()>& callback,
                                                const TimerOptions& options) override;

  boost::shared_ptr<Core> core_;
};

}  // namespace testing
}  // namespace kova
