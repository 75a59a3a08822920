#include "rpc/srr_queue.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "rpc/log.h"
#include "testing/log_capture.h"
#include "testing/rpc/recording_queue_metrics.h"
#include "testing/rpc/srr_reference_model.h"

namespace kova {
namespace sched {
namespace {

using ::kova::testing::RecordingQueueMetrics;
using ::kova::testing::SrrReferenceModel;

// The transmit-queue instance: an item is (key, id) so pops show where they came from.
struct Item {
  uint32_t key = 0;
  int id = 0;
};
using TransmitQueue = SrrQueue<Item, 4>;

std::array<TransmitQueue::QueueConfig, 4> TransmitConfig(RecordingQueueMetrics* metrics = nullptr) {
  return {{{127, 10, metrics ? &metrics[0] : nullptr},
           {96, 5, metrics ? &metrics[1] : nullptr},
           {64, 2, metrics ? &metrics[2] : nullptr},
           {32, 1, metrics ? &metrics[3] : nullptr}}};
}

// A script step: push `count` items of `key`, or (key 0) pop `count` times.
struct Step {
  uint32_t key;
  int count;
};
constexpr uint32_t kPop = 0;

struct OrderCase {
  const char* name;
  std::vector<Step> steps;  // the queue is drained after the last step
};

class SrrOrderTest : public ::testing::TestWithParam<OrderCase> {};

// Runs `steps` with `pop` for every pop and the final drain: every pop (item and result)
// matches the reference model, and sizes agree throughout.
template <class Pop>
void RunAgainstTheModel(TransmitQueue& queue, const std::vector<Step>& steps, Pop pop) {
  SrrReferenceModel model = SrrReferenceModel::Transmit();
  int next_id = 0;
  size_t pops = 0;
  auto pop_once = [&] {
    Item item;
    SrrPopResult result = pop(&item);
    auto expected = model.Pop();
    if (!expected) {
      EXPECT_EQ(result, kSrrPopNothing) << "pop " << pops;
      return false;
    }
    EXPECT_EQ(item.id, expected->id) << "pop " << pops;
    EXPECT_EQ(item.key, expected->key) << "pop " << pops;
    EXPECT_EQ(result, expected->new_round ? kSrrPopNewRound : kSrrPopTaken) << "pop " << pops;
    ++pops;
    return true;
  };
  for (const Step& step : steps) {
    for (int i = 0; i < step.count; ++i) {
      if (step.key == kPop) {
        pop_once();
      } else {
        queue.push(Item{step.key, next_id}, step.key, nullptr);
        model.Push(step.key, next_id++);
      }
    }
    EXPECT_EQ(queue.size(), model.Size());
  }
  while (pop_once()) {
  }
  EXPECT_EQ(pops, static_cast<size_t>(next_id));
  EXPECT_EQ(queue.size(), 0u);
}

TEST_P(SrrOrderTest, MatchesTheReferenceModel) {
  TransmitQueue queue(TransmitConfig());
  RunAgainstTheModel(queue, GetParam().steps, [&queue](Item* item) { return queue.pop(item); });
}

// A refused pop_if before every pop is offered the element the pop then takes and changes
// nothing (the model still holds, the metrics see no dequeue); an accepted one is that pop.
TEST_P(SrrOrderTest, PopIfRefusedChangesNothingAndAcceptedIsThePop) {
  RecordingQueueMetrics metrics[4];
  TransmitQueue queue(TransmitConfig(metrics));
  size_t taken = 0;
  RunAgainstTheModel(queue, GetParam().steps, [&](Item* item) {
    int offered = -1;
    const SrrPopResult refused = queue.pop_if(
        [&offered](const Item& next) {
          offered = next.id;
          return false;
        },
        item);
    EXPECT_EQ(refused, kSrrPopNothing);
    const SrrPopResult result = queue.pop_if([](const Item&) { return true; }, item);
    EXPECT_EQ(offered, result == kSrrPopNothing ? -1 : item->id);
    if (result != kSrrPopNothing) ++taken;
    return result;
  });
  size_t dequeues = 0;
  for (const auto& m : metrics) {
    for (const std::string& op : m.Ops()) dequeues += op == "dequeue";
  }
  EXPECT_EQ(dequeues, taken);
}

std::vector<Step> Interleaved() {
  // A fixed pseudo-random mix of pushes on all keys and pops.
  std::vector<Step> steps;
  uint32_t state = 12345;
  const uint32_t keys[] = {127, 96, 64, 32, kPop, kPop};
  for (int i = 0; i < 300; ++i) {
    state = state * 1103515245u + 12345u;
    uint32_t key = keys[(state >> 16) % 6];
    steps.push_back(Step{key, static_cast<int>((state >> 8) % 4) + 1});
  }
  return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, SrrOrderTest,
    ::testing::Values(OrderCase{"all_pushed_first", {{127, 12}, {96, 6}, {64, 3}, {32, 2}}},
                      OrderCase{"pushes_between_pops", {{127, 3}, {32, 2}, {kPop, 2}, {96, 5}, {kPop, 3}, {64, 1}}},
                      OrderCase{"emptied_and_refilled_in_the_round",
                                {{127, 2}, {96, 3}, {64, 3}, {kPop, 3}, {127, 4}, {kPop, 2}, {96, 1}, {kPop, 1}}},
                      OrderCase{"only_low", {{32, 5}}},
                      OrderCase{"only_high_past_its_share", {{127, 25}}},
                      OrderCase{"refill_after_round_end", {{64, 2}, {32, 1}, {kPop, 3}, {64, 3}, {127, 1}}},
                      OrderCase{"interleaved", Interleaved()}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// The documented drain of 12/6/3/2 items, written out by hand (checks the model too).
TEST(SrrQueueTest, DrainOrderOfAFullRound) {
  TransmitQueue queue(TransmitConfig());
  for (auto [key, count] : std::vector<std::pair<uint32_t, int>>{{127, 12}, {96, 6}, {64, 3}, {32, 2}}) {
    for (int i = 0; i < count; ++i) queue.push(Item{key, i}, key, nullptr);
  }
  std::vector<std::pair<uint32_t, int>> expected = {{127, 10}, {96, 5}, {64, 2}, {32, 1},
                                                    {127, 2},  {96, 1}, {64, 1}, {32, 1}};
  std::vector<uint32_t> keys;
  std::vector<SrrPopResult> results;
  Item item;
  for (SrrPopResult r; (r = queue.pop(&item)) != kSrrPopNothing;) {
    keys.push_back(item.key);
    results.push_back(r);
  }
  std::vector<uint32_t> expected_keys;
  for (auto [key, count] : expected) expected_keys.insert(expected_keys.end(), count, key);
  EXPECT_EQ(keys, expected_keys);
  // Rounds end with the first 32 (item 18) and with the last item.
  ASSERT_EQ(results.size(), 23u);
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], (i == 17 || i == 22) ? kSrrPopNewRound : kSrrPopTaken) << i;
  }
}

TEST(SrrQueueTest, FifoWithinAPriorityAndResults) {
  TransmitQueue queue(TransmitConfig());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(queue.push(Item{96, i}, 96, nullptr), static_cast<uint64_t>(i + 1));
  Item item;
  for (int i = 0; i < 4; ++i) {
    // 96 alone: each pop leaves every other queue empty, but its share (5) is not used up until
    // its queue empties, which ends the round.
    EXPECT_EQ(queue.pop(&item), i == 3 ? kSrrPopNewRound : kSrrPopTaken);
    EXPECT_EQ(item.id, i);
  }
  EXPECT_EQ(queue.pop(&item), kSrrPopNothing);
}

TEST(SrrQueueTest, PopOnEmptyQueuesChangesNothing) {
  TransmitQueue queue(TransmitConfig());
  queue.push(Item{127, 1}, 127, nullptr);
  queue.push(Item{127, 2}, 127, nullptr);
  queue.push(Item{32, 3}, 32, nullptr);
  Item item;
  ASSERT_EQ(queue.pop(&item), kSrrPopTaken);  // 127 served once, the round goes on
  ASSERT_EQ(queue.pop(&item), kSrrPopTaken);
  ASSERT_EQ(queue.pop(&item), kSrrPopNewRound);
  queue.push(Item{127, 4}, 127, nullptr);
  ASSERT_EQ(queue.pop(&item), kSrrPopNewRound);
  auto before = queue.scheduler().shared();
  uint64_t cursor = queue.scheduler().cursor();
  item = Item{7, 77};
  EXPECT_EQ(queue.pop(&item), kSrrPopNothing);
  EXPECT_EQ(item.id, 77);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.scheduler().cursor(), cursor);
  auto after = queue.scheduler().shared();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].served, before[i].served);
}

TEST(SrrQueueTest, EmptiedFlagRules) {
  TransmitQueue queue(TransmitConfig());
  bool flag = false;
  queue.push(Item{64, 0}, 64, &flag);
  EXPECT_TRUE(flag);  // a new queue counts as emptied
  queue.push(Item{64, 1}, 64, &flag);
  EXPECT_FALSE(flag);
  EXPECT_EQ(queue.size(), 2u);  // not empty: the flag stays clear
  queue.push(Item{64, 2}, 64, &flag);
  EXPECT_FALSE(flag);

  Item item;
  while (queue.pop(&item) != kSrrPopNothing) {
  }
  queue.push(Item{64, 3}, 64, &flag);
  EXPECT_FALSE(flag);  // popping empty does not set it: only a size query does
  queue.pop(&item);
  EXPECT_EQ(queue.size(), 0u);
  queue.push(Item{64, 4}, 64, nullptr);  // a null pointer leaves the flag set
  queue.push(Item{64, 5}, 64, &flag);
  EXPECT_TRUE(flag);
  queue.push(Item{64, 6}, 64, &flag);
  EXPECT_FALSE(flag);
}

TEST(SrrQueueTest, EqualWeightsKeepConstructionOrder) {
  SrrQueue<Item, 4> queue({{{5, 1, nullptr}, {6, 3, nullptr}, {7, 1, nullptr}, {8, 3, nullptr}}});
  std::vector<uint64_t> weights;
  for (const auto& shared : queue.scheduler().shared()) weights.push_back(shared.weight);
  EXPECT_EQ(weights, (std::vector<uint64_t>{3, 3, 1, 1}));
  for (uint32_t key : {5, 6, 7, 8}) queue.push(Item{key, 0}, key, nullptr);
  std::vector<uint32_t> keys;
  Item item;
  while (queue.pop(&item) != kSrrPopNothing) keys.push_back(item.key);
  EXPECT_EQ(keys, (std::vector<uint32_t>{6, 8, 5, 7}));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(queue.priority_at(i), static_cast<uint32_t>(5 + i));
}

TEST(SrrQueueTest, MetricsSeeEveryPushAndPop) {
  RecordingQueueMetrics metrics[4];
  {
    TransmitQueue queue(TransmitConfig(metrics));
    queue.push(Item{127, 0}, 127, nullptr);
    queue.push(Item{32, 1}, 32, nullptr);
    queue.push(Item{32, 2}, 32, nullptr);
    Item item;
    auto before = std::chrono::steady_clock::now();
    queue.pop(&item);
    queue.pop(&item);
    auto bound = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(metrics[0].Ops(), (std::vector<std::string>{"enqueue", "dequeue"}));
    EXPECT_EQ(metrics[3].Ops(), (std::vector<std::string>{"enqueue", "enqueue", "dequeue"}));
    for (int m : {0, 3}) {
      auto calls = metrics[m].Calls();
      EXPECT_GE(calls.back().waited.count(), 0);
      EXPECT_LT(calls.back().waited, bound + std::chrono::seconds(10));
    }
    EXPECT_TRUE(metrics[1].Ops().empty());
  }
  // Destruction: only the queue that still held an item is told, with its count.
  EXPECT_EQ(metrics[3].Ops(), (std::vector<std::string>{"enqueue", "enqueue", "dequeue", "reset:1"}));
  EXPECT_EQ(metrics[0].Ops(), (std::vector<std::string>{"enqueue", "dequeue"}));
  EXPECT_TRUE(metrics[1].Ops().empty());
  EXPECT_TRUE(metrics[2].Ops().empty());
}

// Counts its live instances, so a lost or doubly released item shows.
struct Counted {
  static int live;
  static int destroyed;
  int id = 0;
  explicit Counted(int id = 0) : id(id) { ++live; }
  Counted(const Counted& other) : id(other.id) { ++live; }
  Counted& operator=(const Counted& other) = default;
  ~Counted() {
    --live;
    ++destroyed;
  }
};
int Counted::live = 0;
int Counted::destroyed = 0;

TEST(SrrQueueTest, DestructionReleasesEveryQueuedItemOnceAndResetsEachQueue) {
  RecordingQueueMetrics metrics[4];
  Counted::live = 0;
  {
    SrrQueue<Counted, 4> queue({{{127, 10, &metrics[0]}, {96, 5, &metrics[1]}, {64, 2, &metrics[2]}, {32, 1, &metrics[3]}}});
    for (int i = 0; i < 3; ++i) queue.push(Counted(i), 127, nullptr);
    for (int i = 0; i < 2; ++i) queue.push(Counted(i), 64, nullptr);
    queue.push(Counted(9), 32, nullptr);
    EXPECT_EQ(Counted::live, 6);
    Counted out;
    ASSERT_NE(queue.pop(&out), kSrrPopNothing);
    EXPECT_EQ(Counted::live, 6);  // five queued and the one popped into `out`
  }
  EXPECT_EQ(Counted::live, 0);
  EXPECT_EQ(metrics[0].Ops().back(), "reset:2");
  EXPECT_TRUE(metrics[1].Ops().empty());
  EXPECT_EQ(metrics[2].Ops().back(), "reset:2");
  EXPECT_EQ(metrics[3].Ops().back(), "reset:1");
  for (auto& m : metrics) EXPECT_EQ(m.Level(), 0);
}

// The channel scheduler's instance: three queues of weak channel references.
TEST(SrrQueueTest, ChannelSchedulerInstance) {
  using ChannelQueue = SrrQueue<boost::weak_ptr<int>, 3>;
  ChannelQueue queue({{{2, 5, nullptr}, {1, 2, nullptr}, {0, 1, nullptr}}});
  SrrReferenceModel model = SrrReferenceModel::Channels();
  std::vector<boost::shared_ptr<int>> channels;
  auto push = [&](uint32_t key) {
    int id = static_cast<int>(channels.size());
    channels.push_back(boost::make_shared<int>(id));
    bool was_idle = false;
    queue.push(channels.back(), key, &was_idle);
    model.Push(key, id);
    return was_idle;
  };
  auto pop = [&] {
    boost::weak_ptr<int> out;
    SrrPopResult result = queue.pop(&out);
    auto expected = model.Pop();
    EXPECT_EQ(result == kSrrPopNothing, !expected);
    if (!expected) return -1;
    EXPECT_EQ(result, expected->new_round ? kSrrPopNewRound : kSrrPopTaken);
    boost::shared_ptr<int> channel = out.lock();
    EXPECT_TRUE(channel);
    EXPECT_EQ(channel ? *channel : -2, expected->id);
    return channel ? *channel : -2;
  };
  EXPECT_TRUE(push(2));
  EXPECT_FALSE(push(2));
  for (int i = 0; i < 2; ++i) push(1);
  for (int i = 0; i < 2; ++i) push(0);
  // High empties after two of its five turns; normal is served; high refills before the round
  // ends and is served next, because the turn is still its own.
  EXPECT_EQ(pop(), 0);
  EXPECT_EQ(pop(), 1);
  EXPECT_EQ(pop(), 2);
  push(2);  // id 6
  EXPECT_EQ(pop(), 6);
  while (pop() >= 0) {
  }
  EXPECT_EQ(queue.size(), 0u);
  bool was_idle = false;
  boost::shared_ptr<int> late = boost::make_shared<int>(99);
  queue.push(late, 1, &was_idle);
  EXPECT_TRUE(was_idle);  // the size query above found it empty
}

TEST(SrrQueueTest, UnknownPriorityGoesToTheLastQueue) {
#ifdef NDEBUG
  testing::LogCapture capture;
  RecordingQueueMetrics metrics[4];
  TransmitQueue queue(TransmitConfig(metrics));
  for (uint32_t key : {0u, 33u, 128u, 0xFFFFFFFFu}) {
    queue.push(Item{key, 1}, key, nullptr);
  }
  EXPECT_EQ(queue.size(), 4u);
  EXPECT_EQ(queue.queue_at(3).size(), 4u);
  EXPECT_EQ(metrics[3].Enqueues(), 4u);
  auto line = capture.FindText("SrrQueue: push with unknown priority 33");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log_level::kError);
  EXPECT_EQ(capture.CountText("SrrQueue: push with unknown priority"), 4u);
  Item item;
  int popped = 0;
  while (queue.pop(&item) != kSrrPopNothing) ++popped;
  EXPECT_EQ(popped, 4);
#else
  TransmitQueue queue(TransmitConfig());
  EXPECT_DEATH(queue.push(Item{33, 1}, 33, nullptr), "unknown priority");
#endif
}

}  // namespace
}  // namespace sched
}  // namespace kova
