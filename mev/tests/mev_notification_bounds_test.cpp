// Bounds of the collect-request collection: the process-wide cap on collection tasks, and the
// receiver left free while an unregistered answer waits for its acknowledgement.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mev/mev_pm_client_registry_factory.h"
#include "mev/tests/mev_collect_fixture.h"
#include "testing/network_namespace.h"

namespace kova {
namespace mev {
namespace {

using kova::testing::FakeMevAgent;
using kova::testing::HandlerScript;
using kova::testing::InPrivateNetwork;
using kova::testing::ScriptedHandler;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Linux lists one directory per thread here, and the dot test leaves out the "." and ".." entries.
// A failed open gives -1, which can never win the maximum taken by the watcher.
int ThreadCount() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

// Floods one slow handler with 200 requests while a watcher thread samples the thread and task
// counts. Requests over the cap must be answered with handler_busy at once instead of being
// queued, and no request may go unanswered.
TEST(CollectBoundsTest, TwoHundredRequestsStayWithinTheCap) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork(
      [] {
        CollectSetting setting;
        HandlerScript script;
        script.sleep = milliseconds(2000);
        // The set allows 5 s and the handler sleeps 2 s, so an accepted request ends as ok and a
        // time-out would show up as an unexpected summary.
        ScriptedHandler h("h1", {{"A", 5}}, script);
        MevPmClientRegistryFactory::RegisterNotifications(h.handler);
        // Taken after the registration and before the watcher starts, so the watcher itself has to
        // be allowed for in the thread limit below.
        int baseline = ThreadCount();
        std::atomic<bool> done{false};
        std::atomic<int> maxThreads{0};
        std::atomic<int> maxTasks{0};
        std::thread watcher([&] {
          while (!done.load()) {
            // Only the watcher writes the two maxima, so a separate load and store lose no update.
            // The final values are read after the join.
            maxThreads.store(std::max(maxThreads.load(), ThreadCount()));
            maxTasks.store(std::max(maxTasks.load(), CollectionTasksInFlight()));
            std::this_thread::sleep_for(milliseconds(1));
          }
        });
        for (int i = 0; i < 200; ++i) {
          ASSERT_TRUE(setting.Push(CollectRequest("r" + std::to_string(i), i, {"A"})));
        }
        // The outcomes are stored and asserted only after the join, because a failed ASSERT
        // returns at once and destroying a joinable std::thread terminates the process.
        bool all = setting.WaitForAnswers(200, seconds(60));
        bool idle = CollectSetting::WaitIdle(seconds(30));
        done.store(true);
        watcher.join();
        ASSERT_TRUE(all) << setting.Answers().size();
        ASSERT_TRUE(idle);
        EXPECT_LE(maxTasks.load(), kMaxCollectionTasks);
        // Two threads a task, the watcher, and one sender of refused answers.
        EXPECT_LE(maxThreads.load(), baseline + 2 * kMaxCollectionTasks + 2);
        EXPECT_LE(h.MaxRunning(), kMaxCollectionTasks);
        size_t refused = 0, collected = 0;
        for (const auto& a : setting.Answers()) {
          std::string s = Summary(a);
          if (s == "A=handler_busy|too many collect requests in progress") {
            ++refused;
          } else if (s == "A=ok") {
            ++collected;
          } else {
            ADD_FAILURE() << s;
          }
        }
        // Equal counts show that a refused request never reached the handler.
        EXPECT_EQ(collected, h.CallCount());
        EXPECT_GE(collected, 1u);
        EXPECT_EQ(refused + collected, 200u);
        // At least one refusal is needed, otherwise the cap was never reached and the limits above
        // prove nothing.
        EXPECT_GT(refused, 0u);
      },
      180));
}

// The first answer is left without its acknowledgement, so its task keeps waiting. Meanwhile a
// pushed event and an acknowledged send must both get through, which would fail if the wait held
// the receiving thread.
TEST(CollectBoundsTest, UnregisteredAnswerWaitingForItsAckBlocksNothing) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    CollectSetting setting;
    std::atomic<int> profileChanges{0};
    std::string vertical = "v";
    boost::unordered_set<MevEventType> events{ProfileChange};
    MevPmClientRegistryFactory::RegisterEvents(vertical, events,
                                               [&](boost::shared_ptr<MevEventNotify>) { ++profileChanges; });
    setting.agent.SetAckMode(FakeMevAgent::AckMode::kNever);
    ASSERT_TRUE(setting.Push(CollectRequest("late", 1, {"X"})));
    ASSERT_TRUE(setting.WaitForAnswers(1, seconds(5)));
    EXPECT_EQ(CollectionTasksInFlight(), 1);  // waiting for the ack that does not come
    // Pushes still reach callbacks, and another send's ack is still read.
    ostrim::kova::mev::MevServerNotifyMsg change;
    // Wire number 9 is the one that stands for ProfileChange, the event registered above.
    change.set_type(static_cast<ostrim::kova::mev::MevClientEventsMsgType>(9));
    change.set_timestamp(5);
    ASSERT_TRUE(setting.Push(change));
    ASSERT_TRUE(setting.agent.WaitFor([&] { return profileChanges.load() == 1; }, seconds(2)));
    // The new mode serves the next send. The earlier answer stays without its acknowledgement, as
    // the task count of 1 further down confirms.
    setting.agent.SetAckMode(FakeMevAgent::AckMode::kImmediate);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(setting.link.socket->SendMetric(NumericalMetric("other", 1), true), Ok);
    // The 2 s bound lies well below the 10 s time-out, so a send that had to queue behind the
    // waiting answer would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(2));
    EXPECT_EQ(CollectionTasksInFlight(), 1);
    // The unregistered answer gives up at its own 10 s time-out.
    EXPECT_TRUE(CollectSetting::WaitIdle(seconds(15)));
  }));
}

// One handler uses up the whole cap with calls that do not return. A request for another handler
// must still be served, while one more for the hung handler is refused.
TEST(CollectBoundsTest, AHungHandlerRefusesOnlyItsOwnRequests) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork(
      [] {
        CollectSetting setting;
        HandlerScript hang;
        // The handler sleeps 30 s against a limit of 1 s. A task is counted until its handler
        // returns, so the time-outs do not bring the count down while the test fills the cap.
        hang.sleep = milliseconds(30000);
        ScriptedHandler hung("hung", {{"A", 1}}, hang);
        ScriptedHandler other("other", {{"B", 2}}, HandlerScript());
        MevPmClientRegistryFactory::RegisterNotifications(hung.handler);
        MevPmClientRegistryFactory::RegisterNotifications(other.handler);
        for (int i = 0; i < kMaxCollectionTasks; ++i) {
          ASSERT_TRUE(setting.Push(CollectRequest("a" + std::to_string(i), i, {"A"})));
        }
        ASSERT_TRUE(kova::testing::WaitUntil([] { return CollectionTasksInFlight() == kMaxCollectionTasks; },
                                             seconds(10)));
        ASSERT_TRUE(setting.Push(CollectRequest("b", 100, {"B"})));
        ASSERT_TRUE(setting.Push(CollectRequest("a-over", 101, {"A"})));
        // Returns an empty string as long as no answer with this id has arrived, which is what the
        // wait below tests for.
        auto answerOf = [&](const std::string& id) {
          for (const auto& a : setting.Answers()) {
            if (a.notification_id() == id) return Summary(a);
          }
          return std::string();
        };
        EXPECT_TRUE(setting.agent.WaitFor([&] { return !answerOf("b").empty() && !answerOf("a-over").empty(); },
                                          seconds(10)));
        EXPECT_EQ(answerOf("b"), "B=ok");
        EXPECT_EQ(answerOf("a-over"), "A=handler_busy|too many collect requests in progress");
        // Ends the scripted sleep early. Without it the handlers could still be asleep when the 10
        // s idle wait runs out.
        hung.Release();
        EXPECT_TRUE(CollectSetting::WaitIdle(seconds(10)));
      },
      120));
}

}  // namespace
}  // namespace mev
}  // namespace kova
