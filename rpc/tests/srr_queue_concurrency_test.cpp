// Four threads push with a connection's queue metrics attached while one thread pops: every
// item leaves once, and the statistics balance (run again under ThreadSanitizer).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/metric_registry.h"
#include "metrics/serializer.h"
#include "rpc/rpc_metrics.h"
#include "rpc/srr_queue.h"

namespace kova {
namespace rpc {
namespace {

// The product, 20000, has to divide evenly by the four priorities, because the per-priority
// expectation below is total / 4 = 5000.
constexpr int kThreads = 4;
constexpr int kPerThread = 5000;
constexpr uint32_t kPriorities[] = {127, 96, 64, 32};

metrics::MetricData Live(const metrics::MetricValue& value) {
  metrics::BasicSerializer serializer;
  value.serialize(serializer, true);
  return serializer.data();
}

TEST(SrrQueueConcurrencyTest, FourPushersOnePopperWithMetrics) {
  metrics::MetricRegistry registry;  // not running: the test reads the live windows
  RpcMetrics rpc_metrics(registry, RpcMetrics::Options{true});
  // Declared before the queue and so destroyed after it: the queue is given plain pointers into
  // these metrics.
  auto connection = rpc_metrics.connection_metrics.Get(net::Endpoint("tcp://127.0.0.1:7100"));
  using Queue = sched::SrrQueue<int, 4>;
  Queue queue(std::array<Queue::QueueConfig, 4>{
      {{127, 10, &connection->GetStreamQueueMetrics(RPC_STREAM_PRIORITY_QUILLON)},
       {96, 5, &connection->GetStreamQueueMetrics(RPC_STREAM_PRIORITY_HIGH)},
       {64, 2, &connection->GetStreamQueueMetrics(RPC_STREAM_PRIORITY_NORMAL)},
       {32, 1, &connection->GetStreamQueueMetrics(RPC_STREAM_PRIORITY_LOW)}}});

  const int total = kThreads * kPerThread;
  std::vector<std::atomic<int>> seen(total);
  std::atomic<bool> failed{false};
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&queue, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread has its own block of ids, so no two pushes share one. Thread 2 at i = 3
        // pushes 10003, and 10003 % 4 = 3 selects priority 32.
        int id = t * kPerThread + i;
        bool emptied = false;
        // One push in seven passes a flag, so both forms of the call race with the popper's size
        // query. The flag's value depends on timing and is not checked.
        queue.push(id, kPriorities[id % 4], (i % 7 == 0) ? &emptied : nullptr);
      }
    });
  }
  std::thread popper([&] {
    // Looked at only when a pop finds nothing. Without it a lost item would keep popped below
    // total, and the join would never return.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int popped = 0;
    while (popped < total) {
      int id = -1;
      if (queue.pop(&id) == sched::kSrrPopNothing) {
        if (std::chrono::steady_clock::now() > deadline) {
          failed = true;
          return;
        }
        queue.size();  // sets the emptied flag the pushers read
        std::this_thread::yield();
        continue;
      }
      if (id < 0 || id >= total) {
        failed = true;
        return;
      }
      seen[id].fetch_add(1);
      ++popped;
    }
  });
  // A reader of the live statistics meanwhile, as a publishing pass would be.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      rpc_metrics.connection_metrics.total->queue.size->string(true);
      connection->GetStreamQueueMetrics(RPC_STREAM_PRIORITY_LOW).stats.duration->string(true);
      std::this_thread::yield();
    }
  });
  // The reader loops until stop is set, so it is joined last. The assertions come after all the
  // joins, because returning early with a joinable thread would terminate the program.
  for (std::thread& t : pushers) t.join();
  popper.join();
  stop = true;
  reader.join();

  ASSERT_FALSE(failed);
  for (int id = 0; id < total; ++id) ASSERT_EQ(seen[id].load(), 1) << id;
  EXPECT_EQ(queue.size(), 0u);

  // The first two entries cover the whole connection and expect 20000 samples; the four added next
  // cover one priority each and expect 5000.
  std::vector<queue::detail::QueueMetricsT<>*> stats = {&connection->total->queue, &connection->endpoint->queue};
  for (uint32_t p : kPriorities) stats.push_back(&connection->GetStreamQueueMetrics(static_cast<RpcStreamPriority>(p)).stats);
  for (size_t i = 0; i < stats.size(); ++i) {
    uint64_t expected = i < 2 ? total : total / 4;
    EXPECT_EQ(*Live(*stats[i]->size.value()).value_last, 0u) << i;
    EXPECT_EQ(*Live(*stats[i]->ingress.value()).sample_num, expected) << i;
    EXPECT_EQ(*Live(*stats[i]->egress.value()).sample_num, expected) << i;
    EXPECT_EQ(*Live(*stats[i]->duration.value()).sample_num, expected) << i;
  }
}

}  // namespace
}  // namespace rpc
}  // namespace kova
