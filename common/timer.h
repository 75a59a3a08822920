// One-shot and fixed-rate timers. Components hold a TimerFactory& and keep each timer as a
// boost::shared_ptr<Timer> for as long as it is to live; releasing the pointer stops it.
// AsioTimerFactory runs timers on a boost::asio::io_context, NoopTimerFactory never fires.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

namespace kova {

struct TimerOptions {
  // Repeated timers only: the first expiry falls on the next wall-clock (system_clock) instant
  // that is a whole multiple of the interval; later ones follow on the steady clock. Default false.
  bool aligned = false;

  // aligned == false.
  static const TimerOptions Default;
};

class Timer : private boost::noncopyable {
 public:
  virtual ~Timer();

  // Stops the timer from any thread: the callback is released at once and is not started
  // again; a callback that is already running completes. Never fails.
  void Cancel() { CancelImpl(); }

  // Next timer id of the process: 1, 2, ... (atomic, usable from any thread).
  static uint64_t GetID();

 protected:
  Timer(const boost::function<void()>& callback, const TimerOptions& options);

  boost::function<void()> callback_;
  TimerOptions options_;

 private:
  virtual void CancelImpl() = 0;
};

class TimerFactory : private boost::noncopyable {
 public:
  virtual ~TimerFactory();

  // One-shot timer calling `callback` once, `delay` after now, on the factory's loop (never
  // inside this call). Returns null when the timer cannot be scheduled (negative delay).
  boost::shared_ptr<Timer> Schedule(std::chrono::nanoseconds delay, const boost::function<void()>& callback) {
    return ScheduleImpl(delay, callback);
  }

  // Fixed-rate timer calling `callback` every `interval` until cancelled or released. Expiries
  // stay on the grid start + k * interval; ones missed while the callback or the loop was late
  // are skipped, never run in a burst. Returns null when the timer cannot be scheduled
  // (negative interval, or zero interval with `aligned`).
  boost::shared_ptr<Timer> ScheduleRepeated(std::chrono::nanoseconds interval, const boost::function<void()>& callback,
                                            const TimerOptions& options) {
    return ScheduleRepeatedImpl(interval, callback, options);
  }

 private:
  virtual boost::shared_ptr<Timer> ScheduleImpl(std::chrono::nanoseconds delay,
                                                const boost::function<void()>& callback) = 0;
  virtual boost::shared_ptr<Timer> ScheduleRepeatedImpl(std::chrono::nanoseconds interval,
                                                        const boost::function<void()>& callback,
                                                        const TimerOptions& options) = 0;
};

// Timers that wait on `io` and call back on whichever thread runs it. The factory keeps no list
// of its timers, so they keep working after it is destroyed (the loop must outlive them).
class AsioTimerFactory : public TimerFactory {
 public:
  explicit AsioTimerFactory(boost::asio::io_context& io);
  ~AsioTimerFactory() override;

 private:
  boost::shared_ptr<Timer> ScheduleImpl(std::chrono::nanoseconds delay,
                                        const boost::function<void()>& callback) override;
  boost::shared_ptr<Timer> ScheduleRepeatedImpl(std::chrono::nanoseconds interval,
                                                const boost::function<void()>& callback,
                                                const TimerOptions& options) override;

  boost::asio::io_context& io_;
};

// Timers that never fire; both operations always return a timer.
class NoopTimerFactory : public TimerFactory {
 public:
  NoopTimerFactory();
  ~NoopTimerFactory() override;

 private:
  boost::shared_ptr<Timer> ScheduleImpl(std::chrono::nanoseconds delay,
                                        const boost::function<void()>& callback) override;
  boost::shared_ptr<Timer> ScheduleRepeatedImpl(std::chrono::nanoseconds interval,
                                                const boost::function<void()>& callback,
                                                const TimerOptions& options) override;
};

}  // namespace kova
