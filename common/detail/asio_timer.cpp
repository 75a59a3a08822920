#include "common/detail/asio_timer.h"

#include <cstdlib>
#include <exception>
#include <mutex>

#include <boost/system/errc.hpp>
#include <boost/system/system_error.hpp>

#include "common/detail/timer_grid.h"
#include "common/log.h"
#include "common/not_reached.h"

namespace kova {
namespace impl {

namespace {

constexpr int64_t kNsPerMs = 1000000;
// Up to this interval a skipped grid point is routine (the loop was busy for a few periods).
constexpr int64_t kQuietSkipInterval = 10 * kNsPerMs;

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t WallNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsAborted(const boost::system::error_code& status) { return status == boost::system::errc::operation_canceled; }

}  // namespace

AsioTimer::AsioTimer(boost::asio::io_context& io, Kind kind, std::chrono::nanoseconds interval,
                     const boost::function<void()>& callback, const TimerOptions& options)
    : Timer(callback, options), id_(GetID()), kind_(kind), interval_(interval), timer_(io) {
  KOVA_CORE_LOG(log_level::kTrace).put("Timer[%lu#%s]: created", static_cast<unsigned long>(id_), state_name());
}

AsioTimer::~AsioTimer() {
  try {
    // No lock: the last owner is gone and a completion only holds a weak reference, so nobody
    // else can reach the timer any more.
    const unsigned long id = static_cast<unsigned long>(id_);
    KOVA_CORE_LOG(log_level::kTrace).put("Timer[%lu#%s]: is being destroyed", id, state_name());
    KOVA_CORE_LOG(log_level::kDebug).put("Timer[%lu#%s]: cancelling timer", id, state_name());
    try {
      // Only a Scheduled timer has a wait pending (a running completion holds a reference).
      if (state_ == kScheduled) timer_.cancel();
      KOVA_CORE_LOG(log_level::kDebug).put("Timer[%lu#%s]: cancelled successfully", id, state_name());
    } catch (const boost::system::system_error& e) {
      KOVA_CORE_LOG(log_level::kError)
          .tag("errorCode:CMN701")
          .put("Timer[%lu#%s]: failed to cancel: %i - %s", id, state_name(), e.code().value(),
               e.code().message().c_str());
    }
  } catch (const std::exception& e) {
    KOVA_CORE_LOG(log_level::kFatal).tag("errorCode:CMN9999").put("Exception in %s: %s", "~AsioTimer", e.what());
    std::abort();
  } catch (...) {
    KOVA_CORE_LOG(log_level::kFatal).tag("errorCode:CMN9999").put("Exception in %s", "~AsioTimer");
    std::abort();
  }
}

const char* AsioTimer::StateName(uint32_t state) {
  switch (state) {
    case kInit:
      return "Init";
    case kScheduled:
      return "Scheduled";
    case kExecuting:
      return "Executing";
    case kCancelled:
      return "Cancelled";
    case kError:
      return "Error";
    case kDone:
      return "Done";
    default:
      return "<INVALID>";
  }
}

bool AsioTimer::Schedule() {
  boost::function<void()> released;  // declared before the lock: destroyed after it is gone
  std::lock_guard<SpinLock> lock(mutex_);
  const unsigned long id = static_cast<unsigned long>(id_);
  const int64_t now = SteadyNowNs();
  epoch_ = now;
  const int64_t interval = interval_.count();
  if (interval < 0) {
    KOVA_CORE_LOG(log_level::kError)
        .tag("errorCode:CMN700")
        .put("Timer[%lu#%s]: schedule failed - interval %li < 0", id, state_name(), static_cast<long>(interval));
    return false;
  }
  if (options_.aligned) {
    if (interval == 0) {
      KOVA_CORE_LOG(log_level::kError)
          .tag("errorCode:CMN700")
          .put("Timer[%lu#%s]: schedule failed -interval %li <= 0", id, state_name(), static_cast<long>(interval));
      return false;
    }
    const int64_t wall = WallNowNs();
    const int64_t aligned = GridAlign(wall, interval);
    epoch_ += (aligned - wall) - interval;
    KOVA_CORE_LOG(log_level::kDebug)
        .put("Timer[%lu#%s]: %li %li %li", id, state_name(), static_cast<long>(wall - interval),
             static_cast<long>(aligned - interval), static_cast<long>(wall));
  }
  KOVA_CORE_LOG(log_level::kDebug)
      .put("Timer[%lu#%s]: epoch %li ms%s", id, state_name(), static_cast<long>(epoch_ / kNsPerMs),
           options_.aligned ? " (aligned)" : "");
  next_expiry_ = epoch_;
  return ScheduleImpl(released, now);
}

bool AsioTimer::ScheduleImpl(boost::function<void()>& released, int64_t now) {
  const unsigned long id = static_cast<unsigned long>(id_);
  if (state_ != kInit && state_ != kExecuting) {
    KOVA_CORE_LOG(log_level::kError)
        .tag("errorCode:CMN700")
        .put("Timer[%lu#%s]: can't schedule in current state", id, state_name());
    ChangeState(kError, released);
    return false;
  }
  ++cycle_;
  KOVA_CORE_LOG(log_level::kDebug)
      .put("Timer[%lu#%s]: scheduling cycle %lu", id, state_name(), static_cast<unsigned long>(cycle_));
  const int64_t step = interval_.count() == 0 ? 1 : interval_.count();
  // A late loop or callback: the grid points already over are skipped, never run late.
  const uint64_t steps = GridAdvance(next_expiry_, now, step);
  if (steps > 0) {
    const uint32_t skipped = static_cast<uint32_t>(steps);
    cycle_ += skipped;
    KOVA_CORE_LOG(interval_.count() <= kQuietSkipInterval ? log_level::kTrace : log_level::kDebug)
        .put("Timer[%lu#%s]: skipped %u cycles", id, state_name(), skipped);
  }
  if (ScheduleAsio(std::chrono::nanoseconds(next_expiry_ - now))) {
    ChangeState(kScheduled, released);
    return true;
  }
  ChangeState(kError, released);
  return false;
}

bool AsioTimer::ScheduleAsio(std::chrono::nanoseconds delay) {
  const unsigned long id = static_cast<unsigned long>(id_);
  KOVA_CORE_LOG(log_level::kDebug)
      .put("Timer[%lu#%s]: scheduling timer for %li ms", id, state_name(), static_cast<long>(delay.count() / kNsPerMs));
  try {
    // At the grid point itself (now + delay), so the wait object adds no error of its own.
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next_expiry_)));
    timer_.async_wait(
        [self = weak_from_this(), id](const boost::system::error_code& status) { TimerHandler(self, id, status); });
  } catch (const boost::system::system_error& e) {
    KOVA_CORE_LOG(log_level::kError)
        .tag("errorCode:CMN700")
        .put("Timer[%lu#%s]: failed to schedule for %li ms : %i - %s", id, state_name(),
             static_cast<long>(delay.count() / kNsPerMs), e.code().value(), e.code().message().c_str());
    return false;
  }
  KOVA_CORE_LOG(log_level::kDebug).put("Timer[%lu#%s]: scheduled successfully", id, state_name());
  return true;
}

void AsioTimer::TimerHandler(const boost::weak_ptr<AsioTimer>& self, unsigned long id,
                             const boost::system::error_code& status) {
  if (boost::shared_ptr<AsioTimer> timer = self.lock()) {
    // The strong reference keeps a timer released by its own callback alive until the
    // completion (and any re-arm) is over; it may be destroyed right here afterwards.
    timer->Handler(status);
    return;
  }
  if (IsAborted(status)) {
    KOVA_CORE_LOG(log_level::kDebug)
        .put("Timer[%lu#%s]: timer handler is skipped (status: %i - %s)", id, "DESTROYED", status.value(),
             status.message().c_str());
  } else {
    KOVA_CORE_LOG(log_level::kError)
        .tag("errorCode:CMN702")
        .put("Timer[%lu#%s]: timer handler is not handled (status: %i - %s)", id, "DESTROYED", status.value(),
             status.message().c_str());
  }
}

void AsioTimer::Handler(const boost::system::error_code& status) {
  boost::function<void()> callback;  // what is released; destroyed after the lock is gone
  std::unique_lock<SpinLock> lock(mutex_);
  const unsigned long id = static_cast<unsigned long>(id_);
  KOVA_CORE_LOG(log_level::kDebug)
      .put("Timer[%lu#%s]: timer handler (status: %i - %s)", id, state_name(), status.value(),
           status.message().c_str());
  switch (state_) {
    case kScheduled:
      if (status) {
        KOVA_CORE_LOG(log_level::kError)
            .tag("errorCode:CMN702")
            .put("Timer[%lu#%s]: unexpected timer handler (status: %i - %s)", id, state_name(), status.value(),
                 status.message().c_str());
        ChangeState(kError, callback);
        break;
      }
      ChangeState(kExecuting, callback);
      // Called in place, unlocked, so it may cancel or release this timer or any other. It is
      // not moved out: boost::function "moves" a small callable by copying it, and the callback
      // is never to be copied per expiry. A Cancel meanwhile leaves it alone (in_callback_) and
      // it is released below, once the call has returned.
      in_callback_ = true;
      lock.unlock();
      {
        // The clock is read only for the debug line: two reads per expiry are measurable.
        const bool timed = LogEnabled(core::library_log_level, log_level::kDebug);
        const int64_t start = timed ? SteadyNowNs() : 0;
        try {
          callback_();
        } catch (...) {
          // Not handled here: it reaches the thread running the loop, the timer left in
          // Executing; only the callback becomes releasable again.
          lock.lock();
          in_callback_ = false;
          throw;
        }
        const int64_t took = timed ? SteadyNowNs() - start : 0;
        lock.lock();
        in_callback_ = false;
        KOVA_CORE_LOG(log_level::kDebug)
            .put("Timer[%lu#%s]: user callback took %li ms", id, state_name(), static_cast<long>(took / kNsPerMs));
      }
      switch (state_) {
        case kExecuting:
          if (kind_ == kOneShot) {
            KOVA_CORE_LOG(log_level::kDebug).put("Timer[%lu#%s]: done", id, state_name());
            ChangeState(kDone, callback);
          } else {
            ScheduleImpl(callback, SteadyNowNs());
          }
          break;
        case kCancelled:
          KOVA_CORE_LOG(log_level::kDebug).put("Timer[%lu#%s]: cancelled during user callback", id, state_name());
          ReleaseCallback(callback);  // the release Cancel had to leave to us
          break;
        default:
          KOVA_CORE_LOG(log_level::kError)
              .tag("errorCode:CMN702")
              .put("Timer[%lu#%s]: Unexpected state change during user callback", id, state_name());
          ChangeState(kError, callback);
          break;
      }
      break;
    case kCancelled:
      if (IsAborted(status)) {
        KOVA_CORE_LOG(log_level::kDebug)
            .put("Timer[%lu#%s]: ignoring timer handler (status: %i - %s)", id, state_name(), status.value(),
                 status.message().c_str());
      } else {
        // The expiry was already queued when Cancel ran: the callback must not start now.
        KOVA_CORE_LOG(log_level::kError)
            .tag("errorCode:CMN702")
            .put("Timer[%lu#%s]: unexpected timer handler (status: %i - %s)", id, state_name(), status.value(),
                 status.message().c_str());
        ChangeState(kError, callback);
      }
      break;
    case kError:
    case kDone:
      KOVA_CORE_LOG(log_level::kDebug)
          .put("Timer[%lu#%s]: ignoring timer handler (status: %i - %s)", id, state_name(), status.value(),
               status.message().c_str());
      break;
    default:
      KOVA_CORE_LOG(log_level::kError)
          .tag("errorCode:CMN702")
          .put("Timer[%lu#%s]: can't handle timer handler in current state (status: %i - %s)", id, state_name(),
               status.value(), status.message().c_str());
      ChangeState(kError, callback);
      break;
  }
}

void AsioTimer::CancelImpl() {
  boost::function<void()> released;  // declared before the lock: destroyed after it is gone
  std::lock_guard<SpinLock> lock(mutex_);
  const unsigned long id = static_cast<unsigned long>(id_);
  KOVA_CORE_LOG(log_level::kDebug).put("Timer[%lu#%s]: attempting to cancel", id, state_name());
  ReleaseCallback(released);
  switch (state_) {
    case kScheduled:
      KOVA_CORE_LOG(log_level::kDebug).put("Timer[%lu#%s]: cancelling timer", id, state_name());
      try {
        timer_.cancel();
        KOVA_CORE_LOG(log_level::kDebug).put("Timer[%lu#%s]: cancelled successfully", id, state_name());
        ChangeState(kCancelled, released);
      } catch (const boost::system::system_error& e) {
        KOVA_CORE_LOG(log_level::kError)
            .tag("errorCode:CMN701")
            .put("Timer[%lu#%s]: failed to cancel: %i - %s", id, state_name(), e.code().value(),
                 e.code().message().c_str());
        ChangeState(kError, released);
      }
      break;
    case kExecuting:
      // The running callback completes; the handler sees Cancelled and does not re-arm.
      ChangeState(kCancelled, released);
      break;
    case kCancelled:
      KOVA_CORE_LOG(log_level::kWarning).put("Timer[%lu#%s]: can't cancel - already cancelled", id, state_name());
      break;
    case kError:
    case kDone:
      KOVA_CORE_LOG(log_level::kDebug).put("Timer[%lu#%s]: cancel is noop in current state", id, state_name());
      break;
    default:
      // Timers are handed out only after their first scheduling, never in Init.
      KOVA_NOT_REACHED();
  }
}

void AsioTimer::ChangeState(State target, boost::function<void()>& released) {
  const unsigned long id = static_cast<unsigned long>(id_);
  if (state_ == target) {
    KOVA_CORE_LOG(log_level::kDebug).put("Timer[%lu#%s]: already in state %s", id, state_name(), StateName(target));
    return;
  }
  KOVA_CORE_LOG(log_level::kDebug).put("Timer[%lu#%s]: changing state to %s", id, state_name(), StateName(target));
  state_ = target;
  if (target == kError || target == kDone || target == kCancelled) {
    ReleaseCallback(released);
  }
}

void AsioTimer::ReleaseCallback(boost::function<void()>& released) {
  if (in_callback_ || callback_.empty()) return;
  if (released.empty()) {
    released.swap(callback_);
  } else {
    callback_.clear();
  }
}

}  // namespace impl
}  // namespace kova
