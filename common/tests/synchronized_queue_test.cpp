/*
 * Exercises the queue through the lock token that `lock()` returns and every other call but
 * construction takes, so one token can cover a whole sequence of steps. A `Recorder` logs what the
 * queue reports to its observer, and the tests compare that log as an exact sequence. The last
 * test takes a new token per push to let threads interleave.
 */
#include "common/queue/synchronized_queue.h"

#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kova {
namespace queue {
namespace {

class Recorder : public QueueMetrics {
 public:
  void enqueue() override { ops.push_back("enqueue"); }
  void dequeue(std::chrono::nanoseconds waited) override {
    ops.push_back("dequeue");
    waits.push_back(waited);
  }
  void reset(std::size_t dropped) override { ops.push_back("reset:" + std::to_string(dropped)); }

  std::vector<std::string> ops;
  std::vector<std::chrono::nanoseconds> waits;
};

TEST(SynchronizedQueueTest, FifoIdleAndObserverOnAList) {
  // Declared before the queue, which is given only its address, so that it is destroyed after it.
  Recorder recorder;
  SynchronizedQueue<std::unique_ptr<int>, std::list> queue;
  auto held = queue.lock();
  EXPECT_TRUE(queue.empty(held));
  EXPECT_TRUE(queue.idle(held));
  queue.push(held, std::make_unique<int>(0));  // before the observer: not reported
  queue.set_metrics(held, &recorder);
  for (int i = 1; i < 3; ++i) queue.push(held, std::make_unique<int>(i));
  queue.set_idle(held, false);
  EXPECT_EQ(queue.size(held), 3u);
  std::unique_ptr<int> out;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(queue.pop(held, &out));
    EXPECT_EQ(*out, i);
  }
  // A pop from the empty queue returns false and reports nothing: the log below ends at three
  // dequeues, one more than the enqueues because entry 0 went in unobserved.
  EXPECT_FALSE(queue.pop(held, &out));
  // Draining by `pop` leaves the idle flag as set; `clear` in the next test turns it back to true.
  EXPECT_FALSE(queue.idle(held));
  EXPECT_EQ(recorder.ops, (std::vector<std::string>{"enqueue", "enqueue", "dequeue", "dequeue", "dequeue"}));
  for (auto waited : recorder.waits) EXPECT_GE(waited.count(), 0);
}

TEST(SynchronizedQueueTest, ClearAndDestructionReportDroppedEntries) {
  Recorder recorder;
  {
    SynchronizedQueue<int> queue;
    auto held = queue.lock();
    queue.set_metrics(held, &recorder);
    queue.push(held, 1);
    queue.push(held, 2);
    queue.set_idle(held, false);
    queue.clear(held);
    EXPECT_TRUE(queue.idle(held));
    EXPECT_TRUE(queue.empty(held));
    queue.clear(held);  // nothing dropped, nothing reported
    queue.push(held, 3);
    // `take_all` empties the queue without a dequeue or reset report, so entry 3 leaves only its
    // enqueue in the log.
    auto taken = queue.take_all(held);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken.front().first, 3);
    EXPECT_EQ(queue.size(held), 0u);
    // Left in the queue on purpose: at the closing brace the token goes first, then the queue,
    // whose destruction reports `reset:1`.
    queue.push(held, 4);
  }
  EXPECT_EQ(recorder.ops, (std::vector<std::string>{"enqueue", "enqueue", "reset:2", "enqueue", "enqueue", "reset:1"}));
}

TEST(SynchronizedQueueTest, PushersOnManyThreadsLoseNothing) {
  SynchronizedQueue<int> queue;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&queue] {
      for (int i = 0; i < 1000; ++i) {
        auto held = queue.lock();
        queue.push(held, i);
      }
    });
  }
  // Joined before the main thread takes the lock, so all 4 x 1000 pushes are complete when the
  // size is read.
  for (auto& thread : threads) thread.join();
  auto held = queue.lock();
  EXPECT_EQ(queue.size(held), 4000u);
}

}  // namespace
}  // namespace queue
}  // namespace kova
