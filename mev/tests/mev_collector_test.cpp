// Collectors of a client: aligned ticks on real timers, and the life cycle of registrations
// (timers on the manual factory through the client's hook), each test in a forked child in a
// private network namespace with the fake agent acking.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "mev/detail/client_timer_factory_hook.h"
#include "mev/log.h"
#include "mev/tests/mev_client_fixture.h"
#include "testing/log_capture.h"
#include "testing/network_namespace.h"
#include "testing/wait_until.h"

namespace kova {
namespace mev {
namespace {

using kova::testing::InPrivateNetwork;
using kova::testing::LogCapture;
using kova::testing::ScopedLogLevel;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Linux lists each thread of the process as a directory under /proc/self/task. Names starting with
// a dot, "." and "..", are not counted. Returns -1 if the directory cannot be opened.
int ThreadCount() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

// The client's collector timers on a manual factory for the scope.
class ManualCollectorTimers {
 public:
  // Each request for a client timer factory gets this same factory, so one advance drives all
  // collectors. It is separate from the link's factory in ClientSetting, so moving collector time
  // does not move the link's timers. Declare it before the client: the hook is then in place when
  // the client is built and outlasts it.
  ManualCollectorTimers() : timers(boost::make_shared<kova::testing::ManualTimerFactory>()) {
    // The maker captures this copy and not the object, so the factory is shared by ownership.
    auto shared = timers;
    detail::SetClientTimerFactoryMaker(
        [shared](boost::asio::io_context&) -> boost::shared_ptr<TimerFactory> { return shared; });
  }
  ~ManualCollectorTimers() { detail::SetClientTimerFactoryMaker(detail::TimerFactoryMaker()); }
  // One step equals the shortest interval the tests register, so collectors with interval 1 become
  // due once per call.
  void Second() { timers->Advance(seconds(1)); }
  boost::shared_ptr<kova::testing::ManualTimerFactory> timers;
};

// Returns the new total, so the first call yields 1. The counter arrives through the context
// pointer given at registration.
double Count(std::atomic<int>* calls) { return ++*calls; }

// No manual collector timers here: the ticks run on the real clock, while the link still connects
// through the manual factory of ClientSetting.
TEST(MevCollectorTest, TicksFallOnWallClockMultiples) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    ClientSetting setting;
    MevPmClient client("vert");
    client.Start();
    ASSERT_TRUE(setting.Connect(client));
    client.RegisterNumericalMetricCollection("n1", [](void*) { return 1.5; }, nullptr, 1);
    client.RegisterMessageMetricCollection(
        "m2", [](void*) { return boost::make_shared<MetricsAgentMessage>(); }, nullptr, 2);
    // Taken after the link is up, so the link's own threads are already in the count and the
    // difference comes from starting collection.
    int before = ThreadCount();
    client.StartMetricCollection();
    EXPECT_EQ(ThreadCount(), before + 2);
    // Four ticks at 1 second and two at 2 seconds need roughly four seconds, plus the wait for the
    // first boundary. The limit of 8 leaves room for a slow machine.
    ASSERT_TRUE(setting.agent.WaitFor(
        [&] { return setting.Metrics("n1").size() >= 4 && setting.Metrics("m2").size() >= 2; }, seconds(8)));
    // Stopped before the frames are examined, so the set being checked no longer grows.
    client.StopMetricCollection();
    // Signed distance to the nearest multiple of the period. With period 1000, 11030 gives 30, and
    // 10980 leaves 980, which is past the half and becomes -20. A tick slightly early is thus
    // measured as near and not as almost a full period late.
    auto offset = [](uint64_t ms, uint64_t period) {
      uint64_t r = ms % period;
      return r < period / 2 ? static_cast<int64_t>(r) : static_cast<int64_t>(r) - static_cast<int64_t>(period);
    };
    for (const auto& f : setting.FramesOf("n1")) {
      auto ms = std::chrono::duration_cast<milliseconds>(f.arrivedWall.time_since_epoch()).count();
      // Measured on arrival at the agent, so the 50 ms cover both the timer's lateness and the
      // delivery.
      EXPECT_LE(std::abs(offset(ms, 1000)), 50) << ms;
      EXPECT_EQ(f.msg.metric().type(), 1u);
      EXPECT_EQ(f.msg.metric().double_value(), 1.5);
      EXPECT_EQ(f.msg.metric().vertical(), "vert");
    }
    for (const auto& f : setting.FramesOf("m2")) {
      auto ms = std::chrono::duration_cast<milliseconds>(f.arrivedWall.time_since_epoch()).count();
      // The 2-second collector must hit even seconds, not just whole ones: arrival at 3000 leaves
      // 1000, which becomes -1000 and fails.
      EXPECT_LE(std::abs(offset(ms, 2000)), 50) << ms;
      const auto& m = f.msg.metric();
      EXPECT_EQ(m.type(), 4u);
      // A collected message is marked like one passed to SendMetric directly: flag 1, copied flag
      // and operation 1.
      EXPECT_EQ(m.options().flag(), 1u);
      EXPECT_TRUE(m.options().copied_flag());
      EXPECT_EQ(m.options().operation(), 1u);
    }
    client.Stop();
  }));
}

// A registration made during collection is only stored. Replacing a key stops its old collector at
// once, but the new one, like a wholly new key, first runs after the next StartMetricCollection.
TEST(MevCollectorTest, RegistrationsWhileRunningWaitForTheNextStart) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    ClientSetting setting;
    ManualCollectorTimers manual;
    MevPmClient client("vert");
    client.Start();
    ASSERT_TRUE(setting.Connect(client));
    client.RegisterStringMetricCollection("a", [](void*) { return std::string("x"); }, nullptr, 1);
    client.StartMetricCollection();
    manual.Second();
    // Read with no wait: the tick's send is expected to be at the agent when the manual advance
    // returns.
    EXPECT_EQ(setting.Metrics("a").size(), 1u);
    client.RegisterBooleanMetricCollection("b", [](void*) { return true; }, nullptr, 1);
    // Returns "y" where the first returned "x", so the value on the wire tells which registration
    // ran.
    client.RegisterStringMetricCollection("a", [](void*) { return std::string("y"); }, nullptr, 1);
    manual.Second();
    EXPECT_EQ(setting.Metrics("a").size(), 1u);  // replaced: stopped until the next start
    EXPECT_EQ(setting.Metrics("b").size(), 0u);
    client.StopMetricCollection();
    client.StartMetricCollection();
    manual.Second();
    // The restart at a whole second may tick at once too: count from here on.
    size_t a = setting.Metrics("a").size(), b = setting.Metrics("b").size();
    // One frame of "a" dates from before the restart, so at least 2 proves a new tick. "b" has not
    // sent before, so 1 is enough.
    ASSERT_GE(a, 2u);
    EXPECT_EQ(setting.Metrics("a").back().string_value(), "y");
    ASSERT_GE(b, 1u);
    EXPECT_EQ(setting.Metrics("b")[0].type(), 2u);
    client.UnregisterMetricCollection("b");
    client.UnregisterMetricCollection("unknown");
    // Only "a" is left. Its replacement did not add a second entry, and removing an unknown key
    // changed nothing.
    EXPECT_EQ(client.Impl()->RegistrationCount(), 1u);
    manual.Second();
    // Exactly one more, which shows that removing "b" did not disturb the timer of "a".
    EXPECT_EQ(setting.Metrics("a").size(), a + 1);
    EXPECT_EQ(setting.Metrics("b").size(), b);  // stopped at once
    client.UnregisterMetricCollectionAll();
    manual.Second();
    EXPECT_EQ(setting.Metrics("a").size(), a + 1);
    EXPECT_EQ(client.Impl()->RegistrationCount(), 0u);
    client.StopMetricCollection();
    client.Stop();
  }));
}

// Needs no network, because the client is never started and registration can be judged by the log
// and the registration count.
TEST(MevCollectorTest, InvalidRegistrationsAndCollectionStates) {
  ScopedLogLevel level(library_log_level, log_level::kInfo);
  MevPmClient client("vert");
  // Puts the five typed registration methods behind one signature, so that each is tried with each
  // bad parameter set, 20 combinations in all. The name is also used to build the expected log
  // line and must equal the method's name.
  struct Op {
    const char* name;
    std::function<void(std::string, int)> reg;
  };
  std::vector<Op> ops = {
      {"RegisterStringMetricCollection",
       [&](std::string k, int i) { client.RegisterStringMetricCollection(k, [](void*) { return std::string(); }, nullptr, i); }},
      {"RegisterBooleanMetricCollection",
       [&](std::string k, int i) { client.RegisterBooleanMetricCollection(k, [](void*) { return true; }, nullptr, i); }},
      {"RegisterNumericalMetricCollection",
       [&](std::string k, int i) { client.RegisterNumericalMetricCollection(k, [](void*) { return 1.0; }, nullptr, i); }},
      {"RegisterMessageMetricCollection",
       [&](std::string k, int i) {
         client.RegisterMessageMetricCollection(k, [](void*) { return boost::shared_ptr<MetricsAgentMessage>(); },
                                                nullptr, i);
       }},
      {"RegisterCombinedMessageMetricCollection",
       [&](std::string k, int i) {
         client.RegisterCombinedMessageMetricCollection(
             k, [](void*) { return boost::shared_ptr<ostrim::kova::mev::AgentsMetricsMsg>(); }, nullptr, i);
       }},
  };
  // A bad key or interval with the reason that validation must log. The registering method then
  // adds its own "invalid parameters" line, checked separately.
  struct Bad {
    std::string key;
    int interval;
    std::string warning;
  };
  std::vector<Bad> bads = {{"k", 0, "MevPmClient::ValidateRegistrationParam: invalid interval 0"},
                           {"k", -5, "MevPmClient::ValidateRegistrationParam: invalid interval -5"},
                           {"", 1, "MevPmClient::ValidateRegistrationParam: metricKey NULL"},
                           {"heartbeat", 1,
                            "MevPmClient::ValidateRegistrationParam: not allow to send process heartbeat via metric"}};
  for (const auto& op : ops) {
    for (const auto& bad : bads) {
      LogCapture capture(log_level::kInfo);
      op.reg(bad.key, bad.interval);
      EXPECT_TRUE(capture.FindText(bad.warning)) << op.name << " " << bad.key;
      auto line = capture.FindText(std::string("MevPmClient::") + op.name + ": invalid parameters.");
      // Asserted, not just expected, because the result is dereferenced on the next line.
      ASSERT_TRUE(line) << op.name;
      EXPECT_EQ(line->level, log_level::kWarning);
      EXPECT_EQ(client.Impl()->RegistrationCount(), 0u);
    }
  }
  {
    LogCapture capture(log_level::kInfo);
    // Key and interval are valid here, so the refusal comes from the empty callback alone.
    client.RegisterNumericalMetricCollection("k", NumericalCollector(), nullptr, 1);
    client.RegisterStringMetricCollection("k", StringCollector(), nullptr, 1);
    EXPECT_TRUE(capture.FindText("MevPmClient::RegisterNumericalMetricCollection: empty callback, nothing registered"));
    EXPECT_EQ(capture.CountText("empty callback, nothing registered"), 2u);
    EXPECT_EQ(client.Impl()->RegistrationCount(), 0u);
    client.RegisterEventNotification({ProfileChange}, MevEventCallback());
    EXPECT_TRUE(capture.FindText("MevPmClient::RegisterEventNotification: empty callback, nothing registered"));
    client.RegisterNotificationHandler(boost::shared_ptr<NotificationHandler>());
    // A default-constructed handler is refused just like the null pointer before it, which makes
    // two lines in total.
    auto handler = boost::make_shared<NotificationHandler>();
    client.RegisterNotificationHandler(handler);
    EXPECT_EQ(capture.CountText("MevPmClient::RegisterNotificationHandler: empty callback, nothing registered"), 2u);
  }
  // The same key was refused many times above. That it is accepted now shows that the failed
  // attempts left nothing behind.
  client.RegisterNumericalMetricCollection("k", [](void*) { return 1.0; }, nullptr, 1);
  EXPECT_EQ(client.Impl()->RegistrationCount(), 1u);
  {
    LogCapture capture(log_level::kInfo);
    client.StartMetricCollection();
    EXPECT_TRUE(capture.FindText(
        "MevPmClientImpl::StartMetricCollection - client vert has not been started, could not collect metric"));
    EXPECT_FALSE(client.Impl()->IsCollecting());
    // Stopping when nothing runs, even twice, leaves the state as it was.
    client.StopMetricCollection();
    client.StopMetricCollection();
    EXPECT_FALSE(client.Impl()->IsCollecting());
  }
}

// One tick runs six collectors, of which several fail, send nothing or call back into the client.
// The others must still deliver their values.
TEST(MevCollectorTest, TicksOfAStoppedClientAndTroublesomeCollectors) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    ClientSetting setting;
    ManualCollectorTimers manual;
    // Debug level, so that detailed lines of the tick are captured along with warnings.
    ScopedLogLevel level(library_log_level, log_level::kDebug);
    MevPmClient client("vert");
    client.Start();
    ASSERT_TRUE(setting.Connect(client));
    std::atomic<int> calls{0};
    client.RegisterNumericalMetricCollection("n", [&](void* ctx) { return Count(static_cast<std::atomic<int>*>(ctx)); },
                                             &calls, 1);
    client.RegisterStringMetricCollection("throws", [](void*) -> std::string { throw std::runtime_error("boom"); },
                                          nullptr, 1);
    client.RegisterMessageMetricCollection("null", [](void*) { return boost::shared_ptr<MetricsAgentMessage>(); },
                                           nullptr, 1);
    client.RegisterCombinedMessageMetricCollection(
        "nullmp", [](void*) { return boost::shared_ptr<ostrim::kova::mev::AgentsMetricsMsg>(); }, nullptr, 1);
    // A collector that unregisters itself and one that tries to stop collection from its tick.
    client.RegisterBooleanMetricCollection("self", [&](void*) {
      // Runs inside the collector's own tick, so unregistering must not wait for that tick to end,
      // or it would wait for itself.
      client.UnregisterMetricCollection("self");
      return true;
    }, nullptr, 1);
    client.RegisterBooleanMetricCollection("stopper", [&](void*) {
      // Ignored when called from a collection thread, which cannot wait for its own end.
      // Collection is therefore still on after the tick.
      client.StopMetricCollection();
      return false;
    }, nullptr, 1);
    client.StartMetricCollection();
    {
      LogCapture capture(log_level::kDebug);
      manual.Second();
      EXPECT_TRUE(capture.FindText("MevPmClient::MetricCollection: key throws: collector failed: boom"));
      EXPECT_TRUE(capture.FindText("MevPmClient::MetricCollection: key null: no message, nothing sent"));
      EXPECT_TRUE(capture.FindText("MevPmClient::MetricCollection: key nullmp: no message, nothing sent"));
      EXPECT_TRUE(capture.FindText("MevPmClientImpl::StopMetricCollection: called from a collection thread, ignored"));
    }
    EXPECT_TRUE(client.Impl()->IsCollecting());
    // The counts of 1 show that the throwing collector and the two without a message did not keep
    // the rest from sending.
    EXPECT_EQ(setting.Metrics("n").size(), 1u);
    EXPECT_EQ(setting.Metrics("self").size(), 1u);  // the running tick still sends
    EXPECT_EQ(setting.Metrics("stopper").size(), 1u);
    EXPECT_EQ(setting.Metrics("throws").size(), 0u);
    EXPECT_EQ(setting.Metrics("null").size() + setting.Metrics("nullmp").size(), 0u);
    // Stopping the client does not stop collection: ticks go on and get 12.
    client.Stop();
    {
      LogCapture capture(log_level::kInfo);
      manual.Second();
      // The collector is called a second time even though its value can no longer be sent.
      EXPECT_EQ(calls.load(), 2);
      EXPECT_TRUE(capture.FindText("MevPmClientImpl::SendMetric - client vert has not been started, could not send metric"));
    }
    EXPECT_EQ(setting.Metrics("self").size(), 1u);
    // This call comes from the test's thread and takes effect. The counter is declared after the
    // client and so is destroyed before it. Ending collection here keeps a later tick from using
    // it.
    client.StopMetricCollection();
  }));
}

// The destructor must wait for a running collector, since that collector still uses the client to
// send its value. Real collector timers put the tick on a thread other than the test's.
TEST(MevCollectorTest, DestroyingTheClientDuringATickWaitsForIt) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    ClientSetting setting;
    auto client = std::make_unique<MevPmClient>("vert");
    client->Start();
    ASSERT_TRUE(setting.Connect(*client));
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false, release = false;
    client->RegisterStringMetricCollection("slow", [&](void*) {
      std::unique_lock<std::mutex> lock(mutex);
      entered = true;
      cv.notify_all();
      // Waiting gives up the mutex, which lets the test see that the collector has been entered.
      // The 10-second limit ends the tick even if the test leaves early and never releases it.
      cv.wait_for(lock, seconds(10), [&] { return release; });
      return std::string("late");
    }, nullptr, 1);
    client->StartMetricCollection();
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(cv.wait_for(lock, seconds(3), [&] { return entered; }));
    }
    std::atomic<bool> destroyed{false};
    // The reset blocks until the tick ends, so it needs a thread of its own. On the test's thread
    // the release below would not be reached.
    std::thread destroyer([&] {
      client.reset();
      destroyed.store(true);
    });
    // The destructor waits for the running tick.
    EXPECT_FALSE(setting.agent.WaitFor([&] { return destroyed.load(); }, milliseconds(300)));
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Set under the mutex, so the change cannot fall between the collector's check of the
      // condition and its going to sleep, where the notification would be lost.
      release = true;
    }
    cv.notify_all();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
    // The late value was sent although destruction had already begun, and no second tick followed.
    EXPECT_EQ(setting.Metrics("slow").size(), 1u);
    // The link outlives the client (its destructor stops neither the client nor the link).
    MevPmClientSocket::GetInstance("x", false)->Stop();
  }));
}

// The destructor runs on a collection thread, which cannot join itself. The teardown is handed off
// and finishes after the tick.
TEST(MevCollectorTest, DestroyingTheClientFromItsOwnCollector) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    ClientSetting setting;
    LogCapture capture;
    auto* client = new MevPmClient("vert");
    client->Start();
    ASSERT_TRUE(setting.Connect(*client));
    std::atomic<bool> destroyed{false};
    client->RegisterStringMetricCollection("last", [&](void*) {
      // The exchange keeps a further tick from deleting twice. The return after the delete is
      // deliberate: the tick must still be able to send "gone".
      if (!destroyed.exchange(true)) delete client;
      return std::string("gone");
    }, nullptr, 1);
    // Gives the teardown a second registration to clear besides the one whose tick is running.
    client->RegisterNumericalMetricCollection("beside", [](void*) { return 1.0; }, nullptr, 1);
    client->StartMetricCollection();
    ASSERT_TRUE(kova::testing::WaitUntil([&] { return destroyed.load(); }, seconds(5)));
    // The tick that destroyed the client still sends its value; then the client goes.
    EXPECT_TRUE(setting.agent.WaitFor([&] { return setting.Metrics("last").size() == 1; }, seconds(5)));
    EXPECT_TRUE(kova::testing::WaitUntil(
        [&] { return capture.CountText("EndDispatcher: handed-off teardown done") == 1; }, seconds(5)));
    // Checked without a wait, as the handed-off teardown has already been reported done.
    EXPECT_TRUE(capture.FindText("MevPmClientImpl DEINIT"));
    // The link outlives the client (its destructor stops neither the client nor the link).
    MevPmClientSocket::GetInstance("x", false)->Stop();
  }));
}

}  // namespace
}  // namespace mev
}  // namespace kova
