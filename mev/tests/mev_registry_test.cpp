// The event registry through a connection that records every send, each test in a forked
// child (the registry and its cache are process-wide).
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <boost/make_shared.hpp>

#include "mev/mev_builders.h"
#include "mev/mev_pm_client_connection.h"
#include "mev/mev_pm_client_registry_factory.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"

namespace kova {
namespace mev {
namespace {

using ostrim::kova::mev::MevClientEventMsg;
using ostrim::kova::mev::MevServerNotifyMsg;

// Accepts whatever the registry sends and keeps a record of the event messages only; both metric
// sends just report Ok. The tests hook it into the registry and then read back what was sent.
class RecordingConnection : public MevPmClientConnection {
 public:
  RecordingConnection() : MevPmClientConnection("recorder") {}
  MevPmClientRc SendMetric(boost::shared_ptr<ostrim::kova::mev::MevClientMetricMsg>, bool) override { return Ok; }
  MevPmClientRc SendEvent(boost::shared_ptr<MevClientEventMsg> msg) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Stores the message by value, so the record stays as it was at the time of the send even if
    // the sender reuses the shared message.
    events.push_back(*msg);
    order.push_back("event");
    return Ok;
  }
  MevPmClientRc SendCollectedMetric(boost::shared_ptr<ostrim::kova::mev::MevCollectedMetricMsg>) override {
    return Ok;
  }
  // Returns a copy taken under the lock, so a test can index the result while later sends append
  // to the original.
  std::vector<MevClientEventMsg> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }

  // Guards the two vectors below. Code that writes them from outside SendEvent, as the
  // ChannelRecover callback in one test does, has to take it too.
  std::mutex mutex;
  std::vector<MevClientEventMsg> events;
  // Sequence of sends, and of whatever a test adds itself, so that a callback and a send can be
  // compared in time.
  std::vector<std::string> order;
};

// Collects callback invocations in arrival order, each tagged with the name given to For, so one
// object can serve several registrants.
struct Calls {
  std::vector<std::pair<std::string, boost::shared_ptr<MevEventNotify>>> got;
  MevEventCallback For(const std::string& who) {
    // The callback captures this, so the Calls object must outlive every push or replay that can
    // still reach it.
    return [this, who](boost::shared_ptr<MevEventNotify> n) { got.emplace_back(who, n); };
  }
  size_t CountFor(const std::string& who) const {
    size_t n = 0;
    // The comparison yields 0 or 1, so n ends as the number of entries tagged who.
    for (const auto& g : got) n += g.first == who;
    return n;
  }
};

void Reg(const std::string& vertical, std::initializer_list<MevEventType> types, MevEventCallback cb) {
  std::string v = vertical;
  boost::unordered_set<MevEventType> events(types);
  MevPmClientRegistryFactory::RegisterEvents(v, events, cb);
}
void Unreg(const std::string& vertical, std::initializer_list<MevEventType> types) {
  std::string v = vertical;
  boost::unordered_set<MevEventType> events(types);
  MevPmClientRegistryFactory::UnregisterEvents(v, events);
}
// Delivers a push as if it came from the server. Types 9 and 10 also carry their detail, one
// profile entry or the vertical; the other numbers go out with type and timestamp only.
void PushEvent(int wire, uint64_t ts, const std::string& fullsyncVertical = "") {
  MevServerNotifyMsg msg;
  msg.set_type(static_cast<ostrim::kova::mev::MevClientEventsMsgType>(wire));
  msg.set_timestamp(ts);
  if (wire == 9) msg.mutable_profile_detail()->add_entries()->set_name("p");
  if (wire == 10) msg.mutable_fullsync_result_detail()->set_vertical(fullsyncVertical);
  MevPmClientRegistryFactory::NotifyRemoteEvent(msg);
}

// Runs a test body in a child process. A failed expectation there is known only to the child's
// copy of the test state, so it is turned into exit status 1, which the parent checks, printing
// the child's output.
void InChild(const std::function<void()>& body) {
  auto r = testing::RunInChild([&] {
    body();
    // _exit skips the stdio flush, so without this line the failure text could be lost.
    fflush(stdout);
    if (::testing::Test::HasFailure()) _exit(1);
  });
  EXPECT_TRUE(r.ExitedWith(0)) << r.output;
}

TEST(MevRegistryTest, RegistrationItemsFollowTheFirstAndLastRegistrant) {
  InChild([] {
    auto conn = boost::make_shared<RecordingConnection>();
    MevPmClientRegistryFactory::HookConnection(conn);
    EXPECT_TRUE(conn->Events().empty());  // nothing registered: nothing sent
    Calls calls;
    Reg("a", {ProfileChange}, calls.For("a"));
    Reg("b", {ProfileChange}, calls.For("b"));
    // Two registrants of one type make a single message: only the first changes what the server
    // must send.
    ASSERT_EQ(conn->Events().size(), 1u);
    EXPECT_EQ(conn->Events()[0].action(), 1);
    ASSERT_EQ(conn->Events()[0].events_size(), 1);
    EXPECT_EQ(conn->Events()[0].events(0), 9);

    // Leaves a cached record behind, which the replay check after the last unregistration depends
    // on.
    PushEvent(9, 100);
    Unreg("c", {ProfileChange});  // never registered by c: nothing erased, nothing sent
    Unreg("a", {ProfileChange});
    // b still holds the type, so a leaving changes nothing for the server.
    EXPECT_EQ(conn->Events().size(), 1u);
    Unreg("b", {ProfileChange});
    ASSERT_EQ(conn->Events().size(), 2u);
    EXPECT_EQ(conn->Events()[1].action(), 2);
    EXPECT_EQ(conn->Events()[1].events_size(), 1);
    // The cached record went with the last registration: a new registrant gets no replay.
    Calls late;
    Reg("d", {ProfileChange}, late.For("d"));
    EXPECT_TRUE(late.got.empty());

    Reg("e", {MetricManagerConfigPresent, MetricManagerConfigRevoked, FullsyncResult, ChannelRecover},
        calls.For("e"));
    auto last = conn->Events().back();
    EXPECT_EQ(last.events_size(), 3);  // ChannelRecover is local: never sent
    // The four messages are the registration by a, the removal by b, the registration by d and
    // this one by e.
    EXPECT_EQ(conn->Events().size(), 4u);
  });
}

TEST(MevRegistryTest, PushesReachTheirCallbacks) {
  InChild([] {
    Calls calls;
    Reg("A", {FullsyncResult, ProfileChange}, calls.For("A"));
    Reg("A", {ProfileChange}, calls.For("A2"));
    // Registering does not merge equal pairs, so the push below gives A2 two calls and A one.
    Reg("A", {ProfileChange}, calls.For("A2"));  // the same pair twice: called twice
    Reg("B", {FullsyncResult}, calls.For("B"));

    PushEvent(9, 10);
    EXPECT_EQ(calls.CountFor("A"), 1u);
    EXPECT_EQ(calls.CountFor("A2"), 2u);
    ASSERT_TRUE(calls.got[0].second->profileDetail);
    EXPECT_EQ(calls.got[0].second->profileDetail->entries_size(), 1);
    EXPECT_EQ(calls.got[0].second->timestamp, 10u);

    calls.got.clear();
    PushEvent(10, 20, "A");
    // B is registered for the same type, but the detail names vertical A, so only that vertical's
    // callback runs.
    ASSERT_EQ(calls.got.size(), 1u);
    EXPECT_EQ(calls.got[0].first, "A");
    EXPECT_EQ(calls.got[0].second->fullsyncResultDetail->vertical(), "A");
    // Still cached: a late FullsyncResult registrant of B is told (without detail).
    Calls late;
    Reg("C", {FullsyncResult}, late.For("C"));
    ASSERT_EQ(late.got.size(), 1u);
    EXPECT_EQ(late.got[0].second->eventType, FullsyncResult);
    EXPECT_EQ(late.got[0].second->timestamp, 20u);
    EXPECT_FALSE(late.got[0].second->fullsyncResultDetail);

    // Wire types 0, 3 and 99 reach nobody; a collect request is never an event callback's.
    calls.got.clear();
    // Gives the collect request a registrant that could be called, so the empty result below is
    // not just for want of one.
    Reg("D", {CollectMetric}, calls.For("D"));
    for (int wire : {0, 3, 99, 11}) PushEvent(wire, 30);
    EXPECT_TRUE(calls.got.empty());
  });
}

TEST(MevRegistryTest, CachedPushIsReplayedToLateRegistrantsOnly) {
  InChild([] {
    PushEvent(9, 1234);  // before any registration
    Calls calls;
    Reg("late", {FullsyncResult}, calls.For("fullsync-only"));
    // A cached push is replayed by event type: a profile push means nothing to a FullsyncResult
    // registrant.
    EXPECT_TRUE(calls.got.empty());
    Reg("late2", {ProfileChange}, calls.For("profile"));
    ASSERT_EQ(calls.got.size(), 1u);
    EXPECT_EQ(calls.got[0].second->eventType, ProfileChange);
    EXPECT_EQ(calls.got[0].second->timestamp, 1234u);
    // The push carried one profile entry, yet the replay has only type and timestamp.
    EXPECT_FALSE(calls.got[0].second->profileDetail);
  });
}

TEST(MevRegistryTest, ConnectionBecomeUpRaisesChannelRecoverThenResends) {
  InChild([] {
    // Without a hooked connection registrations stay and go out at the next hook.
    Calls calls;
    auto conn = boost::make_shared<RecordingConnection>();
    MevPmClientRegistryFactory::ConnectionBecomeUp();  // not hooked: nothing happens
    // The callback refers to calls and conn by reference; both live until the end of the body,
    // after the last use of the registry.
    Reg("v", {ChannelRecover}, [&](boost::shared_ptr<MevEventNotify> n) {
      calls.got.emplace_back("v", n);
      std::lock_guard<std::mutex> lock(conn->mutex);
      conn->order.push_back("recover");
    });
    MevPmClientRegistryFactory::HookConnection(conn);
    EXPECT_TRUE(conn->Events().empty());  // only a local type registered
    MevPmClientRegistryFactory::ConnectionBecomeUp();
    // The callback has to run before the resend. The message goes out even though no type known to
    // the server is registered, and is then empty.
    ASSERT_EQ(conn->order, (std::vector<std::string>{"recover", "event"}));
    EXPECT_EQ(conn->Events()[0].events_size() + conn->Events()[0].details_size(), 0);  // empty registration
    uint64_t now = GetTimestamp();
    EXPECT_LE(calls.got[0].second->timestamp, now);
    // Fails if the time were in seconds: with now at 1700000000000, a timestamp of 1700000000 plus
    // 5000 stays far below it.
    EXPECT_GT(calls.got[0].second->timestamp + 5000, now);  // milliseconds

    MevPmClientRegistryFactory::UnhookConnection();
    Reg("w", {MetricManagerConfigPresent}, calls.For("w"));
    // While unhooked, the registration is only stored; the count is still the one from the resend.
    EXPECT_EQ(conn->Events().size(), 1u);
    // A late ChannelRecover registrant gets it replayed.
    Calls late;
    Reg("x", {ChannelRecover}, late.For("x"));
    EXPECT_EQ(late.got.size(), 1u);
    MevPmClientRegistryFactory::HookConnection(conn);
    ASSERT_EQ(conn->Events().size(), 2u);
    // Hooking again sends the type that w registered in the meantime.
    EXPECT_EQ(conn->Events()[1].events(0), 7);
  });
}

// A throwing callback leaves the push uncached; the registry stays usable.
TEST(MevRegistryTest, ThrowingCallbackLeavesThePush) {
  InChild([] {
    Reg("t", {MetricManagerConfigRevoked}, [](boost::shared_ptr<MevEventNotify>) { throw std::runtime_error("x"); });
    // The callback's exception passes through the registry to whoever delivered the push.
    EXPECT_THROW(PushEvent(8, 5), std::runtime_error);
    Calls late;
    Reg("u", {MetricManagerConfigRevoked}, late.For("u"));
    EXPECT_TRUE(late.got.empty());  // not cached
    // An empty callback is accepted at registration and fails only when a push calls it.
    Reg("empty", {MetricManagerConfigPresent}, MevEventCallback());
    EXPECT_THROW(PushEvent(7, 6), boost::bad_function_call);
  });
}

}  // namespace
}  // namespace mev
}  // namespace kova
