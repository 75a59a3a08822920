/*
 * Races balanced Retain and Unretain pairs from several threads on one shared connection, then
 * checks in virtual time that the count is back at zero with a single deferred close pending,
 * which advancing the clock by 300 seconds carries out.
 */
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/connection.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/rpc/recording_rpc_connection.h"

namespace kova {
namespace rpc {
namespace {

TEST(ConnectionRetainConcurrencyTest, PairsFromManyThreadsEndIdleWithOneDeferredClose) {
  kova::testing::ManualTimerFactory timers;
  auto connection = kova::testing::RecordingRpcConnection::Create(1, timers);
  constexpr int kThreads = 8;
  constexpr int kPairs = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPairs; ++i) {
        connection->Retain();
        connection->Unretain();
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(connection->RetainCount(), 0u);
  EXPECT_EQ(timers.ArmedCount(), 1u);
  // How often the count drops to zero depends on interleaving, from 1 up to 8 * 2000 = 16000
  // times, so only the lower bound is fixed.
  EXPECT_GE(connection->ScheduleCloseCalls(), 1u);
  EXPECT_TRUE(connection->CloseCalls().empty());
  timers.Advance(std::chrono::seconds(300));
  EXPECT_EQ(connection->CloseCalls(), std::vector<CloseReason>{CLOSE_REASON_UNKNOWN});
}

}  // namespace
}  // namespace rpc
}  // namespace kova
