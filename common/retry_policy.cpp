/*
 * Computes how long callers wait between attempts, in two separate ways. RetryPolicy derives each
 * delay from an attempt counter, so with a multiplier above 1 the delays grow up to a cap, and an
 * attempt limit, if set, ends them with a negative value. ExponentialDecay derives each delay from
 * what is left of a fixed total, so the delays shrink until the total is spent. Both advance their
 * state under their own lock on each request, and a reset puts that state back to the start.
 */
#include "common/retry_policy.h"

#include <cmath>
#include <mutex>

#include "common/string_format.h"

namespace kova {

RetryPolicy::RetryPolicy()
    : RetryPolicy(std::chrono::milliseconds(100), std::chrono::milliseconds(60000), 2.0, kUnlimited) {}

RetryPolicy::RetryPolicy(const std::chrono::milliseconds& max_delay)
    : RetryPolicy(std::chrono::milliseconds(100), max_delay, 2.0, kUnlimited) {}

RetryPolicy::RetryPolicy(const std::chrono::milliseconds& initial_delay, const std::chrono::milliseconds& max_delay,
                         double backoff_mult, uint32_t max_attempts)
    : initial_delay_(initial_delay), max_delay_(max_delay), backoff_mult_(backoff_mult), max_attempts_(max_attempts) {}

RetryPolicy::RetryPolicy(const boost::chrono::milliseconds& initial_delay,
                         const boost::chrono::milliseconds& max_delay, double backoff_mult, uint32_t max_attempts)
    : RetryPolicy(std::chrono::milliseconds(initial_delay.count()), std::chrono::milliseconds(max_delay.count()),
                  backoff_mult, max_attempts) {}

// The attempt count and the cap flag come along, so a copy taken in mid-sequence goes on with the
// delay the source would give next. lock_ is left out: the new object has its own.
RetryPolicy::RetryPolicy(const RetryPolicy& other)
    : initial_delay_(other.initial_delay_),
      max_delay_(other.max_delay_),
      backoff_mult_(other.backoff_mult_),
      max_attempts_(other.max_attempts_),
      attempts_(other.attempts_),
      max_reached_(other.max_reached_) {}

RetryPolicy& RetryPolicy::operator=(const RetryPolicy& other) {
  initial_delay_ = other.initial_delay_;
  max_delay_ = other.max_delay_;
  backoff_mult_ = other.backoff_mult_;
  max_attempts_ = other.max_attempts_;
  attempts_ = other.attempts_;
  max_reached_ = other.max_reached_;
  return *this;
}

std::chrono::milliseconds RetryPolicy::NextDelay() {
  std::lock_guard<SpinLock> guard(lock_);
  const uint64_t attempt = ++attempts_;
  // The count is raised before this test, so with a limit of 3 the first three calls get delays
  // and the fourth gets -1; a limit of 0 gives -1 at once.
  if (max_attempts_ != kUnlimited && attempt > max_attempts_) return std::chrono::milliseconds(-1);
  if (attempt == 1) return initial_delay_;
  if (max_reached_) return max_delay_;

  // Compared in double before any conversion: a product that overflows, is NaN (a NaN
  // multiplier) or is negative (a negative one) must reach the cap, never turn into a negative
  // delay, which callers read as "give up".
  const double delay =
      static_cast<double>(initial_delay_.count()) * std::pow(backoff_mult_, static_cast<double>(attempt - 1));
  if (delay >= 0.0 && delay < static_cast<double>(max_delay_.count())) {
    return std::chrono::milliseconds(static_cast<int64_t>(delay));
  }
  // Stays set until Reset, so later calls skip the power. With the default values attempt 10 gives
  // 100 * 2^9 = 51200 ms, while attempt 11 comes to 102400 ms and returns 60000.
  max_reached_ = true;
  return max_delay_;
}

void RetryPolicy::Reset() {
  std::lock_guard<SpinLock> guard(lock_);
  attempts_ = 0;
  max_reached_ = false;
}

std::string RetryPolicy::ToString() const {
  std::lock_guard<SpinLock> guard(lock_);
  const std::string attempts =
      max_attempts_ == kUnlimited ? std::string("unlimited") : std::to_string(max_attempts_);
  return string_format("RetryPolicy(initial_delay=%li, max_delay=%li, backoff_mult=%f, max-attempts=%s)",
                       static_cast<long>(initial_delay_.count()), static_cast<long>(max_delay_.count()),
                       backoff_mult_, attempts.c_str());
}

ExponentialDecay::ExponentialDecay(const std::chrono::seconds& total, int base)
    : total_(total), base_(base), remaining_(total) {}

std::chrono::seconds ExponentialDecay::take(bool half) {
  std::lock_guard<SpinLock> guard(lock_);
  if (reached_) return std::chrono::seconds(0);
  const int64_t remaining = remaining_.count();
  // The division rounds down and the remainder goes into the delay, so no second is lost: 10 s
  // with base 2 is handed out as 5, 3, 1 and 1. Base 0 keeps nothing instead of dividing by zero.
  int64_t kept = base_ == 0 ? 0 : remaining / base_;
  int64_t delay = remaining - kept;
  if (half) {
    // Rounding up lets the last second be handed out, as (1 + 1) / 2 is 1. With 10 s left and base
    // 2, the full step of 5 becomes 3 and 7 stay.
    delay = (delay + 1) / 2;
    kept = remaining - delay;
  }
  remaining_ = std::chrono::seconds(kept);
  if (kept == 0) reached_ = true;
  return std::chrono::seconds(delay);
}

std::chrono::seconds ExponentialDecay::next_delay() { return take(false); }

std::chrono::seconds ExponentialDecay::half_next_delay() { return take(true); }

void ExponentialDecay::reset_state() {
  std::lock_guard<SpinLock> guard(lock_);
  remaining_ = total_;
  reached_ = false;
}

bool ExponentialDecay::budget_reached() const {
  std::lock_guard<SpinLock> guard(lock_);
  return reached_;
}

std::string ExponentialDecay::to_string() const {
  std::lock_guard<SpinLock> guard(lock_);
  return string_format("ExponentialDecay(budget:total=%li,remaining=%li,reached=%s base=%d)",
                       static_cast<long>(total_.count()), static_cast<long>(remaining_.count()),
                       reached_ ? "YES" : "NO", base_);
}

}  // namespace kova
