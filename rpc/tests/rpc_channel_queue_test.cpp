// The channel's operation queue across threads: the connection's side appends while the
// dispatcher's side processes, neither waiting for the other, and the scheduler runs every
// operation once, in each appending thread's order, one at a time.
#include "rpc/rpc_channel_impl.h"

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "common/dispatcher.h"
#include "rpc/rpc_channel_scheduler.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/loop_thread.h"
#include "testing/rpc/recording_rpc_connection.h"
#include "testing/wait_until.h"

namespace kova {
namespace rpc {
namespace {

using kova::testing::WaitUntil;

// The scheduler may be null, as in the first test, where the test's own threads call Process in
// its place. The last byte of the id is set so that it differs from the nil uuid.
boost::shared_ptr<RpcChannelImpl> MakeChannel(const boost::shared_ptr<Connection>& connection,
                                              const boost::shared_ptr<ChannelScheduler>& scheduler,
                                              kova::TimerFactory& timers) {
  boost::uuids::uuid id = boost::uuids::uuid();
  id.data[15] = 7;
  return boost::make_shared<RpcChannelImpl>("tcp://127.0.0.1:5000", "ostrim.kova.test.EchoTest", id,
                                            RPC_CHANNEL_SIDE_SERVER, connection,
                                            boost::make_shared<RpcServiceRegistry>(3), scheduler, timers,
                                            RpcChannelOptions());
}

// An operation whose copy, made on the holding thread, waits there until released: it keeps
// that thread inside the queue's hand-over of the operation.
struct Gate {
  std::atomic<bool> armed{false};
  // A plain field: it is written before armed is set, and the copy constructor reads it only after
  // seeing armed true, so the atomic orders the two accesses. Set armed first and the read would
  // be a data race.
  std::thread::id holder;
  std::atomic<bool> held{false};
  std::atomic<bool> released{false};
};

struct HoldingOperation {
  explicit HoldingOperation(Gate* g) : gate(g) {}
  // Declaring this copy constructor also takes away the implicit move, so an attempt to move the
  // operation ends up here too. The checks run from armed to thread to exchange: copies before
  // arming or on other threads pass straight through, and the exchange lets a single copy take the
  // hold, so later copies on the consumer do not stop again.
  HoldingOperation(const HoldingOperation& other) noexcept : gate(other.gate) {
    if (!gate->armed.load() || std::this_thread::get_id() != gate->holder || !gate->armed.exchange(false)) return;
    // Has to come before the wait, since the test releases the gate only after it has seen held.
    gate->held = true;
    WaitUntil([this] { return gate->released.load(); });
  }
  HoldingOperation& operator=(const HoldingOperation&) = default;
  void operator()() const {}
  Gate* gate;
};

TEST(ChannelQueueTest, AppendGoesThroughWhileProcessIsHeldInsideTheQueue) {
  kova::testing::ManualTimerFactory timers;
  auto connection =
      boost::make_shared<kova::testing::RecordingRpcConnection>(9, timers, ConnectionPriority::Normal);
  auto channel = MakeChannel(connection, boost::shared_ptr<ChannelScheduler>(), timers);
  Gate gate;
  // Needs no lock: the consumer thread runs the operations first, and the test thread touches the
  // vector only after joining it.
  std::vector<int> order;
  // Goes in first so that the consumer meets it first; the gate is not armed yet, so the copies
  // made by this Append do not wait.
  channel->Append(HoldingOperation(&gate));
  channel->Append([&order] { order.push_back(1); });

  std::thread consumer([&] {
    gate.holder = std::this_thread::get_id();
    gate.armed = true;
    while (channel->Process(10)) {
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return gate.held.load(); }));
  std::atomic<bool> appended{false};
  std::thread producer([&] {
    channel->Append([&order] { order.push_back(2); });
    appended = true;
  });
  // The outcome is kept and checked only after the gate is released and both threads are joined,
  // so a blocked Append shows up as a failed expectation and not as a hung test.
  const bool went_through = WaitUntil([&] { return appended.load(); }, std::chrono::seconds(2));
  gate.released = true;
  producer.join();
  consumer.join();
  EXPECT_TRUE(went_through) << "Append waited for the dispatcher's Process";
  // The consumer stops at the first Process that returns false, which can come before the second
  // append if that one was blocked, so what is left is run here.
  while (channel->Process(10)) {
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(channel->queued_operations(), 0u);
  connection->UnregisterChannel(channel);
}

// Appending threads against the scheduler on a running user dispatcher, in bursts with idle
// gaps so the channel is scheduled again and again.
TEST(ChannelQueueTest, ConcurrentAppendsRunOnceInOrderAndNeverOverlap) {
  constexpr int kThreads = 4;
  constexpr int kBursts = 50;
  constexpr int kPerBurst = 40;
  kova::testing::ManualTimerFactory timers;
  kova::testing::LoopThread loop;
  kova::AsioDispatcher user(loop.io());
  auto scheduler = boost::make_shared<RpcChannelScheduler>(5, user);
  auto connection =
      boost::make_shared<kova::testing::RecordingRpcConnection>(9, timers, ConnectionPriority::Normal);
  auto channel = MakeChannel(connection, scheduler, timers);

  // For each producer, the sequence number its next operation must carry; a lost, repeated or
  // swapped operation makes the comparison inside the operation fail.
  std::array<std::atomic<int>, kThreads> next{};
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> out_of_order{0};
  std::atomic<int> ran{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      int sequence = 0;
      for (int burst = 0; burst < kBursts; ++burst) {
        for (int i = 0; i < kPerBurst; ++i, ++sequence) {
          // The sequence is captured by value, as the producer goes on counting while the
          // operation waits in the queue. ran goes up last, so once it reaches the total, 4 * 50 *
          // 40 = 8000, every operation has made its checks and left the running section.
          channel->Append([&, t, sequence] {
            if (running.fetch_add(1) != 0) ++overlaps;
            if (next[t].load() != sequence) ++out_of_order;
            next[t].store(sequence + 1);
            running.fetch_sub(1);
            ++ran;
          });
        }
        // The count this producer's operations reach when the burst is done: 40 after the first
        // burst, 80 after the second. Waiting for it lets the queue run empty between bursts; the
        // result is ignored, because the wait only makes the gap and a timeout after 50 ms does no
        // harm.
        const int target = (burst + 1) * kPerBurst;
        WaitUntil([&] { return next[t].load() >= target || ran.load() == kThreads * kBursts * kPerBurst; },
                  std::chrono::milliseconds(50));
      }
    });
  }
  for (auto& producer : producers) producer.join();
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == kThreads * kBursts * kPerBurst; }));
  // The last operation raises ran while the scheduler's turn around it may still be going on, so
  // the loop is drained before the counters and the queue size are read.
  loop.Drain();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(out_of_order.load(), 0);
  EXPECT_EQ(channel->queued_operations(), 0u);
  // Idle again: the next append is scheduled and runs.
  channel->Append([&ran] { ++ran; });
  EXPECT_TRUE(WaitUntil([&] { return ran.load() == kThreads * kBursts * kPerBurst + 1; }));
  loop.Drain();
  connection->UnregisterChannel(channel);
}

}  // namespace
}  // namespace rpc
}  // namespace kova
