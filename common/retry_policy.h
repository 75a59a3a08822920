// Backoff for everything that retries or reconnects (RetryPolicy), and a fixed time budget split
// into shrinking delays (ExponentialDecay). Both are guarded by a SpinLock, so one object may be
// shared by several threads; copies are made only while no other thread uses either object.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/chrono/duration.hpp>

#include "common/spin_lock.h"

namespace kova {

// Delays grow from initial_delay by backoff_mult per attempt up to max_delay. The owner asks
// NextDelay before every retry, gives up on a negative answer and calls Reset after a success.
class RetryPolicy {
 public:
  // max_attempts value meaning "never give up".
  static constexpr uint32_t kUnlimited = 0xFFFFFFFFu;

  // initial_delay 100 ms, max_delay 60000 ms, backoff_mult 2.0, unlimited attempts.
  RetryPolicy();
  // initial_delay 100 ms, backoff_mult 2.0, unlimited attempts.
  explicit RetryPolicy(const std::chrono::milliseconds& max_delay);
  // max_attempts: delays handed out before giving up (kUnlimited: never).
  RetryPolicy(const std::chrono::milliseconds& initial_delay, const std::chrono::milliseconds& max_delay,
              double backoff_mult, uint32_t max_attempts);
  RetryPolicy(const boost::chrono::milliseconds& initial_delay, const boost::chrono::milliseconds& max_delay,
              double backoff_mult, uint32_t max_attempts);
  // Copies parameters, attempt count and max-reached flag; the locks are not taken.
  RetryPolicy(const RetryPolicy& other);
  RetryPolicy& operator=(const RetryPolicy& other);

  // The delay before the next attempt: initial_delay for the first, then
  // initial_delay * backoff_mult^(n-1) capped at max_delay (a non-finite or negative product
  // counts as reaching the cap); -1 ms once max_attempts delays have been handed out.
  std::chrono::milliseconds NextDelay();
  // Back to the first attempt.
  void Reset();
  // "RetryPolicy(initial_delay=.., max_delay=.., backoff_mult=.., max-attempts=..)".
  std::string ToString() const;

 private:
  std::chrono::milliseconds initial_delay_;
  std::chrono::milliseconds max_delay_;
  double backoff_mult_;
  uint32_t max_attempts_;
  uint64_t attempts_ = 0;
  bool max_reached_ = false;
  mutable SpinLock lock_;
};

// Splits `total` into delays that together never exceed it: each step hands out what remains
// minus remaining/base and keeps the rest.
class ExponentialDecay {
 public:
  ExponentialDecay(const std::chrono::seconds& total, int base);

  // The next delay; 0 once the budget is used up.
  std::chrono::seconds next_delay();
  // Half (rounded up) of what next_delay would give; the rest stays in the budget.
  std::chrono::seconds half_next_delay();
  // The whole budget again.
  void reset_state();
  bool budget_reached() const;
  // "ExponentialDecay(budget:total=..,remaining=..,reached=YES|NO base=..)".
  std::string to_string() const;

 private:
  std::chrono::seconds take(bool half);

  std::chrono::seconds total_;
  int base_;
  mutable SpinLock lock_;
  bool reached_ = false;
  std::chrono::seconds remaining_;
};

}  // namespace kova
