#include "common/queue/mpsc_queue.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kova {
namespace queue {
namespace {

TEST(MpscQueueTest, FifoWithMarksAndNodeReuse) {
  MpscQueue<std::unique_ptr<int>> queue;
  std::unique_ptr<int> out;
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.LastPushed(), nullptr);
  EXPECT_FALSE(queue.Pop(&out));
  EXPECT_EQ(queue.Peek(), nullptr);
  // Three rounds: later rounds run on nodes the earlier ones gave back, and more elements than
  // there are spare nodes.
  for (int round = 0; round < 3; ++round) {
    const int count = 5 + 10 * round;
    MpscQueue<std::unique_ptr<int>>::Mark last = nullptr;
    for (int i = 0; i < count; ++i) {
      queue.Push(std::make_unique<int>(i));
      if (i == count / 2) last = queue.LastPushed();
    }
    EXPECT_FALSE(queue.Empty());
    ASSERT_NE(queue.Peek(), nullptr);
    EXPECT_EQ(**queue.Peek(), 0);
    for (int i = 0; i < count; ++i) {
      MpscQueue<std::unique_ptr<int>>::Mark mark = nullptr;
      ASSERT_TRUE(queue.Pop(&out, &mark)) << round << " " << i;
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(*out, i);
      EXPECT_EQ(mark == last, i == count / 2) << round << " " << i;
    }
    EXPECT_FALSE(queue.Pop(&out));
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.LastPushed(), nullptr);
  }
}

TEST(MpscQueueTest, PoppedAndDroppedElementsAreReleased) {
  auto tracked = std::make_shared<int>(7);
  {
    MpscQueue<std::shared_ptr<int>> queue;
    for (int i = 0; i < 20; ++i) queue.Push(tracked);
    std::shared_ptr<int> out;
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(queue.Pop(&out));
    out.reset();
    // The spare nodes hold no copy of what they carried.
    EXPECT_EQ(tracked.use_count(), 1 + 8);
  }
  EXPECT_EQ(tracked.use_count(), 1);
}

// Producers push while the consumer pops: nothing is lost or doubled and each producer's
// elements come out in its order.
TEST(MpscQueueTest, ManyProducersKeepTheirOrder) {
  constexpr int kProducers = 6;
  constexpr int kEach = 20000;
  MpscQueue<std::pair<int, int>> queue;
  std::atomic<int> started{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      started.fetch_add(1);
      while (started.load() < kProducers) {
      }
      for (int i = 0; i < kEach; ++i) queue.Push({p, i});
    });
  }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  while (received < kProducers * kEach) {
    std::pair<int, int> out;
    if (!queue.Pop(&out)) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_GE(out.first, 0);
    ASSERT_LT(out.first, kProducers);
    ASSERT_EQ(out.second, next[out.first]) << "producer " << out.first;
    ++next[out.first];
    ++received;
  }
  for (auto& producer : producers) producer.join();
  std::pair<int, int> out;
  EXPECT_FALSE(queue.Pop(&out));
  EXPECT_TRUE(queue.Empty());
}

}  // namespace
}  // namespace queue
}  // namespace kova
