// The timer behind AsioTimerFactory: a state machine over one steady_timer whose expiries stay
// on a fixed grid. Private to libkova-common; callers only see kova::Timer.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include "common/spin_lock.h"
#include "common/timer.h"

namespace kova {
namespace impl {

class AsioTimer : public Timer, public boost::enable_shared_from_this<AsioTimer> {
 public:
  enum Kind : uint32_t { kOneShot = 0, kRepeated = 1 };
  enum State : uint32_t { kInit = 0, kScheduled = 1, kExecuting = 2, kCancelled = 3, kError = 4, kDone = 5 };

  // A timer in Init; nothing is armed until Schedule().
  AsioTimer(boost::asio::io_context& io, Kind kind, std::chrono::nanoseconds interval,
            const boost::function<void()>& callback, const TimerOptions& options);
  ~AsioTimer() override;

  // First scheduling; the timer must already be owned by a boost::shared_ptr. False (with an
  // error line) when the interval is refused or the wait cannot be armed.
  bool Schedule();

  uint64_t id() const { return id_; }

  // "Init", "Scheduled", ... or "<INVALID>".
  static const char* StateName(uint32_t state);

  // Completion of a wait: runs Handler on the timer if it still exists.
  static void TimerHandler(const boost::weak_ptr<AsioTimer>& self, unsigned long id,
                           const boost::system::error_code& status);

 private:
  void CancelImpl() override;

  // Re-arm on the grid at steady time `now` (ns), lock held. False after the Error transition.
  bool ScheduleImpl(boost::function<void()>& released, int64_t now);
  // Arms the wait for `delay`, lock held.
  bool ScheduleAsio(std::chrono::nanoseconds delay);
  void Handler(const boost::system::error_code& status);
  // Moves to `target`; the final states hand the callback over to `released`, which the caller
  // destroys once the lock is gone (its destructor may release this or another timer). While
  // the callback is being called it stays; the completion handler releases it afterwards.
  void ChangeState(State target, boost::function<void()>& released);
  void ReleaseCallback(boost::function<void()>& released);
  const char* state_name() const { return StateName(state_); }

  const uint64_t id_;
  const Kind kind_;
  const std::chrono::nanoseconds interval_;
  State state_ = kInit;
  int64_t epoch_ = 0;         // steady-clock ns, origin of the expiry grid
  int64_t next_expiry_ = 0;   // steady-clock ns, the grid point armed last
  uint64_t cycle_ = 0;        // grid index of next_expiry_
  bool in_callback_ = false;  // the callback is being called: nobody may free it meanwhile
  // A steady_timer bound to the io_context's own executor type: no type-erased executor in
  // every completion.
  boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                    boost::asio::io_context::executor_type>
      timer_;
  // Guards all of the above but id_; never held during the callback. Held only for a few
  // steps (and the debug lines of a transition), so a one-byte spin lock serves.
  SpinLock mutex_;
};

}  // namespace impl
}  // namespace kova
