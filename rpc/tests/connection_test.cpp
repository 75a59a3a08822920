/*
 * Checks when a connection closes itself after its last holder lets go. Each row of a table gives
 * a step string that drives a fresh connection and a manual timer factory, so long delays pass
 * without waiting; the recorded closes, armed timers and ScheduleClose calls are then compared
 * with the row. Two separate tests cover dropping the last pointer while a close is pending, and
 * the hooks and getters of the base class.
 */
#include "rpc/connection.h"

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/common/manual_timer_factory.h"
#include "testing/rpc/recording_rpc_connection.h"

namespace kova {
namespace rpc {
namespace {

using kova::testing::ManualTimerFactory;
using kova::testing::RecordingRpcConnection;

// Steps: "R" Retain, "U" Unretain, "C<n>" Close(n), "T<s>" advance s seconds of virtual time.
struct RetainCase {
  // Becomes the suffix of the gtest name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  const char* steps;
  std::vector<CloseReason> closes;  // Close calls, also what the close handler saw first
  size_t armed;                     // deferred closes still pending at the end
  // Counts calls, not timers: after "C5 R U" there is one call but nothing armed.
  size_t schedule_calls;            // ScheduleClose() calls
};

class RetainTest : public ::testing::TestWithParam<RetainCase> {};

TEST_P(RetainTest, DeferredCloseFollowsTheCount) {
  ManualTimerFactory timers;
  auto connection = RecordingRpcConnection::Create(7, timers);
  std::vector<CloseReason> handled;
  connection->RegisterOnClose([&](CloseReason reason) { handled.push_back(reason); });

  std::istringstream steps(GetParam().steps);
  std::string step;
  while (steps >> step) {
    if (step == "R") {
      connection->Retain();
    } else if (step == "U") {
      connection->Unretain();
    } else if (step[0] == 'C') {
      // The digits after the letter are the enum's value: "C5" gives 5, which its row expects back
      // as CLOSE_REASON_CLOSED_BY_USER.
      connection->Close(static_cast<CloseReason>(std::stoi(step.substr(1))));
    } else if (step[0] == 'T') {
      timers.Advance(std::chrono::seconds(std::stoi(step.substr(1))));
    }
  }
  EXPECT_EQ(connection->CloseCalls(), GetParam().closes);
  // Calling front() on an empty vector is undefined, so rows without a close need their own
  // branch.
  if (GetParam().closes.empty()) {
    EXPECT_TRUE(handled.empty());
  } else {
    EXPECT_EQ(handled, std::vector<CloseReason>{GetParam().closes.front()});
  }
  EXPECT_EQ(timers.ArmedCount(), GetParam().armed);
  EXPECT_EQ(connection->ScheduleCloseCalls(), GetParam().schedule_calls);
  for (const auto& schedule : timers.Schedules()) EXPECT_EQ(schedule.delay, std::chrono::seconds(300));
}

// In "R U T200 R U T299" the clock ends at 499: a surviving first timer would have fired at 300,
// while the second is due at 500 and still pending. With T300 the clock reaches 500 exactly, and a
// timer due at that moment fires.
INSTANTIATE_TEST_SUITE_P(
    Sequences, RetainTest,
    ::testing::Values(
        RetainCase{"pending_after_last_unretain", "R U T299", {}, 1, 1},
        RetainCase{"retain_before_300s_cancels", "R U T299 R T1000", {}, 0, 1},
        RetainCase{"closes_with_0_after_300s", "R U T300", {CLOSE_REASON_UNKNOWN}, 0, 1},
        // The second quiet period starts at its own Unretain: the first timer must be gone.
        RetainCase{"rearmed_close_counts_from_last_unretain", "R U T200 R U T299", {}, 1, 2},
        RetainCase{"rearmed_close_fires_300s_after_last_unretain", "R U T200 R U T300", {CLOSE_REASON_UNKNOWN}, 0, 2},
        RetainCase{"two_retains_one_unretain", "R R U T1000", {}, 0, 0},
        RetainCase{"nested_pairs_arm_once", "R R U U T300", {CLOSE_REASON_UNKNOWN}, 0, 1},
        RetainCase{"closed_connection_arms_nothing", "C5 R U T1000", {CLOSE_REASON_CLOSED_BY_USER}, 0, 1},
        RetainCase{"retain_after_close_only_counts", "R U T300 R U T1000", {CLOSE_REASON_UNKNOWN}, 0, 2},
        RetainCase{"never_retained_never_closes", "T100000", {}, 0, 0}),
    [](const ::testing::TestParamInfo<RetainCase>& info) { return std::string(info.param.name); });

TEST(ConnectionTest, DeferredCloseAfterTheLastPointerIsGoneDoesNothing) {
  ManualTimerFactory timers;
  auto connection = RecordingRpcConnection::Create(7, timers);
  int handled = 0;
  connection->RegisterOnClose([&](CloseReason) { ++handled; });
  connection->Retain();
  connection->Unretain();
  ASSERT_EQ(timers.ArmedCount(), 1u);
  // Drops the test's only pointer. The armed count going from 1 to 0 shows that a pending close
  // neither keeps the connection alive nor outlives it.
  connection.reset();
  EXPECT_EQ(timers.ArmedCount(), 0u);
  timers.Advance(std::chrono::seconds(600));
  EXPECT_EQ(handled, 0);
}

TEST(ConnectionTest, BaseDefaults) {
  ManualTimerFactory timers;
  auto recording = RecordingRpcConnection::Create(9, timers, ConnectionPriority::High);
  Connection& connection = *recording;
  KovaRpcMessage message;
  // The hooks have no result to check; the expectations at the end show that they send nothing,
  // close nothing and arm no timer.
  connection.OnRxMsgQueued();
  connection.OnRxMsgDequeued();
  connection.OnRxMsgConsumed(message);
  EXPECT_FALSE(connection.IsLocalFlowControlEnabled());
  EXPECT_FALSE(connection.IsFlowControlGlobalFlagSet());
  EXPECT_EQ(connection.id(), 9u);
  EXPECT_EQ(connection.priority(), ConnectionPriority::High);
  EXPECT_TRUE(recording->Sent().empty());
  EXPECT_TRUE(recording->CloseCalls().empty());
  EXPECT_EQ(timers.ArmedCount(), 0u);
}

}  // namespace
}  // namespace rpc
}  // namespace kova
