/*
 * Implements the two timer factories and the timer that never fires. The asio factory sends both
 * kinds of request through one helper, which builds a timer, starts it and turns a refusal into a
 * null pointer. The noop factory has no start step and so returns a timer for whatever duration it
 * is given. Ids come from atomic counters, so they can be drawn on several threads at once.
 */
#include "common/timer.h"

#include <atomic>

#include <boost/make_shared.hpp>

#include "common/detail/asio_timer.h"
#include "common/detail/noop_timer.h"
#include "common/log.h"

namespace kova {

namespace {

// Holds the next id to hand out, while NoopTimer::id below holds the last one used; both sequences
// begin at 1.
std::atomic<uint64_t> next_timer_id{1};

boost::shared_ptr<Timer> MakeAsioTimer(boost::asio::io_context& io, impl::AsioTimer::Kind kind,
                                       std::chrono::nanoseconds interval, const boost::function<void()>& callback,
                                       const TimerOptions& options) {
  boost::shared_ptr<impl::AsioTimer> timer = boost::make_shared<impl::AsioTimer>(io, kind, interval, callback, options);
  // When the start is refused, the local pointer releases the new timer on return and the caller
  // sees only null.
  if (!timer->Schedule()) {
    return boost::shared_ptr<Timer>();
  }
  // Moving hands over the reference already held, so the count is not raised and lowered again.
  return boost::shared_ptr<Timer>(std::move(timer));
}

}  // namespace

// Holds while the single bool is the only member; adding an option stops the build here.
static_assert(sizeof(TimerOptions) == 1, "TimerOptions is one byte");

const TimerOptions TimerOptions::Default{};

// Keeps its own copy of the callback, so the caller's function object may go away after
// scheduling.
Timer::Timer(const boost::function<void()>& callback, const TimerOptions& options)
    : callback_(callback), options_(options) {}

Timer::~Timer() = default;

// fetch_add returns the value before the increment, so the first call gives 1. Relaxed order is
// enough because only uniqueness matters and no other data is published through the counter.
uint64_t Timer::GetID() { return next_timer_id.fetch_add(1, std::memory_order_relaxed); }

TimerFactory::~TimerFactory() = default;

// Only a reference is kept, so the io_context must outlive the factory's use.
AsioTimerFactory::AsioTimerFactory(boost::asio::io_context& io) : io_(io) {
  KOVA_CORE_LOG(log_level::kTrace).put("AsioTimerFactory: created");
}

AsioTimerFactory::~AsioTimerFactory() { KOVA_CORE_LOG(log_level::kTrace).put("AsioTimerFactory: is being destroyed"); }

boost::shared_ptr<Timer> AsioTimerFactory::ScheduleImpl(std::chrono::nanoseconds delay,
                                                        const boost::function<void()>& callback) {
  // Alignment concerns repeated timers only, so a one-shot timer takes the default options.
  return MakeAsioTimer(io_, impl::AsioTimer::kOneShot, delay, callback, TimerOptions::Default);
}

boost::shared_ptr<Timer> AsioTimerFactory::ScheduleRepeatedImpl(std::chrono::nanoseconds interval,
                                                                const boost::function<void()>& callback,
                                                                const TimerOptions& options) {
  return MakeAsioTimer(io_, impl::AsioTimer::kRepeated, interval, callback, options);
}

NoopTimerFactory::NoopTimerFactory() { KOVA_CORE_LOG(log_level::kTrace).put("NoopTimerFactory: created"); }

NoopTimerFactory::~NoopTimerFactory() { KOVA_CORE_LOG(log_level::kTrace).put("NoopTimerFactory: is being destroyed"); }

boost::shared_ptr<Timer> NoopTimerFactory::ScheduleImpl(std::chrono::nanoseconds delay,
                                                        const boost::function<void()>& callback) {
  // A negative delay is accepted here and just stored, whereas the asio factory answers it with
  // null.
  return boost::make_shared<impl::NoopTimer>(callback, TimerOptions::Default, delay);
}

boost::shared_ptr<Timer> NoopTimerFactory::ScheduleRepeatedImpl(std::chrono::nanoseconds interval,
                                                                const boost::function<void()>& callback,
                                                                const TimerOptions& options) {
  return boost::make_shared<impl::NoopTimer>(callback, options, interval);
}

namespace impl {

// Atomic although no library creates noop timers: a factory may be used from any thread.
std::atomic<uint64_t> NoopTimer::id{0};

// The counter starts at 0 and fetch_add returns the old value, so the added 1 makes the first id
// 1.
NoopTimer::NoopTimer(const boost::function<void()>& callback, const TimerOptions& options,
                     std::chrono::nanoseconds duration)
    : Timer(callback, options), id_(id.fetch_add(1, std::memory_order_relaxed) + 1), duration_(duration) {
  KOVA_CORE_LOG(log_level::kDebug).put("NoopTimer[%lu]: created", static_cast<unsigned long>(id_));
}

NoopTimer::~NoopTimer() {
  KOVA_CORE_LOG(log_level::kDebug).put("NoopTimer[%lu]: is being destroyed", static_cast<unsigned long>(id_));
}

void NoopTimer::CancelImpl() {
  KOVA_CORE_LOG(log_level::kDebug).put("NoopTimer[%lu]: cancellation requested", static_cast<unsigned long>(id_));
}

}  // namespace impl
}  // namespace kova
