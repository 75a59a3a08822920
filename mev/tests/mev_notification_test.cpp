// Collect-metric requests pushed by the fake agent to scripted handlers, and the handlers'
// registrations; each case in a forked child in a private network namespace (the link, the
// registry and the collection-task count are process-wide).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mev/mev_pm_client_registry_factory.h"
#include "mev/tests/mev_collect_fixture.h"
#include "testing/network_namespace.h"
#include "testing/wait_until.h"

namespace kova {
namespace mev {
namespace {

using kova::testing::HandlerScript;
using kova::testing::InPrivateNetwork;
using kova::testing::ScriptedHandler;
using Mode = kova::testing::HandlerScript::Mode;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A description of a handler, not a live one. The test builds the real ScriptedHandler from it
// inside the child process, so the static table registers nothing.
struct HandlerSpec {
  std::string id;
  // Set name and its time-out in seconds.
  std::vector<std::pair<std::string, int>> sets;
  HandlerScript script;
};

// One row of the table: the handlers to register, the set names to request, and what must come
// back. Handlers are registered in the listed order, which matters for rows where the first one
// wins.
struct CollectCase {
  std::string name;
  std::vector<HandlerSpec> handlers;
  std::vector<std::string> request;
  // The answers' summaries; the first is compared in place when `firstInOrder`, the rest as a set.
  std::vector<std::string> answers;
  // Set for rows with unregistered names, whose answer has to come before those of the handlers.
  // Handlers answer independently of each other, so no order is expected among them.
  bool firstInOrder = false;
  // Calls each handler gets, and the set names of its first call.
  std::vector<size_t> calls;
  // May be shorter than the handler list or empty; the test skips the set check for handlers
  // beyond its end.
  std::vector<std::vector<std::string>> firstCallSets;
  milliseconds wait{seconds(5)};
};

HandlerScript Script(Mode mode, milliseconds sleep = milliseconds(0)) {
  HandlerScript s;
  s.mode = mode;
  s.sleep = sleep;
  return s;
}

// A prefix: each row appends the name of the set that got no acknowledgement.
const char kNoAck[] = "handler_no_ack|did not receive response for metric set ";

// Expected answers are written as Summary gives them: "set=ok" or "set=message id|text" for each
// set, joined by ";". One string stands for one answer message, so two strings mean that two
// messages are expected.
std::vector<CollectCase> Cases() {
  std::vector<CollectCase> cases;
  // Two sets of the same handler are asked for in one call and come back in one answer.
  cases.push_back({"OneHandlerTwoSetsOneCall",
                   {{"h1", {{"A", 5}, {"B", 10}}, Script(Mode::kAckAll)}},
                   {"A", "B"},
                   {"A=ok;B=ok"},
                   false,
                   {1},
                   {{"A", "B"}}});
  // The largest time-out of the requested sets is the limit: 3 s covers a 2 s handler although
  // A gives 1; requested alone, A's 1 s does not.
  cases.push_back({"LimitIsLargestTimeout",
                   {{"h1", {{"A", 1}, {"B", 3}}, Script(Mode::kAckAll, milliseconds(2000))}},
                   {"A", "B"},
                   {"A=ok;B=ok"},
                   false,
                   {1},
                   {{"A", "B"}}});
  // Only A is requested, yet the answer reports B as well, because a handler's answer covers all
  // the sets it serves. The limit comes from A's 1 s alone, so the 2 s sleep runs over it.
  cases.push_back({"LimitOfTheRequestedSetsOnly",
                   {{"h1", {{"A", 1}, {"B", 3}}, Script(Mode::kAckAll, milliseconds(2000))}},
                   {"A"},
                   {"A=handler_timeout|did not receive response for metric set A;"
                    "B=handler_timeout|did not receive response for metric set B"},
                   false,
                   {1},
                   {{"A"}}});
  // A time-out of 0 is a real limit of zero and not "no limit": even 300 ms is too long.
  cases.push_back({"ZeroTimeoutsGiveZeroLimit",
                   {{"h1", {{"A", 0}}, Script(Mode::kAckAll, milliseconds(300))}},
                   {"A"},
                   {"A=handler_timeout|did not receive response for metric set A"},
                   false,
                   {1},
                   {{"A"}}});
  // h1 serves A and B but is asked for A only, so it acknowledges A, and B is reported as not
  // acknowledged. Each handler gets its own call and sends its own answer.
  cases.push_back({"TwoHandlersTwoAnswers",
                   {{"h1", {{"A", 2}, {"B", 2}}, Script(Mode::kAckAll)}, {"h2", {{"C", 2}}, Script(Mode::kAckAll)}},
                   {"A", "C"},
                   {"A=ok;B=" + std::string(kNoAck) + "B", "C=ok"},
                   false,
                   {1, 1},
                   {{"A"}, {"C"}}});
  // The unregistered names share one answer that goes out first. X is requested twice but reported
  // once, and the names keep the order in which they first appear.
  cases.push_back({"UnregisteredFirstAndNoHandlerForIt",
                   {{"h1", {{"A", 2}}, Script(Mode::kAckAll)}},
                   {"X", "A", "Y", "X"},
                   {"X=metric_set_not_registered|metric_set X is not registered;"
                    "Y=metric_set_not_registered|metric_set Y is not registered",
                    "A=ok"},
                   true,
                   {1},
                   {{"A"}}});
  // With no registered set in the request no handler is called at all, so there are no first-call
  // sets to compare.
  cases.push_back({"OnlyUnregistered",
                   {{"h1", {{"A", 2}}, Script(Mode::kAckAll)}},
                   {"X"},
                   {"X=metric_set_not_registered|metric_set X is not registered"},
                   true,
                   {0},
                   {}});
  // Returning in time without any acknowledgement is told apart from a time-out: the message id is
  // handler_no_ack and not handler_timeout.
  cases.push_back({"EmptyAckVector",
                   {{"h1", {{"A", 2}, {"B", 2}}, Script(Mode::kAckNothing)}},
                   {"A"},
                   {"A=" + std::string(kNoAck) + "A;B=" + kNoAck + "B"},
                   false,
                   {1},
                   {{"A"}}});
  // The 2.5 s sleep passes the 1 s limit, so the answer is sent while the handler is still
  // running. The idle wait in the test then covers the rest of the sleep.
  cases.push_back({"SleepPastLimit",
                   {{"h1", {{"A", 1}, {"B", 1}}, Script(Mode::kAckAll, milliseconds(2500))}},
                   {"A"},
                   {"A=handler_timeout|did not receive response for metric set A;"
                    "B=handler_timeout|did not receive response for metric set B"},
                   false,
                   {1},
                   {{"A"}}});
  // An acknowledgement is accepted only if it carries the id of the request; otherwise the set
  // gets an error that quotes both ids.
  cases.push_back({"WrongId",
                   {{"h1", {{"A", 2}}, Script(Mode::kWrongId)}},
                   {"A"},
                   {"A=handler_error|Response notificationId other-id mismatch with request notificationId req-1"},
                   false,
                   {1},
                   {{"A"}}});
  // The failure text is the handler's own and must appear in the answer after the fixed prefix.
  HandlerScript fail = Script(Mode::kFail);
  fail.failText = "disk gone";
  cases.push_back({"AckFailure",
                   {{"h1", {{"A", 2}}, fail}},
                   {"A"},
                   {"A=handler_error|vertical return error - disk gone"},
                   false,
                   {1},
                   {{"A"}}});
  // An exception from the handler must not escape the collection task. Its text is repeated for
  // every set the handler serves, including B, which was not requested.
  cases.push_back({"Throws",
                   {{"h1", {{"A", 2}, {"B", 2}}, Script(Mode::kThrow)}},
                   {"A"},
                   {"A=handler_error|vertical return error - scripted failure;"
                    "B=handler_error|vertical return error - scripted failure"},
                   false,
                   {1},
                   {{"A"}}});
  // Something thrown that is not a std::exception has no text to pass on, so a fixed text stands
  // in for it.
  cases.push_back({"ThrowsNonStandard",
                   {{"h1", {{"A", 2}}, Script(Mode::kThrowNonStandard)}},
                   {"A"},
                   {"A=handler_error|vertical return error - unknown exception"},
                   false,
                   {1},
                   {{"A"}}});
  // Success depends on the acknowledgement alone, not on whether it brings a metric.
  cases.push_back({"AckWithoutMetricCountsAsAnswered",
                   {{"h1", {{"A", 2}}, Script(Mode::kAckWithoutMetric)}},
                   {"A"},
                   {"A=ok"},
                   false,
                   {1},
                   {{"A"}}});
  // Requested sets are grouped by handler id. Two registrations under one id therefore give a
  // single call with A and B to the first handler, and none to the second.
  cases.push_back({"OneHandlerIdOneCallToTheFirst",
                   {{"same", {{"A", 2}}, Script(Mode::kAckAll)}, {"same", {{"B", 2}}, Script(Mode::kAckAll)}},
                   {"A", "B"},
                   // The first handler serves only A: B is answered by its ack, A too.
                   {"A=ok;B=ok"},
                   false,
                   {1, 0},
                   {{"A", "B"}, {}}});
  // The repeated name is dropped before the call, so the handler sees A once and the answer has
  // one result.
  cases.push_back({"SetNamedTwiceOnce",
                   {{"h1", {{"A", 2}}, Script(Mode::kAckAll)}},
                   {"A", "A"},
                   {"A=ok"},
                   false,
                   {1},
                   {{"A"}}});
  return cases;
}

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures instead
// of the raw bytes of the struct.
void PrintTo(const CollectCase& c, std::ostream* os) { *os << c.name; }

class CollectRequestTest : public ::testing::TestWithParam<CollectCase> {};

// Registers the row's handlers, pushes one request, and compares the answers first and then the
// calls each handler saw. Everything runs in the child process, so a row cannot leave
// registrations behind for the next one.
TEST_P(CollectRequestTest, AnswersAsScripted) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  const CollectCase c = GetParam();
  EXPECT_TRUE(InPrivateNetwork([&] {
    CollectSetting setting;
    // Held by pointer so that a growing vector does not move a handler that is already registered.
    std::vector<std::unique_ptr<ScriptedHandler>> handlers;
    for (const auto& handler : c.handlers) {
      handlers.emplace_back(new ScriptedHandler(handler.id, handler.sets, handler.script));
      MevPmClientRegistryFactory::RegisterNotifications(handlers.back()->handler);
    }
    ASSERT_TRUE(setting.Push(CollectRequest("req-1", 777, c.request)));
    ASSERT_TRUE(setting.WaitForAnswers(c.answers.size(), c.wait)) << setting.Answers().size();
    // Waiting until no task is left, before the answers are read, lets a surplus answer arrive,
    // and the exact count below then catches it.
    ASSERT_TRUE(CollectSetting::WaitIdle(seconds(5)));
    auto answers = setting.Answers();
    ASSERT_EQ(answers.size(), c.answers.size());
    std::vector<std::string> got;
    for (const auto& a : answers) {
      EXPECT_EQ(a.notification_id(), "req-1");
      EXPECT_EQ(a.version(), 1);
      got.push_back(Summary(a));
    }
    std::vector<std::string> want = c.answers;
    size_t from = 0;
    // Keeps answer 0 in its place and sorts the rest on both sides, so the comparison ignores the
    // order in which the handlers finish.
    if (c.firstInOrder) {
      EXPECT_EQ(got[0], want[0]);
      from = 1;
    }
    std::sort(got.begin() + from, got.end());
    std::sort(want.begin() + from, want.end());
    EXPECT_EQ(got, want);
    for (size_t i = 0; i < handlers.size(); ++i) {
      auto calls = handlers[i]->Calls();
      // Every row needs one entry in calls per handler, as this index is not checked against its
      // size.
      EXPECT_EQ(calls.size(), c.calls[i]) << "handler " << i;
      if (calls.empty() || i >= c.firstCallSets.size()) continue;
      std::vector<std::string> sets;
      for (const auto& n : calls[0].notifications) {
        EXPECT_EQ(n.type, 1);
        // The handler is not told the limit: the value is 0 even where the set was registered with
        // 5 s. Timestamp and id are those of the pushed request.
        EXPECT_EQ(n.timeout, 0);
        EXPECT_EQ(n.timestamp, 777);
        EXPECT_EQ(n.notificationId, "req-1");
        sets.push_back(n.metricSetName);
      }
      EXPECT_EQ(sets, c.firstCallSets[i]) << "handler " << i;
    }
  }));
}

// The row name becomes part of the test name, so names must be unique and made of letters, digits
// and underscores, or GoogleTest rejects them.
INSTANTIATE_TEST_SUITE_P(Table, CollectRequestTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<CollectCase>& info) { return info.param.name; });

// The limit is 1 s and the handler returns after 1.8 s, so its result comes about 0.8 s after the
// time-out answer has gone out. That result must be thrown away, as the request has already been
// answered.
TEST(CollectRequestEdgeTest, LateResultOfATimedOutHandlerIsDropped) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    CollectSetting setting;
    ScriptedHandler h("h1", {{"A", 1}}, Script(Mode::kAckAll, milliseconds(1800)));
    MevPmClientRegistryFactory::RegisterNotifications(h.handler);
    ASSERT_TRUE(setting.Push(CollectRequest("req-1", 1, {"A"})));
    ASSERT_TRUE(setting.WaitForAnswers(1, seconds(5)));
    // The task is counted until the handler has returned; then nothing more is sent.
    ASSERT_TRUE(CollectSetting::WaitIdle(seconds(5)));
    EXPECT_EQ(h.Running(), 0);
    // A second request with its own id serves as an end mark. If the late result had been sent, it
    // would stand before the marker and both the count and the second id would be wrong.
    ASSERT_TRUE(setting.Push(CollectRequest("marker", 2, {"unknown"})));
    ASSERT_TRUE(setting.WaitForAnswers(2, seconds(5)));
    auto answers = setting.Answers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(Summary(answers[0]), "A=handler_timeout|did not receive response for metric set A");
    EXPECT_EQ(answers[1].notification_id(), "marker");
  }));
}

// A request without sets produces no answer at all, so the two expected answers both belong to the
// second request: one for X, which is unregistered, and one for A.
TEST(CollectRequestEdgeTest, NoSetsNoAnswerAndNoIdEmptyId) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    CollectSetting setting;
    ScriptedHandler h("h1", {{"A", 2}}, Script(Mode::kAckAll));
    MevPmClientRegistryFactory::RegisterNotifications(h.handler);
    ASSERT_TRUE(setting.Push(CollectRequest("none", 1, {})));
    // The last argument leaves the notification id out of the request. The answers must still
    // carry the field, set to an empty string.
    ASSERT_TRUE(setting.Push(CollectRequest("", 2, {"A", "X"}, false)));
    ASSERT_TRUE(setting.WaitForAnswers(2, seconds(5)));
    ASSERT_TRUE(CollectSetting::WaitIdle(seconds(5)));
    auto answers = setting.Answers();
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& a : answers) {
      EXPECT_TRUE(a.has_notification_id());
      EXPECT_EQ(a.notification_id(), "");
    }
    EXPECT_EQ(Summary(answers[0]), "X=metric_set_not_registered|metric_set X is not registered");
    EXPECT_EQ(Summary(answers[1]), "A=ok");
    ASSERT_EQ(h.CallCount(), 1u);
    EXPECT_EQ(h.Calls()[0].notifications[0].notificationId, "");
  }));
}

// No handler is registered, so all 10000 names take the unregistered path. They must end up in a
// single message and in request order, which the last entry, s9999, confirms.
TEST(CollectRequestEdgeTest, TenThousandUnknownSetsOneAnswer) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    CollectSetting setting;
    std::vector<std::string> names;
    for (int i = 0; i < 10000; ++i) names.push_back("s" + std::to_string(i));
    // One agent frame is at most 500 bytes: deliver the request straight to the registry.
    auto request = CollectRequest("big", 1, names);
    MevPmClientRegistryFactory::NotifyRemoteEvent(request);
    ASSERT_TRUE(setting.WaitForAnswers(1, seconds(10)));
    ASSERT_TRUE(CollectSetting::WaitIdle(seconds(5)));
    auto answers = setting.Answers();
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0].results_size(), 10000);
    EXPECT_EQ(answers[0].results(9999).metric_set_name(), "s9999");
    EXPECT_EQ(answers[0].results(9999).error().msg_id(), "metric_set_not_registered");
  }));
}

TEST(CollectRequestEdgeTest, HandlerWithDefaultOptionsIsAnsweredInTime) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    CollectSetting setting;
    // A handler built as an agent process builds one: no time limit of its own.
    auto handler = boost::make_shared<NotificationHandler>();
    handler->handlerId = "plain";
    auto served = boost::make_shared<CollectMetricNotification>();
    served->metricSetName = "A";
    handler->notifications.push_back(served);
    // The handler answers only once the test has seen it start, so it is never done at the
    // registry's first look.
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto released = std::make_shared<std::atomic<bool>>(false);
    // The flags are captured as shared pointers by value, so they stay valid if the handler is
    // still running when the test body has returned.
    handler->handlerFunc = [started, released](NotificationVector& requested) {
      started->store(true);
      // The wait is bounded, so a test that fails before it sets the flag does not keep the
      // handler waiting for ever.
      kova::testing::WaitUntil([&] { return released->load(); }, seconds(5));
      NotificationAckVector acks;
      for (auto& n : requested) {
        auto* collect = dynamic_cast<CollectMetricNotification*>(n.get());
        auto ack = boost::make_shared<CollectMetricNotificationAck>();
        // The id has to be echoed from the request, since a different one turns the answer into
        // handler_error, as the WrongId row shows.
        ack->notificationId = collect->notificationId;
        ack->metricSetName = collect->metricSetName;
        ack->success = true;
        ack->metric = boost::make_shared<ostrim::kova::mev::HealthMetricMsg>();
        acks.push_back(ack);
      }
      return acks;
    };
    MevPmClientRegistryFactory::RegisterNotifications(handler);
    ASSERT_TRUE(setting.Push(CollectRequest("r1", 1, {"A"})));
    // The release comes only after the handler was seen running. With the two steps swapped it
    // could finish immediately and the case of a handler still at work would go untested.
    ASSERT_TRUE(kova::testing::WaitUntil([&] { return started->load(); }, seconds(5)));
    released->store(true);
    ASSERT_TRUE(setting.WaitForAnswers(1, seconds(5)));
    EXPECT_EQ(Summary(setting.Answers()[0]), "A=ok");
    EXPECT_TRUE(CollectSetting::WaitIdle(seconds(5)));
  }));
}

// The agent holds back its acknowledgement for 1 s, and the registering call runs on a thread of
// its own so that the test can push a request in the meantime. The request must be served although
// the registration has not been confirmed yet.
TEST(CollectRequestEdgeTest, PushBeforeTheRegistrationAckDoesNotStallTheReceiver) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    CollectSetting setting;
    ScriptedHandler h("h1", {{"A", 2}}, Script(Mode::kAckAll));
    setting.agent.SetAckMode(kova::testing::FakeMevAgent::AckMode::kLate, milliseconds(1000));
    // The agent has already seen at least one registration from the setting, so the wait below
    // looks for growth and not for a fixed number.
    size_t before = setting.Registrations().size();
    std::atomic<bool> registered{false};
    std::thread registering([&] {
      MevPmClientRegistryFactory::RegisterNotifications(h.handler);
      registered.store(true);
    });
    ASSERT_TRUE(setting.agent.WaitFor([&] { return setting.Registrations().size() > before; }, seconds(3)));
    // The agent asks for the set before it acks its registration.
    ASSERT_TRUE(setting.Push(CollectRequest("r1", 1, {"A"})));
    // Both results are stored and the thread is joined before they are asserted, because returning
    // from a failed ASSERT with the thread still joinable would terminate the child.
    bool answered = setting.WaitForAnswers(1, seconds(4));
    bool acked = kova::testing::WaitUntil([&] { return registered.load(); }, seconds(3));
    registering.join();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(acked);
    EXPECT_EQ(Summary(setting.Answers()[0]), "A=ok");
    EXPECT_TRUE(CollectSetting::WaitIdle(seconds(5)));
  }));
}

// Follows the registrations through their life: one message per handler when they are made, one
// combined message after a reconnect, and a message with action 2 on removal. Both handlers serve
// A, which shows that entries are kept per handler and set and not merged by name.
TEST(NotificationRegistrationTest, OneItemPerSetResentOnConnectAndFirstEntryErased) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    CollectSetting setting;
    ScriptedHandler h1("h1", {{"A", 2}, {"B", 2}}, Script(Mode::kAckAll));
    ScriptedHandler h2("h2", {{"A", 2}}, Script(Mode::kAckAll));
    MevPmClientRegistryFactory::RegisterNotifications(h1.handler);
    MevPmClientRegistryFactory::RegisterNotifications(h2.handler);
    // Three messages are needed because index 0 was sent before either handler registered; h1's is
    // at index 1 and h2's at index 2.
    ASSERT_TRUE(setting.agent.WaitFor([&] { return setting.Registrations().size() >= 3; }, seconds(5)));
    auto names = [](const ostrim::kova::mev::MevClientEventMsg& e) {
      std::vector<std::string> out;
      for (const auto& d : e.details()) {
        // Wire number 11 is CollectMetric. EXPECT is used since ASSERT needs a function returning
        // void and this lambda returns the names.
        EXPECT_EQ(static_cast<int>(d.event_type()), 11);
        out.push_back(d.name());
      }
      return out;
    };
    auto regs = setting.Registrations();
    EXPECT_EQ(regs[1].action(), 1);
    EXPECT_EQ(names(regs[1]), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(names(regs[2]), (std::vector<std::string>{"A"}));
    // A request for A reaches only the first entry's handler.
    ASSERT_TRUE(setting.Push(CollectRequest("r", 1, {"A"})));
    ASSERT_TRUE(setting.WaitForAnswers(1, seconds(5)));
    ASSERT_TRUE(CollectSetting::WaitIdle(seconds(5)));
    // The sum is checked, so A must be collected once even though two handlers serve it.
    EXPECT_EQ(h1.CallCount() + h2.CallCount(), 1u);
    // Re-sent on the next connection: every set once per entry.
    setting.agent.CloseConnection();
    // The link has to notice the loss before the new connect, so that the connect really opens a
    // new connection.
    ASSERT_TRUE(setting.link.WaitDown(seconds(5)));
    ASSERT_TRUE(setting.link.Connect(5));
    ASSERT_TRUE(setting.agent.WaitFor(
        [&] {
          auto r = setting.Registrations();
          // Two sets of h1 and one of h2 make three details in one message. Looking at the last
          // message avoids matching the earlier ones.
          return r.size() >= 4 && r.back().details_size() == 3;
        },
        seconds(5)));
    auto resent = names(setting.Registrations().back());
    // Sorted because the order of the entries within the combined message is not part of what is
    // tested.
    std::sort(resent.begin(), resent.end());
    EXPECT_EQ(resent, (std::vector<std::string>{"A", "A", "B"}));
    // Unregistering h2 erases the first entry named A (whichever handler made it) and tells so.
    MevPmClientRegistryFactory::UnregisterNotifications(h2.handler);
    ASSERT_TRUE(setting.agent.WaitFor([&] { return setting.Registrations().back().action() == 2; }, seconds(5)));
    // One name, not two: a single entry is removed for the one set h2 serves.
    EXPECT_EQ(names(setting.Registrations().back()), (std::vector<std::string>{"A"}));
    ASSERT_TRUE(setting.Push(CollectRequest("r2", 2, {"A", "B"})));
    // The count runs over the whole test: one answer to the first request and at least one to r2.
    // The idle wait after it lets any further answer to r2 arrive before the loop reads them.
    ASSERT_TRUE(setting.WaitForAnswers(2, seconds(5)));
    ASSERT_TRUE(CollectSetting::WaitIdle(seconds(5)));
    // A is still served by one entry.
    for (const auto& a : setting.Answers()) {
      // Answers to the first request were given before the removal and say nothing about the state
      // after it.
      if (a.notification_id() != "r2") continue;
      EXPECT_EQ(Summary(a).find("not_registered"), std::string::npos) << Summary(a);
    }
  }));
}

}  // namespace
}  // namespace mev
}  // namespace kova
