/*
 * Checks that ReconnectPolicy hands out the delays of its RetryPolicy in milliseconds, then a
 * negative number once the attempts are used up, and that each copy keeps its own progress.
 */
#include "rpc/reconnect_policy.h"

#include <chrono>

#include <gtest/gtest.h>

namespace kova {
namespace rpc {
namespace {

using std::chrono::milliseconds;

// Gives 10, then 20, then 25, since doubling to 40 would exceed the maximum of 25; after that the
// three attempts are spent.
RetryPolicy ThreeAttempts() { return RetryPolicy(milliseconds(10), milliseconds(25), 2.0, 3); }

TEST(ReconnectPolicyTest, HandsOutDelaysUntilUsedUpAndRestartsAfterReset) {
  ReconnectPolicy policy(ReconnectPolicy::RECONNECT, ThreeAttempts());
  EXPECT_EQ(ReconnectPolicy::RECONNECT, policy.GetBehavior());
  EXPECT_EQ(10, policy.NextRetryPolicyDelay());
  EXPECT_EQ(20, policy.NextRetryPolicyDelay());
  EXPECT_EQ(25, policy.NextRetryPolicyDelay());
  EXPECT_LT(policy.NextRetryPolicyDelay(), 0);
  // Asking again does not restart the sequence; only the reset below does.
  EXPECT_LT(policy.NextRetryPolicyDelay(), 0);
  policy.ResetRetryPolicy();
  EXPECT_EQ(10, policy.NextRetryPolicyDelay());
}

TEST(ReconnectPolicyTest, CopyContinuesWhereItsSourceStoodAndAdvancesAlone) {
  ReconnectPolicy source(ReconnectPolicy::NO_RECONNECT, ThreeAttempts());
  EXPECT_EQ(10, source.NextRetryPolicyDelay());
  ReconnectPolicy copy(source);
  EXPECT_EQ(ReconnectPolicy::NO_RECONNECT, copy.GetBehavior());
  EXPECT_EQ(20, copy.NextRetryPolicyDelay());
  EXPECT_EQ(25, copy.NextRetryPolicyDelay());
  EXPECT_LT(copy.NextRetryPolicyDelay(), 0);
  // The source did not move with its copy.
  EXPECT_EQ(20, source.NextRetryPolicyDelay());

  ReconnectPolicy assigned(ReconnectPolicy::RECONNECT, RetryPolicy());
  // Assignment takes over progress as well: the source has given out 10 and 20, so 25 comes next.
  assigned = source;
  EXPECT_EQ(25, assigned.NextRetryPolicyDelay());
}

TEST(ReconnectPolicyTest, GivenRetryPolicyIsCopiedWithItsProgress) {
  RetryPolicy retry = ThreeAttempts();
  retry.NextDelay();
  retry.NextDelay();
  ReconnectPolicy policy(ReconnectPolicy::RECONNECT, retry);
  EXPECT_EQ(25, policy.NextRetryPolicyDelay());
  EXPECT_LT(policy.NextRetryPolicyDelay(), 0);
  // The policy spent the 25 on its own copy, so the caller's object still has it.
  EXPECT_EQ(25, retry.NextDelay().count());
}

TEST(ReconnectPolicyTest, ZeroAttemptsIsUsedUpAtOnce) {
  ReconnectPolicy policy(ReconnectPolicy::RECONNECT, RetryPolicy(milliseconds(1), milliseconds(1), 1.0, 0));
  EXPECT_LT(policy.NextRetryPolicyDelay(), 0);
}

}  // namespace
}  // namespace rpc
}  // namespace kova
