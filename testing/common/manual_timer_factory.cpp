#include "testing/common/manual_timer_factory.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "common/detail/timer_grid.h"

namespace kova {
namespace testing {

namespace {

using impl::GridAdd;

class ManualTimer;

}  // namespace

// Shared by the factory and its timers, so a timer may outlive the factory.
struct ManualTimerFactory::Core {
  mutable std::mutex mutex;
  int64_t now = 0;       // virtual ns
  uint64_t arm_seq = 0;  // orders timers due at the same instant
  std::vector<ScheduleRecord> schedules;
  std::vector<CancelRecord> cancels;
  std::vector<boost::weak_ptr<ManualTimer>> timers;
};

namespace {

class ManualTimer : public kova::Timer {
 public:
  enum class State { kArmed, kExecuting, kCancelled, kDone };

  ManualTimer(boost::shared_ptr<ManualTimerFactory::Core> core, ManualTimerFactory::Kind kind, int64_t interval,
              int64_t due, const boost::function<void()>& callback, const TimerOptions& options)
      : Timer(callback, options), core_(std::move(core)), id_(GetID()), kind_(kind), interval_(interval), due_(due) {}

  uint64_t id() const { return id_; }

  // All of the following run with core_->mutex held.
  bool armed() const { return state_ == State::kArmed; }
  int64_t due() const { return due_; }
  uint64_t seq() const { return seq_; }
  void Arm() {
    seq_ = ++core_->arm_seq;
    state_ = State::kArmed;
  }
  void MarkExecuting() {
    state_ = State::kExecuting;
    in_callback_ = true;
  }
  // Without the lock. The callback is called in place: boost::function copies a small callable
  // when "moving" it, and tests count copies. Cancel leaves it alone meanwhile.
  void Invoke() { callback_(); }
  // After the callback: back on the grid (repeated) or done. `released` keeps what is to be
  // freed once the lock is gone.
  // The factory is going away: the timer never fires, and its callback (which may hold the
  // timer's owner, as an asio handler would) is handed out to be freed, not kept alive forever.
  void Abandon(std::vector<boost::function<void()>>& released) {
    if (!in_callback_) {
      released.emplace_back();
      released.back().swap(callback_);
    }
    if (state_ == State::kArmed) state_ = State::kCancelled;
  }
  void Finish(boost::function<void()>& released) {
    in_callback_ = false;
    if (state_ != State::kExecuting) {  // cancelled during its callback
      released.swap(callback_);
      return;
    }
    if (kind_ == ManualTimerFactory::Kind::kOneShot) {
      state_ = State::kDone;
      released.swap(callback_);
      return;
    }
    const int64_t step = interval_ == 0 ? 1 : interval_;
    // Grid points already over while the callback ran are skipped, not run late.
    impl::GridAdvance(due_, core_->now, step);
    Arm();
  }

 private:
  void CancelImpl() override {
    boost::function<void()> released;  // freed after the lock is gone
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->cancels.push_back(ManualTimerFactory::CancelRecord{id_, std::chrono::nanoseconds(core_->now)});
    if (!in_callback_) released.swap(callback_);
    if (state_ == State::kArmed || state_ == State::kExecuting) state_ = State::kCancelled;
  }

  const boost::shared_ptr<ManualTimerFactory::Core> core_;
  const uint64_t id_;
  const ManualTimerFactory::Kind kind_;
  const int64_t interval_;
  int64_t due_;
  uint64_t seq_ = 0;
  State state_ = State::kArmed;
  bool in_callback_ = false;
};

// Notes a schedule call in the factory's record; a timer (null when the call was refused) is
// armed and kept. Core's lock held.
boost::shared_ptr<Timer> Accept(ManualTimerFactory::Core& core, ManualTimerFactory::ScheduleRecord record,
                                const boost::shared_ptr<ManualTimer>& timer) {
  if (timer) {
    timer->Arm();
    core.timers.push_back(timer);
    record.id = timer->id();
    record.accepted = true;
  }
  core.schedules.push_back(record);
  return timer;
}

}  // namespace

ManualTimerFactory::ManualTimerFactory() : core_(boost::make_shared<Core>()) {}

ManualTimerFactory::~ManualTimerFactory() {
  // Freed after the unlock, in this order: callbacks first (their captures may hold timers),
  // then our references to the timers.
  std::vector<boost::shared_ptr<ManualTimer>> seen;
  std::vector<boost::function<void()>> released;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    for (const auto& weak : core_->timers) {
      boost::shared_ptr<ManualTimer> timer = weak.lock();
      if (!timer) continue;
      timer->Abandon(released);
      seen.push_back(std::move(timer));
    }
    core_->timers.clear();
  }
  released.clear();
}

boost::shared_ptr<Timer> ManualTimerFactory::ScheduleImpl(std::chrono::nanoseconds delay,
                                                          const boost::function<void()>& callback) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  const ScheduleRecord record{0, Kind::kOneShot, delay, false, false, std::chrono::nanoseconds(core_->now)};
  if (delay.count() < 0) return Accept(*core_, record, nullptr);
  return Accept(*core_, record,
                boost::make_shared<ManualTimer>(core_, Kind::kOneShot, delay.count(),
                                                GridAdd(core_->now, delay.count()), callback, TimerOptions::Default));
}

boost::shared_ptr<Timer> ManualTimerFactory::ScheduleRepeatedImpl(std::chrono::nanoseconds interval,
                                                                  const boost::function<void()>& callback,
                                                                  const TimerOptions& options) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  const int64_t iv = interval.count();
  const ScheduleRecord record{0, Kind::kRepeated, interval, options.aligned, false,
                              std::chrono::nanoseconds(core_->now)};
  if (iv < 0 || (options.aligned && iv == 0)) return Accept(*core_, record, nullptr);
  const int64_t now = core_->now;
  const int64_t first = options.aligned ? impl::GridAlign(now, iv) : GridAdd(now, iv == 0 ? 1 : iv);
  return Accept(*core_, record, boost::make_shared<ManualTimer>(core_, Kind::kRepeated, iv, first, callback, options));
}

void ManualTimerFactory::Advance(std::chrono::nanoseconds by) {
  if (by.count() < 0) throw std::invalid_argument("ManualTimerFactory::Advance: negative duration");
  int64_t target;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    target = GridAdd(core_->now, by.count());
  }
  for (;;) {
    boost::shared_ptr<ManualTimer> timer;
    boost::function<void()> released;  // freed after the lock is gone
    // A timer its owner releases meanwhile may die with our reference: only after the unlock.
    std::vector<boost::shared_ptr<ManualTimer>> seen;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      auto& timers = core_->timers;
      timers.erase(std::remove_if(timers.begin(), timers.end(),
                                  [](const boost::weak_ptr<ManualTimer>& w) { return w.expired(); }),
                   timers.end());
      for (const auto& weak : timers) {
        boost::shared_ptr<ManualTimer> candidate = weak.lock();
        if (!candidate) continue;
        seen.push_back(candidate);
        if (!candidate->armed() || candidate->due() > target) continue;
        if (!timer || candidate->due() < timer->due() ||
            (candidate->due() == timer->due() && candidate->seq() < timer->seq())) {
          timer = candidate;
        }
      }
      if (!timer) {
        core_->now = std::max(core_->now, target);
        return;
      }
      // A nested Advance may already have gone past this due time; time never goes back.
      core_->now = std::max(core_->now, timer->due());
      timer->MarkExecuting();
    }
    timer->Invoke();
    std::lock_guard<std::mutex> lock(core_->mutex);
    timer->Finish(released);
  }
}

std::chrono::nanoseconds ManualTimerFactory::Now() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return std::chrono::nanoseconds(core_->now);
}

std::vector<ManualTimerFactory::ScheduleRecord> ManualTimerFactory::Schedules() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->schedules;
}

std::vector<ManualTimerFactory::CancelRecord> ManualTimerFactory::Cancels() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->cancels;
}

size_t ManualTimerFactory::ArmedCount() const {
  std::vector<boost::shared_ptr<ManualTimer>> seen;  // released only after the unlock
  std::lock_guard<std::mutex> lock(core_->mutex);
  size_t armed = 0;
  for (const auto& weak : core_->timers) {
    boost::shared_ptr<ManualTimer> timer = weak.lock();
    if (!timer) continue;
    if (timer->armed()) ++armed;
    seen.push_back(std::move(timer));
  }
  return armed;
}

}  // namespace testing
}  // namespace kova
