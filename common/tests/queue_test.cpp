/*
 * Drives a FIFO queue from one thread and compares the events it reports to its observer with an
 * exact list. Recorder turns each callback into a string, so one vector comparison covers kind,
 * order and count. The last test has no observer and reads shared_ptr use counts to see when the
 * queue lets go of its items.
 */
#include "common/queue/queue.h"

#include <chrono>
#include <memory>
#include <string>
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

using IntQueue = Queue<int>;

TEST(QueueTest, FifoWithObserver) {
  Recorder recorder;
  IntQueue queue(&recorder);
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(queue.idle());
  for (int i = 0; i < 3; ++i) queue.push(i);
  EXPECT_EQ(queue.size(), 3u);
  auto before = std::chrono::steady_clock::now();
  int out = -1;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(queue.pop(&out));
    EXPECT_EQ(out, i);
  }
  // The pushes came before the clock was started, so a wait can exceed this bound; the ten seconds
  // added below absorb the difference.
  auto bound = std::chrono::steady_clock::now() - before;
  EXPECT_FALSE(queue.pop(&out));
  EXPECT_EQ(out, 2);  // untouched by the failed pop
  EXPECT_EQ(recorder.ops, (std::vector<std::string>{"enqueue", "enqueue", "enqueue", "dequeue", "dequeue", "dequeue"}));
  for (auto waited : recorder.waits) {
    EXPECT_GE(waited.count(), 0);
    EXPECT_LT(waited, bound + std::chrono::seconds(10));
  }
}

TEST(QueueTest, ClearAndDestructionReportWhatIsDropped) {
  // Declared outside the scope because the queue still reports to it from its destructor.
  Recorder recorder;
  {
    IntQueue queue(&recorder);
    queue.clear();  // nothing dropped: nothing reported
    queue.push(1);
    queue.push(2);
    // Without this, the idle() check below could not show that clear() sets the flag again.
    queue.set_idle(false);
    queue.clear();
    EXPECT_TRUE(queue.idle());
    EXPECT_EQ(queue.size(), 0u);
    queue.push(3);
    int out;
    queue.pop(&out);
    queue.push(4);
  }
  EXPECT_EQ(recorder.ops,
            (std::vector<std::string>{"enqueue", "enqueue", "reset:2", "enqueue", "dequeue", "enqueue", "reset:1"}));
  recorder.ops.clear();
  { IntQueue empty(&recorder); }
  EXPECT_TRUE(recorder.ops.empty());
}

TEST(QueueTest, ReleasesQueuedItemsOnDestruction) {
  auto shared = std::make_shared<int>(5);
  {
    Queue<std::shared_ptr<int>> queue;
    queue.push(shared);
    queue.push(shared);
    EXPECT_EQ(shared.use_count(), 3);
    std::shared_ptr<int> out;
    ASSERT_TRUE(queue.pop(&out));
    // The original, out and the one item still queued make 3; a reference left behind by pop would
    // make it 4.
    EXPECT_EQ(shared.use_count(), 3);
  }
  EXPECT_EQ(shared.use_count(), 1);
}

}  // namespace
}  // namespace queue
}  // namespace kova
