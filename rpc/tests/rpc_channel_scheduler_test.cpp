/*
 * Drives RpcChannelScheduler by hand, one posted run task at a time, and checks which channel gets
 * a turn, how many operations the turn may run and how often the dispatcher is woken. Scripted
 * channels stand in for real ones: each turn takes operations off a counter and is written to a
 * list shared by the fixture's channels, so the list shows the order across channels. A counting
 * dispatcher holds the posted tasks in an io_context until the test polls it. Everything runs on
 * the test thread, so the counters and lists need no locks.
 */
#include "rpc/rpc_channel_scheduler.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "rpc/log.h"
#include "rpc/rpc_call.h"
#include "testing/log_capture.h"
#include "testing/rpc/srr_reference_model.h"

namespace kova {
namespace rpc {
namespace {

// Counts what is posted, then hands it to an AsioDispatcher over a loop the test steps.
class CountingDispatcher : public kova::Dispatcher {
 public:
  // inner_ is built over io, so io has to stay declared ahead of it.
  CountingDispatcher() : inner_(io) {}
  boost::asio::io_context io;
  int posted = 0;

 protected:
  void PostImpl(const boost::function<void()>& callback) override {
    ++posted;
    inner_.Post(callback);
  }
  // Sent through PostImpl so that a dispatched callback is counted as well and waits for the test
  // to poll.
  void DispatchImpl(const boost::function<void()>& callback) override { PostImpl(callback); }
  void RunImpl() override {}
  void StopImpl(bool) override {}

 private:
  kova::AsioDispatcher inner_;
};

// A channel with a number of pending operations; each turn records (name, operations run).
class ScriptedChannel : public RpcChannel {
 public:
  ScriptedChannel(std::string name, RpcChannelPriority priority, size_t pending,
                  std::vector<std::pair<std::string, size_t>>* turns)
      : name_(std::move(name)), priority_(priority), pending_(pending), turns_(turns) {}

  // Takes the operations off and records the turn before the hooks run, so on_turn sees the count
  // left after this turn, and a turn that throws has still used up its operations. The result
  // tells the scheduler whether to queue the channel again: 12 pending with a limit of 5 gives
  // turns of 5, 5 and 2, returning true, true and false.
  bool Process(std::size_t max) override {
    const size_t run = std::min(max, pending_);
    pending_ -= run;
    turns_->emplace_back(name_, run);
    if (on_turn) on_turn();
    if (throw_on_turn) throw std::runtime_error("operation failed");
    return pending_ != 0;
  }
  RpcChannelPriority Priority() const override { return priority_; }
  const std::string& Name() const override { return name_; }

  void Open() override {}
  void Open(const OpenCallback&) override {}
  Status Send(KovaRpcMessage&) override { return Status(); }
  void Receive(const KovaRpcMessage&) override {}
  void Close(CloseReason) override {}
  void SetOnClose(const CloseCallback&) override {}
  boost::intrusive_ptr<RpcCall> NewCall(const RpcMethod&) override { return nullptr; }
  RpcStreamInfo GetInfo() const override { return RpcStreamInfo(); }
  const boost::uuids::uuid& stream_id() const override { return id_; }
  boost::shared_ptr<Connection> connection() const override { return nullptr; }
  std::string ToString() const override { return name_; }
  void SetRpcVersion(ostrim::kova::rpc::RpcVersion) override {}
  void SetShortMethodNamesEnabled(bool) override {}
  void SetFlowControlEnabled(bool) override {}
  void SetTraceEnabled(bool) override {}
  bool ShortMethodNamesEnabled() const override { return false; }
  bool FlowControlEnabled() const override { return false; }
  bool TraceEnabled() const override { return false; }

  std::function<void()> on_turn;
  bool throw_on_turn = false;
  size_t pending() const { return pending_; }

 private:
  std::string name_;
  RpcChannelPriority priority_;
  size_t pending_;
  // Not owned: it points at the fixture's list, which must be there for every turn.
  std::vector<std::pair<std::string, size_t>>* turns_;
  boost::uuids::uuid id_{};
};

using Turns = std::vector<std::pair<std::string, size_t>>;

class RpcChannelSchedulerTest : public ::testing::Test {
 protected:
  boost::shared_ptr<ScriptedChannel> Channel(const std::string& name, RpcChannelPriority priority, size_t pending) {
    auto channel = boost::make_shared<ScriptedChannel>(name, priority, pending, &turns_);
    return channel;
  }
  // Runs one posted run task; returns the turns it gave.
  Turns RunOneTask() {
    // Clears the list, so the result holds the turns of this task alone.
    turns_.clear();
    // An io_context that has run out of work is stopped and would run nothing until restarted.
    // poll_one then runs a single handler, so a follow-up task posted by this one stays queued for
    // the next call.
    dispatcher_.io.restart();
    EXPECT_EQ(dispatcher_.io.poll_one(), 1u);
    return turns_;
  }

  // Set to trace because the tests look for scheduler lines as low as that level.
  kova::testing::ScopedLogLevel level_{library_log_level, log_level::kTrace};
  kova::testing::LogCapture logs_;
  CountingDispatcher dispatcher_;
  // Held by a shared pointer so that a test can destroy it while a task is still posted; it takes
  // dispatcher_ at construction and so must be declared after it.
  boost::shared_ptr<RpcChannelScheduler> scheduler_ = boost::make_shared<RpcChannelScheduler>(3, dispatcher_);
  Turns turns_;
};

// A turn runs up to 10 operations for a high channel, 5 for a normal one and 1 for a low one, and
// a run task stops after a bounded number of cycles. With 57 normal operations the first task
// gives ten turns of 5, which makes 50, and posts a second task for the remaining 7, run as 5 and
// 2.
TEST_F(RpcChannelSchedulerTest, TurnAndBatchArithmeticOfOneBusyChannel) {
  const struct {
    RpcChannelPriority priority;
    size_t operations;
    std::vector<Turns> per_task;
  } cases[] = {
      {RPC_CHANNEL_PRIORITY_HIGH, 25, {{{"c", 10}, {"c", 10}, {"c", 5}}}},
      {RPC_CHANNEL_PRIORITY_LOW, 15, {Turns(10, {"c", 1}), Turns(5, {"c", 1})}},
      {RPC_CHANNEL_PRIORITY_NORMAL, 57, {Turns(10, {"c", 5}), {{"c", 5}, {"c", 2}}}},
      // Out of range: served as normal, not lost.
      {static_cast<RpcChannelPriority>(7), 12, {{{"c", 5}, {"c", 5}, {"c", 2}}}},
      {static_cast<RpcChannelPriority>(-1), 6, {{{"c", 5}, {"c", 1}}}},
  };
  for (const auto& c : cases) {
    // The scheduler is shared by all rows, so the count starts afresh; each row must leave the
    // scheduler idle for the next Enqueue to post again.
    dispatcher_.posted = 0;
    auto channel = Channel("c", c.priority, c.operations);
    scheduler_->Enqueue(channel);
    EXPECT_EQ(dispatcher_.posted, 1);
    for (size_t task = 0; task < c.per_task.size(); ++task) {
      EXPECT_EQ(RunOneTask(), c.per_task[task]) << "priority " << c.priority << " task " << task;
    }
    EXPECT_EQ(channel->pending(), 0u);
    EXPECT_EQ(dispatcher_.posted, static_cast<int>(c.per_task.size())) << "priority " << c.priority;
    EXPECT_EQ(dispatcher_.io.poll(), 0u);  // idle again: nothing posted
  }
}

// Enqueues while a DeferPosts lives post nothing; the outermost one posts one run task per
// scheduler when it goes, and that task serves every channel enqueued meanwhile. Without one, an
// idle scheduler posts at once again.
TEST_F(RpcChannelSchedulerTest, DeferredPostsWakeTheDispatcherOnceForABurst) {
  // A second scheduler on the same dispatcher, to show that deferred posts are gathered for each
  // scheduler and not for the whole thread.
  auto other = boost::make_shared<RpcChannelScheduler>(4, dispatcher_);
  auto a = Channel("a", RPC_CHANNEL_PRIORITY_NORMAL, 1);
  auto b = Channel("b", RPC_CHANNEL_PRIORITY_NORMAL, 1);
  auto c = Channel("c", RPC_CHANNEL_PRIORITY_NORMAL, 1);
  {
    RpcChannelScheduler::DeferPosts outer;
    scheduler_->Enqueue(a);
    {
      RpcChannelScheduler::DeferPosts inner;
      scheduler_->Enqueue(b);
      other->Enqueue(c);
    }
    EXPECT_EQ(dispatcher_.posted, 0) << "an inner scope leaves the posts to the outermost";
  }
  // Three enqueues but two posts: one for scheduler_, serving a and b, and one for the other
  // scheduler, serving c.
  EXPECT_EQ(dispatcher_.posted, 2);
  dispatcher_.io.restart();
  EXPECT_EQ(dispatcher_.io.poll(), 2u);
  EXPECT_EQ(a->pending() + b->pending() + c->pending(), 0u);
  EXPECT_EQ(dispatcher_.io.poll(), 0u);

  auto d = Channel("d", RPC_CHANNEL_PRIORITY_NORMAL, 1);
  scheduler_->Enqueue(d);
  EXPECT_EQ(dispatcher_.posted, 3);
  EXPECT_EQ(RunOneTask(), (Turns{{"d", 1}}));
}

TEST_F(RpcChannelSchedulerTest, MixedPrioritiesFollowTheWeightedRule) {
  // Two channels of each priority, each with enough work for many turns of one operation each
  // turn counted: compare the order of turns with the reference model over whole run tasks.
  std::vector<boost::shared_ptr<ScriptedChannel>> channels;
  kova::testing::SrrReferenceModel model = kova::testing::SrrReferenceModel::Channels();
  // The priorities are mixed and each appears twice, so the comparison covers both the weights
  // between priorities and the rotation between two channels of one priority. The index doubles as
  // the channel's id in the model.
  const RpcChannelPriority priorities[] = {RPC_CHANNEL_PRIORITY_LOW, RPC_CHANNEL_PRIORITY_HIGH,
                                           RPC_CHANNEL_PRIORITY_NORMAL, RPC_CHANNEL_PRIORITY_HIGH,
                                           RPC_CHANNEL_PRIORITY_LOW, RPC_CHANNEL_PRIORITY_NORMAL};
  std::map<std::string, int> ids;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "ch" + std::to_string(i);
    // Enough work that every channel stays busy through the first run task.
    channels.push_back(Channel(name, priorities[i], 1000));
    ids[name] = i;
    scheduler_->Enqueue(channels.back());
    model.Push(priorities[i], i);
  }
  const Turns turns = RunOneTask();
  size_t cycles = 0;
  std::vector<int> expected;
  // The pop that carries new_round is added to the list before the cycle is counted, so the tenth
  // such pop is the last one expected and the list ends where the run task does.
  while (cycles < 10) {
    auto popped = model.Pop();
    ASSERT_TRUE(popped);
    expected.push_back(popped->id);
    model.Push(priorities[popped->id], popped->id);  // re-enqueued at the back
    if (popped->new_round) ++cycles;
  }
  std::vector<int> actual;
  for (const auto& turn : turns) actual.push_back(ids[turn.first]);
  EXPECT_EQ(actual, expected);
  ASSERT_EQ(turns.size(), 80u);  // 10 cycles of 5 + 2 + 1 turns
  // One post came from the first Enqueue, which found the scheduler idle, and one from the end of
  // the task; the five enqueues in between added none.
  EXPECT_EQ(dispatcher_.posted, 2);  // work remains: the next run task is posted
}

TEST_F(RpcChannelSchedulerTest, HighChannelRefilledWithinACycleIsServedFirst) {
  auto high = Channel("high", RPC_CHANNEL_PRIORITY_HIGH, 10);
  auto normal = Channel("normal", RPC_CHANNEL_PRIORITY_NORMAL, 10);
  auto low = Channel("low", RPC_CHANNEL_PRIORITY_LOW, 3);
  scheduler_->Enqueue(high);
  scheduler_->Enqueue(normal);
  scheduler_->Enqueue(low);
  // During normal's first turn the high channel gets work again and enqueues itself.
  normal->on_turn = [&] {
    // True in normal's first turn alone, where 10 - 5 leaves 5; the second turn leaves 0, so the
    // refill happens once.
    if (normal->pending() == 5) {
      // A fresh channel under the same name takes the place of the used-up one, whose 10
      // operations went in its first turn. It must be served ahead of low, which has been waiting
      // longer, and of normal's second turn.
      high = Channel("high", RPC_CHANNEL_PRIORITY_HIGH, 10);
      scheduler_->Enqueue(high);
    }
  };
  const Turns turns = RunOneTask();
  ASSERT_GE(turns.size(), 3u);
  EXPECT_EQ(turns[0], (std::pair<std::string, size_t>("high", 10)));
  EXPECT_EQ(turns[1], (std::pair<std::string, size_t>("normal", 5)));
  EXPECT_EQ(turns[2], (std::pair<std::string, size_t>("high", 10)));
}

TEST_F(RpcChannelSchedulerTest, DestroyedQueuedChannelIsSkippedAndCounted) {
  auto gone = Channel("gone", RPC_CHANNEL_PRIORITY_HIGH, 1);
  auto kept = Channel("kept", RPC_CHANNEL_PRIORITY_HIGH, 1);
  scheduler_->Enqueue(gone);
  scheduler_->Enqueue(kept);
  // Drops the last owner while the channel is queued, which works only because the scheduler's
  // queue does not keep channels alive.
  gone.reset();
  EXPECT_EQ(RunOneTask(), (Turns{{"kept", 1}}));
  EXPECT_TRUE(logs_.FindText("RpcChannelScheduler[3] Run - skipping already destroyed channel"));
  EXPECT_TRUE(logs_.FindText("processed 1 in"));
  EXPECT_TRUE(logs_.FindText("1 skipped, 0 pending)"));
}

TEST_F(RpcChannelSchedulerTest, EnqueueDuringARunPostsNothing) {
  auto first = Channel("first", RPC_CHANNEL_PRIORITY_NORMAL, 1);
  auto second = Channel("second", RPC_CHANNEL_PRIORITY_LOW, 1);
  // The low channel arrives while the task is running, and the same task must pick it up: one
  // post, two turns.
  first->on_turn = [&] { scheduler_->Enqueue(second); };
  scheduler_->Enqueue(first);
  EXPECT_EQ(dispatcher_.posted, 1);
  EXPECT_EQ(RunOneTask(), (Turns{{"first", 1}, {"second", 1}}));
  EXPECT_EQ(dispatcher_.posted, 1);
}

// The failing channel's two operations fit in one high turn, which is recorded and then throws.
// The scheduler has to catch that, log it under the channel's name and go on, so the test sums the
// operations of a and b instead of fixing the order of turns.
TEST_F(RpcChannelSchedulerTest, ThrowingTurnIsLoggedAndOtherChannelsGoOn) {
  auto failing = Channel("failing", RPC_CHANNEL_PRIORITY_HIGH, 2);
  failing->throw_on_turn = true;
  auto a = Channel("a", RPC_CHANNEL_PRIORITY_NORMAL, 3);
  auto b = Channel("b", RPC_CHANNEL_PRIORITY_LOW, 1);
  scheduler_->Enqueue(failing);
  scheduler_->Enqueue(a);
  scheduler_->Enqueue(b);
  const Turns turns = RunOneTask();
  const auto line = logs_.FindTag("errorCode:RPC500");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "failing Exception in queued operation: operation failed");
  EXPECT_EQ(line->level, log_level::kError);
  size_t a_ops = 0, b_ops = 0;
  for (const auto& turn : turns) {
    if (turn.first == "a") a_ops += turn.second;
    if (turn.first == "b") b_ops += turn.second;
  }
  EXPECT_EQ(a_ops, 3u);
  EXPECT_EQ(b_ops, 1u);
  EXPECT_EQ(a->pending(), 0u);
}

TEST_F(RpcChannelSchedulerTest, RunTaskAfterDestructionOnlyLogs) {
  auto channel = Channel("c", RPC_CHANNEL_PRIORITY_HIGH, 1);
  scheduler_->Enqueue(channel);
  // The posted task is still in the loop and must not keep the scheduler alive. The channel stays
  // alive here, so the empty list of turns comes from the missing scheduler and not from a lost
  // channel.
  scheduler_.reset();
  dispatcher_.io.restart();
  EXPECT_EQ(dispatcher_.io.poll(), 1u);
  EXPECT_TRUE(turns_.empty());
  const auto line = logs_.FindText("RpcChannelScheduler[3] Skip running - already released");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log_level::kTrace);
}

}  // namespace
}  // namespace rpc
}  // namespace kova
