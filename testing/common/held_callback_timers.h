// Test timers that hand every timer to a ManualTimerFactory and keep a copy of the last one-shot
// callback: calling the copy stands for an expiry that was already queued on its loop when the
// timer was released, so it still runs.
//   kova::testing::ManualTimerFactory manual;
//   kova::testing::HeldCallbackTimers timers(manual);
//   ... code under test schedules on `timers`, then releases the timer ...
//   timers.last();
// Threads: `last` is written inside Schedule; read it once the schedule is known to have run
// (for instance after the manual factory shows it armed).
#pragma once

#include <chrono>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "common/timer.h"
#include "testing/common/manual_timer_factory.h"

namespace kova {
namespace testing {

class HeldCallbackTimers : public kova::TimerFactory {
 public:
  explicit HeldCallbackTimers(ManualTimerFactory& timers) : timers_(timers) {}
  boost::function<void()> last;

 private:
  boost::shared_ptr<Timer> ScheduleImpl(std::chrono::nanoseconds delay,
                                        const boost::function<void()>& callback) override {
    last = callback;
    return timers_.Schedule(delay, callback);
  }
  boost::shared_ptr<Timer> ScheduleRepeatedImpl(std::chrono::nanoseconds interval,
                                                const boost::function<void()>& callback,
                                                const TimerOptions& options) override {
    return timers_.ScheduleRepeated(interval, callback, options);
  }
  ManualTimerFactory& timers_;
};

}  // namespace testing
}  // namespace kova
