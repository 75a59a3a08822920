/*
 * Checks two sources of waiting times. RetryPolicy multiplies a delay up to a cap and returns -1
 * once its attempts are used up; ExponentialDecay hands out shrinking parts of a fixed budget and
 * returns 0 when nothing remains. Both carry state from call to call, so the tests compare whole
 * sequences, then reset or copy the object and continue. One policy is also shared between
 * threads.
 */
#include "common/retry_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <boost/chrono/duration.hpp>

namespace kova {
namespace {

using ms = std::chrono::milliseconds;
using s = std::chrono::seconds;

// Takes the policy by reference and uses up count attempts, so a later call continues where this
// one stopped.
std::vector<int64_t> Delays(RetryPolicy& policy, int count) {
  std::vector<int64_t> delays;
  for (int i = 0; i < count; ++i) delays.push_back(policy.NextDelay().count());
  return delays;
}

TEST(RetryPolicyTest, DefaultPolicyDoublesUpToTheCapAndResetRestarts) {
  RetryPolicy policy;
  // The tenth delay is 100 * 2^9 = 51200; the next would be 102400 and is cut to 60000.
  EXPECT_EQ(Delays(policy, 14), (std::vector<int64_t>{100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 51200,
                                                       60000, 60000, 60000, 60000}));
  policy.Reset();
  EXPECT_EQ(Delays(policy, 2), (std::vector<int64_t>{100, 200}));
  EXPECT_EQ(policy.ToString(),
            "RetryPolicy(initial_delay=100, max_delay=60000, backoff_mult=2.000000, max-attempts=unlimited)");
}

TEST(RetryPolicyTest, SequencesOfParameterSets) {
  struct Case {
    const char* name;
    int64_t initial, max;
    double mult;
    uint32_t attempts;
    std::vector<int64_t> expected;
  };
  // A -1 means no attempts are left, and it repeats on further calls. The cap does not apply to
  // the first delay: 5000 with a cap of 1000 gives 5000, then 1000. Fractions are dropped, so
  // halving 25 gives 12.
  const Case cases[] = {
      {"three attempts", 100, 1000, 2.0, 3, {100, 200, 400, -1, -1, -1}},
      {"no attempts", 100, 1000, 2.0, 0, {-1, -1}},
      {"initial above the cap", 5000, 1000, 2.0, RetryPolicy::kUnlimited, {5000, 1000, 1000}},
      {"multiplier one", 250, 1000, 1.0, RetryPolicy::kUnlimited, {250, 250, 250, 250}},
      {"cap reached exactly", 100, 400, 2.0, RetryPolicy::kUnlimited, {100, 200, 400, 400}},
      {"shrinking multiplier", 100, 1000, 0.5, RetryPolicy::kUnlimited, {100, 50, 25, 12}},
      {"single max-delay constructor", 100, 300, 2.0, RetryPolicy::kUnlimited, {100, 200, 300, 300}},
  };
  for (const auto& c : cases) {
    // The std::chrono and boost::chrono constructors must produce the same sequence from the same
    // numbers.
    RetryPolicy with_std(ms(c.initial), ms(c.max), c.mult, c.attempts);
    RetryPolicy with_boost(boost::chrono::milliseconds(c.initial), boost::chrono::milliseconds(c.max), c.mult,
                           c.attempts);
    const int n = static_cast<int>(c.expected.size());
    EXPECT_EQ(Delays(with_std, n), c.expected) << c.name;
    EXPECT_EQ(Delays(with_boost, n), c.expected) << c.name;
    // Reset also revives a policy that has run out; with zero attempts the first answer is -1
    // again.
    with_std.Reset();
    EXPECT_EQ(with_std.NextDelay().count(), c.expected[0]) << c.name;
  }
  RetryPolicy from_max(ms(300));
  EXPECT_EQ(Delays(from_max, 4), (std::vector<int64_t>{100, 200, 300, 300}));
}

TEST(RetryPolicyTest, CopyContinuesFromTheSameAttempt) {
  RetryPolicy policy(ms(10), ms(100000), 3.0, 6);
  // Uses up 10, 30 and 90, so both copies go on with 270. Three of the six attempts remain, which
  // makes the fourth call return -1. Each copy then counts for itself, or the second sequence
  // would start at -1.
  Delays(policy, 3);
  RetryPolicy copy(policy);
  RetryPolicy assigned;
  assigned = policy;
  EXPECT_EQ(Delays(copy, 4), (std::vector<int64_t>{270, 810, 2430, -1}));
  EXPECT_EQ(Delays(assigned, 4), (std::vector<int64_t>{270, 810, 2430, -1}));
  EXPECT_EQ(copy.ToString(), "RetryPolicy(initial_delay=10, max_delay=100000, backoff_mult=3.000000, max-attempts=6)");
}

// Multipliers and caps whose products overflow, are NaN or negative must keep every delay in
// [0, max_delay], and give up (-1) only when the attempts are used up.
TEST(RetryPolicyTest, ExtremeParametersNeverGiveANegativeDelay) {
  // As a double this value rounds up to 2^63, one more than int64_t can hold, so a product limited
  // in floating point can still overflow when converted back.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    double mult;
    int64_t initial, max;
  };
  // Each initial delay lies within its cap, because an initial delay above the cap is returned as
  // it is and would break the upper bound checked below.
  const Case cases[] = {
      {1e300, 100, 60000},
      {std::nan(""), 100, 60000},
      {-2.0, 100, 60000},
      {std::numeric_limits<double>::infinity(), 100, 60000},
      {2.0, 100, kMax},
      {1e300, 100, kMax},
      {2.0, kMax / 2, kMax},
      {1.5, 1, kMax},
  };
  for (const auto& c : cases) {
    // With 70 attempts, calls 71 to 80 must give -1; the unlimited policy must still give a valid
    // delay on all 80.
    for (uint32_t attempts : {RetryPolicy::kUnlimited, 70u}) {
      RetryPolicy policy(ms(c.initial), ms(c.max), c.mult, attempts);
      for (uint32_t n = 1; n <= 80; ++n) {
        const int64_t delay = policy.NextDelay().count();
        if (attempts != RetryPolicy::kUnlimited && n > attempts) {
          ASSERT_EQ(delay, -1) << c.mult << " " << c.max << " attempt " << n;
        } else {
          ASSERT_GE(delay, 0) << c.mult << " " << c.max << " attempt " << n;
          ASSERT_LE(delay, c.max) << c.mult << " " << c.max << " attempt " << n;
        }
      }
    }
  }
}

// The eight threads make 8000 calls for 3000 attempts. A lost update in the counter would grant an
// attempt twice and push the total above 3000.
TEST(RetryPolicyTest, SharedPolicyHandsOutEachAttemptOnce) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 1000;
  constexpr uint32_t kAttempts = 3000;
  RetryPolicy policy(ms(1), ms(5), 2.0, kAttempts);
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        if (policy.NextDelay().count() >= 0) granted.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(granted.load(), static_cast<int>(kAttempts));
}

TEST(ExponentialDecayTest, SplitsTheBudgetIntoShrinkingDelays) {
  ExponentialDecay decay(s(60), 2);
  EXPECT_EQ(decay.to_string(), "ExponentialDecay(budget:total=60,remaining=60,reached=NO base=2)");
  std::vector<int64_t> delays;
  for (int i = 0; i < 6; ++i) {
    EXPECT_FALSE(decay.budget_reached());
    delays.push_back(decay.next_delay().count());
  }
  // Each step keeps remaining / base in integer division and returns the rest: 60 keeps 30 and
  // gives 30, 15 keeps 7 and gives 8, and 1 keeps 0 and gives 1. The delays therefore add up to
  // exactly 60.
  EXPECT_EQ(delays, (std::vector<int64_t>{30, 15, 8, 4, 2, 1}));
  EXPECT_TRUE(decay.budget_reached());
  EXPECT_EQ(decay.next_delay().count(), 0);
  EXPECT_EQ(decay.to_string(), "ExponentialDecay(budget:total=60,remaining=0,reached=YES base=2)");
  decay.reset_state();
  EXPECT_FALSE(decay.budget_reached());
  EXPECT_EQ(decay.next_delay().count(), 30);
}

TEST(ExponentialDecayTest, HalfDelayLeavesTheRestInTheBudget) {
  ExponentialDecay decay(s(60), 2);
  // The full delay would be 30; half of it is returned and only that half is charged, leaving 45.
  // The next call keeps 45 / 2 = 22 and returns 23.
  EXPECT_EQ(decay.half_next_delay().count(), 15);
  EXPECT_EQ(decay.to_string(), "ExponentialDecay(budget:total=60,remaining=45,reached=NO base=2)");
  EXPECT_EQ(decay.next_delay().count(), 23);
}

TEST(ExponentialDecayTest, DegenerateBasesAndBudgets) {
  struct Case {
    int64_t total;
    int base;
    std::vector<int64_t> expected;
    bool reached;
  };
  // With total 7 and base 3, the first call keeps 2 and gives 5, and the second keeps 0 and gives
  // 2. Base 1 never spends its budget, so a caller waiting for budget_reached() would not stop.
  const Case cases[] = {
      {60, 1, {0, 0, 0}, false},  // the kept part is all that remains
      {60, 0, {60, 0, 0}, true},  // nothing is kept
      {0, 2, {0, 0}, true},
      {7, 3, {5, 2, 0}, true},
  };
  for (const auto& c : cases) {
    ExponentialDecay decay(s(c.total), c.base);
    std::vector<int64_t> delays;
    for (size_t i = 0; i < c.expected.size(); ++i) delays.push_back(decay.next_delay().count());
    EXPECT_EQ(delays, c.expected) << c.total << "/" << c.base;
    EXPECT_EQ(decay.budget_reached(), c.reached) << c.total << "/" << c.base;
  }
}

}  // namespace
}  // namespace kova
