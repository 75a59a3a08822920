// The C interface from C++: NULL handles and NULL arguments, what its sends put on the wire,
// C collectors on manual timers, C event callbacks and their records, and the adapter tables.
// Tests touching the process-wide link run in forked children in a private network namespace.
#include "mev/mev_pm_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "mev/detail/client_timer_factory_hook.h"
#include "mev/log.h"
#include "mev/mev_pm_client_cb_wrapper.h"
#include "mev/tests/c/packed_structs.h"
#include "mev/tests/mev_client_fixture.h"
#include "testing/log_capture.h"
#include "testing/network_namespace.h"
#include "testing/wait_until.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Set only in builds with AddressSanitizer. ExpectFreed needs it to ask whether a block was freed;
// in other builds that check does nothing.
#define KOVA_TEST_ASAN 1
#endif

namespace kova {
namespace mev {
namespace {

using kova::testing::InPrivateNetwork;
using kova::testing::LogCapture;
using kova::testing::ScopedLogLevel;
using kova::testing::WaitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;

// It lies outside the codes expected in the tables (-1, 1 and 12), so a void row cannot be
// mistaken for one that returns a result.
const int kVoid = 1000;  // the "result" of a void function in the tables below

// The handle must come from MevPmClientSetup and still be alive: it is cast back and dereferenced
// with no check.
MevPmClient& Of(MevPmClientHandle handle) { return *static_cast<MevPmClient*>(handle); }

// Index of the first message with `text` (or tag) at or after `from`; -1 if none.
int IndexOf(const std::vector<kova::testing::CapturedLog>& logs, const std::string& text, bool tag = false,
            int from = 0) {
  // The comparison is for the whole string, not a part of it. The first match wins, so a caller
  // looking for a later line passes the index after the one it already has.
  for (int i = from; i < static_cast<int>(logs.size()); ++i) {
    if ((tag ? logs[i].tag : logs[i].text) == text) return i;
  }
  return -1;
}

struct NullHandleCase {
  std::string line;  // the function's own line
  std::function<int()> call;
  int rc;
};

// A call on a NULL handle must first log its own line and then one error whose tag is "MevPmClient
// is NULL" and whose text is empty. Functions with a result return -1; the void ones just return.
TEST(MevCapiTest, EveryFunctionWithANullHandle) {
  const char* k = "key";
  MevMessageStructList list = {nullptr, 0};
  ::MetricOptions options = {0, 0, 0};
  // Wraps a void call so that it returns kVoid, which lets one EXPECT_EQ serve all rows. The inner
  // lambda copies f because it is called long after this one has returned.
  auto v = [](std::function<void()> f) {
    return [f] {
      f();
      return kVoid;
    };
  };
  // Each line is compared whole, spelling included, so a change to a log text in the library has
  // to be made here as well. The rows capture k, list and options by reference, which works
  // because the table is used only inside this test.
  const std::vector<NullHandleCase> cases = {
      {"MevPmClient START", v([] { ::Start(nullptr); }), kVoid},
      {"MevPmClient STOP", v([] { ::Stop(nullptr); }), kVoid},
      {"SendNumericalMetric: key is 1.000000", [&] { return SendNumericalMetric(nullptr, k, 1); }, -1},
      {"SendBooleanMetric: key is 1", [&] { return SendBooleanMetric(nullptr, k, true); }, -1},
      {"SendStringMetric: key is s", [&] { return SendStringMetric(nullptr, k, "s"); }, -1},
      {"SendMessageMetric: key", [&] { return SendMessageMetric(nullptr, k, nullptr); }, -1},
      {"SendMessageMetricV2: key", [&] { return SendMessageMetricV2(nullptr, k, &list, &options); }, -1},
      {"SendMpTsdbMessageMetric: key", [&] { return SendMpTsdbMessageMetric(nullptr, k, nullptr); }, -1},
      {"SendThreadHeartbeat: thread t", v([] { SendThreadHeartbeat(nullptr, "t"); }), kVoid},
      {"DeleteMessageMetric: key", [&] { return DeleteMessageMetric(nullptr, k); }, -1},
      {"DeleteMessageMetricPart: key", [&] { return DeleteMessageMetricPart(nullptr, k, &list); }, -1},
      {"StartProcessHeartbeat", v([] { StartProcessHeartbeat(nullptr, 1, 1); }), kVoid},
      {"StopProcessHeartbeat", v([] { StopProcessHeartbeat(nullptr); }), kVoid},
      {"RegisterStringMetricCollection: key k", v([] { RegisterStringMetricCollection(nullptr, "k", nullptr, 1); }),
       kVoid},
      {"RegistarBooleanMetricCollection: key k", v([] { RegisterBooleanMetricCollection(nullptr, "k", nullptr, 1); }),
       kVoid},
      {"RegisterNumbericMetricCollection: key k", v([] { RegisterNumericMetricCollection(nullptr, "k", nullptr, 1); }),
       kVoid},
      {"RegisterMessageMetricCollection: key k",
       v([] { RegisterMessageMetricCollection(nullptr, "k", nullptr, nullptr, 1); }), kVoid},
      {"RegisterCombinedMessageMetricCollection: key k",
       v([] { RegisterCombinedMessageMetricCollection(nullptr, "k", nullptr, nullptr, 1); }), kVoid},
      {"UnregisterMetricCollection: key k", v([] { UnregisterMetricCollection(nullptr, "k"); }), kVoid},
      {"UnregisterMetricCollectionAll", v([] { UnregisterMetricCollectionAll(nullptr); }), kVoid},
      {"StartMetricCollection", v([] { StartMetricCollection(nullptr); }), kVoid},
      {"StopMetricCollection", v([] { StopMetricCollection(nullptr); }), kVoid},
      {"RegisterEventNotification: event 7", v([] { RegisterEventNotification(nullptr, 7, nullptr); }), kVoid},
      {"UnregisterEventNotification: event 7", v([] { UnregisterEventNotification(nullptr, 7); }), kVoid},
      {"UnregisterEventNotificationAll", v([] { UnregisterEventNotificationAll(nullptr); }), kVoid},
      {"SetProcessName p", v([] { SetProcessName(nullptr, "p"); }), kVoid},
      {"StartFullsync", [] { return StartFullsync(nullptr); }, -1},
      {"StopFullsync", [] { return StopFullsync(nullptr); }, -1},
  };
  // The functions' own lines are below the error level, so the library has to log at debug for the
  // capture to see them.
  ScopedLogLevel level(library_log_level, log_level::kDebug);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture capture(log_level::kDebug);
    EXPECT_EQ(c.call(), c.rc);
    auto logs = capture.Messages();
    // The own line is found by its text, the error by its tag, since the error's text is empty.
    int own = IndexOf(logs, c.line);
    int error = IndexOf(logs, "MevPmClient is NULL", true);
    ASSERT_GE(own, 0);
    ASSERT_GT(error, own);
    EXPECT_EQ(logs[error].level, log_level::kError);
    EXPECT_EQ(logs[error].text, "");
    bool stop = c.line == "MevPmClient STOP";
    // An exact count shows that the call went no further than the NULL check: two lines, or three
    // for Stop, which also logs that it is done.
    EXPECT_EQ(logs.size(), stop ? 3u : 2u);
    if (stop) {
      // With the own line at 0 and the error at 1, the closing line must be at 2.
      EXPECT_EQ(IndexOf(logs, "MevPmClient STOP done", false, error + 1), 2);
    }
  }
  LogCapture capture(log_level::kDebug);
  // Destroy stands outside the table because its error has a different tag.
  MevPmClientDestroy(nullptr);
  auto logs = capture.Messages();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].text, "MevPmClientDestroy");
  EXPECT_EQ(logs[1].tag, "Failed to setup MevPmClient");
  EXPECT_EQ(logs[1].text, "");
  EXPECT_EQ(logs[1].level, log_level::kError);
}

// One row: the call, its result, and the warning it must log. The handle is passed in at call
// time, so all rows share one client.
struct NullArgumentCase {
  std::function<int(MevPmClientHandle)> call;
  int rc;
  std::string warning;  // "" for none
};

// The client is never started, so a call whose arguments are accepted ends with 12. A refused
// argument gives 1 or -1 instead, which shows that arguments are checked before the link: the key
// "heartbeat" gives 1, not 12.
TEST(MevCapiTest, NullAndInvalidArgumentsOfAClientNotStarted) {
  MevPmClientHandle h = MevPmClientSetup("nullargs");
  ASSERT_NE(h, nullptr);
  PackedAgentMessage record;
  // A record of zero bytes has NULL pointers and zero counts throughout. It still converts, so
  // sending it gives 12 and not -1.
  std::memset(&record, 0, sizeof record);
  void* items[] = {&record};
  MevMessageStructList good = {items, 1};
  // A count of 2 with no array is refused as missing items, while a count of 0 with no array is
  // refused for its number; the two lists reach different checks.
  MevMessageStructList noItems = {nullptr, 2};
  MevMessageStructList empty = {nullptr, 0};
  ::MetricOptions options = {1, 1, 1};
  // The same wrapper as in the test above, for calls that take the handle.
  auto v = [](std::function<void(MevPmClientHandle)> f) {
    return [f](MevPmClientHandle h) {
      f(h);
      return kVoid;
    };
  };
  // How to read the codes: 1 is a refused key, value, list or options, -1 is a record that could
  // not be converted, and 12 is a call that passed its checks but had no connection to send on.
  const std::vector<NullArgumentCase> cases = {
      {[](MevPmClientHandle h) { return SendNumericalMetric(h, nullptr, 1); }, 1, "SendNumericalMetric: key is NULL"},
      {[](MevPmClientHandle h) { return SendNumericalMetric(h, "heartbeat", 1); }, 1, ""},
      {[](MevPmClientHandle h) { return SendNumericalMetric(h, "", 1); }, 1, ""},
      {[](MevPmClientHandle h) { return SendNumericalMetric(h, "k", 1); }, 12, ""},
      {[](MevPmClientHandle h) { return SendBooleanMetric(h, nullptr, true); }, 1, "SendBooleanMetric: key is NULL"},
      {[](MevPmClientHandle h) { return SendStringMetric(h, nullptr, "v"); }, 1, "SendStringMetric: key is NULL"},
      {[](MevPmClientHandle h) { return SendStringMetric(h, "k", nullptr); }, 1, "SendStringMetric: value is NULL"},
      {[](MevPmClientHandle h) { return SendMessageMetric(h, nullptr, nullptr); }, 1, "SendMessageMetric: key is NULL"},
      {[](MevPmClientHandle h) { return SendMessageMetric(h, "k", nullptr); }, -1,
       "PbConvertor::struct2Pb: invalid param cStruct"},
      {[&](MevPmClientHandle h) { return SendMessageMetric(h, "k", &record); }, 12, ""},
      {[](MevPmClientHandle h) { return SendMpTsdbMessageMetric(h, nullptr, nullptr); }, 1,
       "SendMpTsdbMessageMetric: key is NULL"},
      {[](MevPmClientHandle h) { return SendMpTsdbMessageMetric(h, "k", nullptr); }, -1,
       "PbConvertor::struct2Pb: invalid param cStruct"},
      {[&](MevPmClientHandle h) { return SendMessageMetricV2(h, nullptr, &good, &options); }, 1,
       "SendMessageMetricV2: key is NULL"},
      {[&](MevPmClientHandle h) { return SendMessageMetricV2(h, "k", nullptr, &options); }, 1,
       "SendMessageMetricV2: list is NULL"},
      {[&](MevPmClientHandle h) { return SendMessageMetricV2(h, "k", &good, nullptr); }, 1,
       "SendMessageMetricV2: options is NULL"},
      {[&](MevPmClientHandle h) { return SendMessageMetricV2(h, "k", &noItems, &options); }, 1,
       "SendMessageMetricV2: list items is NULL"},
      {[&](MevPmClientHandle h) { return SendMessageMetricV2(h, "k", &empty, &options); }, 1,
       "MevPmClient::ValidateMetricParam: number could not be emtpy"},
      {[&](MevPmClientHandle h) { return SendMessageMetricV2(h, "k", &good, &options); }, 12, ""},
      {[](MevPmClientHandle h) { return DeleteMessageMetric(h, nullptr); }, 1, "DeleteMessageMetric: key is NULL"},
      {[](MevPmClientHandle h) { return DeleteMessageMetric(h, "heartbeat"); }, 1, ""},
      {[&](MevPmClientHandle h) { return DeleteMessageMetricPart(h, nullptr, &good); }, 1,
       "DeleteMessageMetricPart: key is NULL"},
      {[&](MevPmClientHandle h) { return DeleteMessageMetricPart(h, "k", nullptr); }, 1,
       "DeleteMessageMetricPart: list is NULL"},
      {[&](MevPmClientHandle h) { return DeleteMessageMetricPart(h, "k", &noItems); }, 1,
       "DeleteMessageMetricPart: list items is NULL"},
      {v([](MevPmClientHandle h) { SendThreadHeartbeat(h, nullptr); }), kVoid, "SendThreadHeartbeat: threadName is NULL"},
      {v([](MevPmClientHandle h) { SetProcessName(h, nullptr); }), kVoid, "SetProcessName: name is NULL"},
      {v([](MevPmClientHandle h) { UnregisterMetricCollection(h, nullptr); }), kVoid,
       "UnregisterMetricCollection: key is NULL"},
      {v([](MevPmClientHandle h) { RegisterStringMetricCollection(h, nullptr, nullptr, 1); }), kVoid,
       "RegisterStringMetricCollection: key is NULL"},
      {v([](MevPmClientHandle h) { RegisterBooleanMetricCollection(h, nullptr, nullptr, 1); }), kVoid,
       "RegisterBooleanMetricCollection: key is NULL"},
      {v([](MevPmClientHandle h) { RegisterNumericMetricCollection(h, nullptr, nullptr, 1); }), kVoid,
       "RegisterNumericMetricCollection: key is NULL"},
      {v([](MevPmClientHandle h) { RegisterMessageMetricCollection(h, nullptr, nullptr, nullptr, 1); }), kVoid,
       "RegisterMessageMetricCollection: key is NULL"},
      {v([](MevPmClientHandle h) { RegisterCombinedMessageMetricCollection(h, nullptr, nullptr, nullptr, 1); }), kVoid,
       "RegisterCombinedMessageMetricCollection: key is NULL"},
      {[](MevPmClientHandle h) { return StartFullsync(h); }, 12, ""},
      {[](MevPmClientHandle h) { return StopFullsync(h); }, 12, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + " " + c.warning);
    LogCapture capture(log_level::kWarning);
    EXPECT_EQ(c.call(h), c.rc);
    // A row with an empty warning checks the return code alone.
    if (!c.warning.empty()) {
      auto found = capture.FindText(c.warning);
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->level, log_level::kWarning);
    }
  }
  // The registrations with a NULL key must leave nothing behind, neither in the client nor in the
  // table shared by the vertical.
  EXPECT_EQ(Of(h).Impl()->RegistrationCount(), 0u);
  {
    // The adapter tables belong to the process, not to one client, and are read under this mutex.
    // The lookup uses count because operator[] would insert the missing name.
    std::lock_guard<std::mutex> lock(mevClientCbTableMutex);
    EXPECT_EQ(mevClientMetricCbTable.count("nullargs"), 0u);
  }
  // The caller's options and record are only read.
  EXPECT_EQ(options.hasFlag + options.flag + options.passFlag, 3);
  MevPmClientDestroy(h);

  LogCapture capture(log_level::kWarning);
  // Without a name there is no client: the caller gets a NULL handle, which the other functions
  // then report as shown in the first test.
  EXPECT_EQ(MevPmClientSetup(nullptr), nullptr);
  EXPECT_TRUE(capture.FindText("MevPmClientSetup: verticalName is NULL").has_value());
}

// --- sends decoded by the fake agent ---

struct Labels {
  // Storage behind a PackedAgentMessage, which holds only counts and pointers. It must outlive the
  // record and must not be resized while the record is in use.
  std::vector<int64_t> samples;
  std::vector<PackedKeyValue> labels;
};

PackedAgentMessage Record(const char* name, double value, Labels& storage) {
  PackedAgentMessage m;
  // Clears the fields not set below, so unsignedValue goes out as 0, and gives the bytes a known
  // value for the memcmp checks later.
  std::memset(&m, 0, sizeof m);
  m.name = name;
  m.signedValue = -1;
  m.doubleValue = value;
  m.boolValue = true;
  storage.samples = {1, 2, 3};
  storage.labels = {{"k", "v"}};
  // The pointers go straight into the vectors of storage, so each record that is alive at the same
  // time needs a Labels of its own.
  m.samples = {storage.samples.size(), storage.samples.data()};
  m.labels = {storage.labels.size(), storage.labels.data()};
  return m;
}

// A record whose repeated message slot has a count and no elements: it does not convert.
PackedAgentMessage Broken() {
  PackedAgentMessage m;
  std::memset(&m, 0, sizeof m);
  m.name = "broken";
  m.labels = {3, nullptr};
  return m;
}

TEST(MevCapiTest, SendsDecodedByTheAgent) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  // The body runs in a forked child, so changes it makes to globals are not seen by the parent or
  // by the other tests. An ASSERT inside leaves only the lambda.
  EXPECT_TRUE(InPrivateNetwork([] {
    ClientSetting setting;
    MevPmClientHandle h = MevPmClientSetup("vert");
    ::Start(h);
    ASSERT_TRUE(setting.Connect(Of(h)));

    EXPECT_EQ(SendNumericalMetric(h, "d", 2.5), 0);
    // Values that are not finite are sent like any other and must arrive unchanged.
    EXPECT_EQ(SendNumericalMetric(h, "nan", std::nan("")), 0);
    EXPECT_EQ(SendNumericalMetric(h, "inf", -std::numeric_limits<double>::infinity()), 0);
    EXPECT_EQ(SendBooleanMetric(h, "b", true), 0);
    EXPECT_EQ(SendStringMetric(h, "s", "text"), 0);

    Labels s1, s2, s3;
    PackedAgentMessage first = Record("first", 1.5, s1);
    PackedAgentMessage broken = Broken();
    PackedAgentMessage third = Record("third", 3.5, s3);
    // Byte copies to compare with after all sends, since the interface must leave the caller's
    // records as they were.
    PackedAgentMessage firstCopy = first, brokenCopy = broken;
    EXPECT_EQ(SendMessageMetric(h, "m", &first), 0);
    {
      // The frame count is taken right around the call to show that a record that fails to convert
      // puts nothing on the wire, not even an empty metric.
      size_t before = setting.agent.FrameCount();
      EXPECT_EQ(SendMessageMetric(h, "mbroken", &broken), -1);
      EXPECT_EQ(setting.agent.FrameCount(), before);
    }
    // The middle record does not convert. The send drops it, keeps the order of the others and
    // still returns 0, so the agent sees "first" and "third".
    void* items[] = {&first, &broken, &third};
    MevMessageStructList list = {items, 3};
    ::MetricOptions options = {1, 0, 1};
    EXPECT_EQ(SendMessageMetricV2(h, "l", &list, &options), 0);
    // One broken record and one NULL item: nothing is left to send, so the whole list is refused
    // with 1 instead of going out empty.
    void* none[] = {&broken, nullptr};
    MevMessageStructList noneList = {none, 2};
    EXPECT_EQ(SendMessageMetricV2(h, "lnone", &noneList, &options), 1);
    EXPECT_EQ(SendMpTsdbMessageMetric(h, "mp", &third), 0);
    EXPECT_EQ(SendMpTsdbMessageMetric(h, "mpbroken", &broken), -1);
    EXPECT_EQ(DeleteMessageMetric(h, "del"), 0);
    // The same list as for the send above: a partial delete drops the broken record in the same
    // way.
    EXPECT_EQ(DeleteMessageMetricPart(h, "delp", &list), 0);
    EXPECT_EQ(DeleteMessageMetricPart(h, "delnone", &noneList), 1);
    SendThreadHeartbeat(h, "worker");
    EXPECT_EQ(StartFullsync(h), 0);
    EXPECT_EQ(StopFullsync(h), 0);
    EXPECT_EQ(std::memcmp(&first, &firstCopy, sizeof first), 0);
    EXPECT_EQ(std::memcmp(&broken, &brokenCopy, sizeof broken), 0);
    EXPECT_EQ(s1.samples, (std::vector<int64_t>{1, 2, 3}));

    ASSERT_EQ(setting.Metrics("d").size(), 1u);
    EXPECT_EQ(setting.Metrics("d").at(0).double_value(), 2.5);
    EXPECT_EQ(setting.Metrics("d").at(0).type(), 1u);
    // NaN is not equal to itself, so it needs isnan; EXPECT_EQ would fail even for the right
    // value.
    EXPECT_TRUE(std::isnan(setting.Metrics("nan").at(0).double_value()));
    EXPECT_EQ(setting.Metrics("inf").at(0).double_value(), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(setting.Metrics("b").at(0).bool_value());
    EXPECT_EQ(setting.Metrics("s").at(0).string_value(), "text");
    // The failed calls are checked again by key at the end, after later sends have gone through on
    // the same link.
    for (const char* nothing : {"mbroken", "lnone", "mpbroken", "delnone"}) {
      EXPECT_TRUE(setting.Metrics(nothing).empty()) << nothing;
    }
    ASSERT_EQ(setting.Metrics("m").size(), 1u);
    // Metrics returns its frames by value, so the message is copied before it is examined.
    const auto m = setting.Metrics("m").at(0);
    ASSERT_EQ(m.messages_size(), 1);
    EXPECT_EQ(m.messages(0).ShortDebugString(),
              "name: \"first\" signed_value: -1 unsigned_value: 0 double_value: 1.5 bool_value: true "
              "samples: 1 samples: 2 samples: 3 labels { key: \"k\" value: \"v\" }");
    const auto l = setting.Metrics("l").at(0);
    ASSERT_EQ(l.messages_size(), 2);
    EXPECT_EQ(l.messages(0).name(), "first");
    EXPECT_EQ(l.messages(1).name(), "third");
    EXPECT_EQ(l.options().flag(), 2u);  // hasFlag with flag 0
    // This comes from passFlag, the third of the options {1, 0, 1}.
    EXPECT_TRUE(l.options().copied_flag());
    // A list send carries operation 1; both kinds of delete below carry 2.
    EXPECT_EQ(l.options().operation(), 1u);
    const auto mp = setting.Metrics("mp").at(0);
    EXPECT_EQ(mp.type(), 5u);
    ASSERT_EQ(mp.agents_metrics_size(), 1);
    EXPECT_EQ(mp.agents_metrics(0).name(), "third");
    EXPECT_EQ(mp.agents_metrics(0).double_value(), 3.5);
    EXPECT_EQ(setting.Metrics("del").at(0).options().operation(), 2u);
    const auto delp = setting.Metrics("delp").at(0);
    EXPECT_EQ(delp.options().operation(), 2u);
    // Three records were passed and the broken one was dropped, which leaves "third" at index 1.
    ASSERT_EQ(delp.messages_size(), 2);
    EXPECT_EQ(delp.messages(1).name(), "third");
    // The key is the thread's name with ".heartbeat" added.
    EXPECT_EQ(setting.Metrics("worker.heartbeat").size(), 1u);

    ::Stop(h);
    MevPmClientDestroy(h);
  }));
}

// The vertical name travels in the metric frame, so a name of 5 MiB makes even the smallest value
// too large. The result is then 3, not the 12 of a client with no connection.
TEST(MevCapiTest, AVerticalNameOverTheFrameLimitMakesEverySendTooLarge) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    ClientSetting setting;
    ScopedLogLevel level(library_log_level, log_level::kError);  // lines with the name are 5 MiB long
    // 5 * 1024 * 1024 is 5242880 characters, before the key and the value are added.
    std::string huge(5 * 1024 * 1024, 'v');
    MevPmClientHandle h = MevPmClientSetup(huge.c_str());
    ASSERT_NE(h, nullptr);
    ::Start(h);
    auto link = Of(h).Impl()->Link();
    ASSERT_TRUE(link);
    // Time is moved by hand, 3 seconds at a time, and at most three times, so a link that never
    // comes up fails the next line instead of hanging the test.
    for (int i = 0; i < 3 && !link->IsConnected(); ++i) setting.timers->Advance(seconds(3));
    // Without a connection the sends below would fail for another reason and the size check would
    // not be reached.
    ASSERT_TRUE(link->IsConnected());
    size_t before = setting.agent.FrameCount();
    EXPECT_EQ(SendNumericalMetric(h, "d", 1), 3);
    EXPECT_EQ(SendStringMetric(h, "s", "x"), 3);
    // The refusal happens before anything is written, so the agent must not see a part of the
    // frame either.
    EXPECT_EQ(setting.agent.FrameCount(), before);
    ::Stop(h);
    MevPmClientDestroy(h);
  }));
}

// --- C collectors ---

class ManualCollectorTimers {
 public:
  // Installs a maker that hands out this one factory whatever io_context it is given. The hook is
  // global to the process, so the object has to exist before the client under test asks for its
  // timers.
  ManualCollectorTimers() : timers(boost::make_shared<kova::testing::ManualTimerFactory>()) {
    // The maker captures this copy and not the object itself, so the factory lives for as long as
    // the maker or a client still holds it.
    auto shared = timers;
    detail::SetClientTimerFactoryMaker(
        [shared](boost::asio::io_context&) -> boost::shared_ptr<TimerFactory> { return shared; });
  }
  // An empty maker takes this factory out of the hook, so clients created later do not get it.
  ~ManualCollectorTimers() { detail::SetClientTimerFactoryMaker(detail::TimerFactoryMaker()); }
  // The collectors in the test use an interval of 1, so one call makes each of them run once.
  void Second() { timers->Advance(seconds(1)); }
  boost::shared_ptr<kova::testing::ManualTimerFactory> timers;
};

// The C collectors take no argument, so what they return has to live in globals. The array can be
// written to because the test changes the text between two ticks.
char collectedText[16] = "first";
// Atomic, so the counts hold whichever thread the client runs its callbacks on.
std::atomic<int> releases{0};
std::atomic<int> nullReleases{0};
Labels collectedStorage;
// Points into collectedStorage. Both are globals, so the pointer handed to the client stays valid
// from tick to tick.
PackedAgentMessage collectedRecord;

double Positive() { return 2.75; }
double Negative() { return -1.5; }
char* Text() { return collectedText; }
char* NoText() { return nullptr; }
bool True() { return true; }
void* SomeRecord() { return &collectedRecord; }
void* NoRecord() { return nullptr; }
// Frees nothing, since the record is a global; it only counts its calls, those with NULL also on
// their own.
void Release(void* record) {
  ++releases;
  if (!record) ++nullReleases;
}

// Registers one collector for each case, makes two ticks by hand, and then compares the callback
// counts with the frames the agent received. NULL results are told apart from callbacks that were
// never given.
TEST(MevCapiTest, CollectorsOnTicks) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    ClientSetting setting;
    ManualCollectorTimers manual;
    // The record is filled before any tick can hand it out.
    collectedRecord = Record("collected", 9.5, collectedStorage);
    MevPmClientHandle h = MevPmClientSetup("vert");
    ::Start(h);
    ASSERT_TRUE(setting.Connect(Of(h)));
    RegisterNumericMetricCollection(h, "pos", Positive, 1);
    RegisterNumericMetricCollection(h, "neg", Negative, 1);
    RegisterNumericMetricCollection(h, "unset", nullptr, 1);
    RegisterStringMetricCollection(h, "str", Text, 1);
    RegisterStringMetricCollection(h, "nostr", NoText, 1);
    RegisterBooleanMetricCollection(h, "bool", True, 1);
    RegisterMessageMetricCollection(h, "msg", SomeRecord, Release, 1);
    RegisterMessageMetricCollection(h, "nomsg", NoRecord, Release, 1);
    // A message collector with no release function counts as unregistered: it warns on each tick
    // and sends nothing, although its getter is set.
    RegisterMessageMetricCollection(h, "norelease", SomeRecord, nullptr, 1);
    RegisterCombinedMessageMetricCollection(h, "mp", SomeRecord, Release, 1);
    StartMetricCollection(h);
    {
      LogCapture capture(log_level::kWarning);
      manual.Second();
      // The warning comes from the tick, not from the registration, so the second tick logs the
      // same two again.
      EXPECT_EQ(capture.CountText("Unregistered callback"), 2u);  // unset, norelease
      EXPECT_TRUE(capture.FindText("MevPmClientMetricCbWrapper::StrMetricFunc: collected string is NULL"));
    }
    // Changed between two ticks, while no collector runs. The second frame must carry the new
    // text, which shows that the string is read on each tick and not kept from the registration.
    std::strcpy(collectedText, "second");
    {
      LogCapture capture(log_level::kWarning);
      manual.Second();
      EXPECT_EQ(capture.CountText("Unregistered callback"), 2u);
    }
    // Stopped before the counters are read, so no further tick can change them.
    StopMetricCollection(h);

    // Three collectors times two ticks make 6. The combined one releases its record just as the
    // plain one does.
    EXPECT_EQ(releases.load(), 6);  // msg, nomsg and mp, two ticks each
    // Release is called even when the getter returned NULL, so a C release function has to accept
    // NULL.
    EXPECT_EQ(nullReleases.load(), 2);
    auto pos = setting.Metrics("pos");
    ASSERT_EQ(pos.size(), 2u);
    EXPECT_EQ(pos[0].double_value(), 2.75);
    EXPECT_EQ(setting.Metrics("neg").at(1).double_value(), -1.5);
    auto unset = setting.Metrics("unset");
    // A numeric collector with no callback still sends a frame on each tick, with the value 0,
    // unlike the message collectors below, which send nothing.
    ASSERT_EQ(unset.size(), 2u);
    EXPECT_EQ(unset[0].double_value(), 0);
    auto str = setting.Metrics("str");
    ASSERT_EQ(str.size(), 2u);
    EXPECT_EQ(str[0].string_value(), "first");
    EXPECT_EQ(str[1].string_value(), "second");
    auto nostr = setting.Metrics("nostr");
    ASSERT_EQ(nostr.size(), 2u);
    // A NULL string becomes an empty one: the metric is sent, with a warning in the log.
    EXPECT_EQ(nostr[0].string_value(), "");
    EXPECT_TRUE(setting.Metrics("bool").at(0).bool_value());
    auto msg = setting.Metrics("msg");
    ASSERT_EQ(msg.size(), 2u);
    ASSERT_EQ(msg[0].messages_size(), 1);
    EXPECT_EQ(msg[0].messages(0).name(), "collected");
    EXPECT_TRUE(setting.Metrics("nomsg").empty());
    EXPECT_TRUE(setting.Metrics("norelease").empty());
    auto mp = setting.Metrics("mp");
    ASSERT_EQ(mp.size(), 2u);
    EXPECT_EQ(mp[0].type(), 5u);
    EXPECT_EQ(mp[0].agents_metrics(0).double_value(), 9.5);
    ::Stop(h);
    MevPmClientDestroy(h);
  }));
}

// --- C event callbacks ---

struct SeenEntry {
  // A copy of its own, because the name in the C record is gone once the callback has returned.
  std::string name;
  bool flag;
  uint64_t value;
};
// What one callback saw, copied out of the record. The addresses in blocks serve only for the
// freed check and must not be followed.
struct Seen {
  int32_t type = 0;
  bool profile = false;
  bool fullsync = false;
  std::vector<SeenEntry> entries;
  uint32_t value1 = 0, value2 = 0;
  std::vector<const void*> blocks;  // every block of the record, for the freed check
};
// Guards seen, which the callback fills while the test thread reads it.
std::mutex seenMutex;
std::vector<Seen> seen;
std::atomic<int> typeNineCalls{0};

// Notes the address of each block of the record along with its contents, so that a test can check
// both what arrived and that it was freed afterwards.
void Remember(MevEventNotifyDetail* detail) {
  Seen s;
  s.type = detail->eventType;
  s.blocks.push_back(detail);
  if (detail->profile) {
    s.profile = true;
    s.blocks.push_back(detail->profile);
    // The array may be NULL when there are no entries; count is then expected to be 0 and the loop
    // does not run.
    if (detail->profile->entries) s.blocks.push_back(detail->profile->entries);
    for (uint64_t i = 0; i < detail->profile->count; ++i) {
      const MevProfileMetric* e = detail->profile->entries[i];
      s.blocks.push_back(e);
      // Building the string reads up to the terminator, so a name that was cut must still end with
      // NUL.
      s.entries.push_back({std::string(e->name), e->flag, e->value});
    }
  }
  if (detail->fullsyncResult) {
    s.fullsync = true;
    s.blocks.push_back(detail->fullsyncResult);
    s.value1 = detail->fullsyncResult->value1;
    s.value2 = detail->fullsyncResult->value2;
  }
  // The lock is taken only to append; the copying above touches nothing shared.
  std::lock_guard<std::mutex> lock(seenMutex);
  seen.push_back(s);
}
// Stands for a type that can be registered but must not reach a C callback; its count has to stay
// at 0.
void TypeNine(MevEventNotifyDetail*) { ++typeNineCalls; }
std::atomic<int> oddTypeCalls{0};
void OddType(MevEventNotifyDetail*) { ++oddTypeCalls; }

size_t SeenCount() {
  std::lock_guard<std::mutex> lock(seenMutex);
  return seen.size();
}

// Takes the wire number: 9 reaches the callback as type 7 and 10 as type 8, while 1 stays 1.
ostrim::kova::mev::MevServerNotifyMsg Push(int wireType) {
  ostrim::kova::mev::MevServerNotifyMsg n;
  n.set_type(static_cast<ostrim::kova::mev::MevClientEventsMsgType>(wireType));
  n.set_timestamp(77);
  return n;
}

// has_event is a bool, so each event frame adds 1 and each metric frame adds 0.
size_t EventFrames(const kova::testing::FakeMevAgent& agent) {
  size_t n = 0;
  for (const auto& f : agent.Frames()) n += f.msg.has_event();
  return n;
}

void ExpectFreed(const Seen& s) {
#ifdef KOVA_TEST_ASAN
  // Freed heap memory stays poisoned under AddressSanitizer until it is used again, so the check
  // has to run soon after the callbacks.
  for (const void* block : s.blocks) EXPECT_TRUE(__asan_address_is_poisoned(block)) << block;
#else
  (void)s;
#endif
}

// Follows pushed notifications through the client into C callbacks: which types arrive, what their
// records hold, that the blocks are freed, and how the registrations outlive the handle that made
// them.
TEST(MevCapiTest, EventRecordsReachTheCallback) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    ClientSetting setting;
    MevPmClientHandle h = MevPmClientSetup("vert");
    // Registered before Start, so the event raised by the first connection is not missed.
    RegisterEventNotification(h, 7, Remember);
    RegisterEventNotification(h, 8, Remember);
    RegisterEventNotification(h, 1, Remember);
    RegisterEventNotification(h, 9, TypeNine);
    RegisterEventNotification(h, 1234, OddType);  // registered, never delivered
    ::Start(h);
    ASSERT_TRUE(setting.Connect(Of(h)));
    // Waiting here puts the connect event at index 0 before anything is pushed; the indexes below
    // depend on it.
    ASSERT_TRUE(WaitUntil([] { return SeenCount() >= 1; }, seconds(10)));  // ChannelRecover on connect

    auto profile = Push(9);
    auto* e1 = profile.mutable_profile_detail()->add_entries();
    e1->set_name("alpha");
    e1->set_enabled(true);
    // Bit 60 is far above 32 bits, so a value narrowed on the way would arrive as 0.
    e1->set_value(uint64_t(1) << 60);
    auto* e2 = profile.mutable_profile_detail()->add_entries();
    // Longer than the record can hold: of the 200 characters, 127 and a terminator must remain.
    e2->set_name(std::string(200, 'n'));
    e2->set_enabled(false);
    e2->set_value(5);
    auto fullsync = Push(10);
    fullsync.mutable_fullsync_result_detail()->set_vertical("vert");
    fullsync.mutable_fullsync_result_detail()->set_first(0xffffffffu);
    fullsync.mutable_fullsync_result_detail()->set_second(7);
    auto collect = Push(11);
    collect.mutable_collect_request()->set_notification_id("id");
    collect.mutable_collect_request()->add_metric_set_names("set");
    // The collect request has a callback registered but must not be delivered. The plain type 1
    // comes last, so once it arrives the notifications before it have been handled.
    ASSERT_TRUE(setting.agent.Push({profile, collect, fullsync, Push(1)}));
    // Four records: one from connecting, then profile, fullsync and the last type 1.
    ASSERT_TRUE(WaitUntil([] { return SeenCount() >= 4; }, seconds(10)));

    std::vector<Seen> got;
    {
      std::lock_guard<std::mutex> lock(seenMutex);
      got = seen;
      // Emptied under the same lock as the copy, so no record is lost in between and later counts
      // start from 0.
      seen.clear();
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].type, 1);
    EXPECT_FALSE(got[0].profile || got[0].fullsync);
    EXPECT_EQ(got[1].type, 7);
    EXPECT_TRUE(got[1].profile);
    EXPECT_FALSE(got[1].fullsync);
    ASSERT_EQ(got[1].entries.size(), 2u);
    EXPECT_EQ(got[1].entries[0].name, "alpha");
    EXPECT_TRUE(got[1].entries[0].flag);
    EXPECT_EQ(got[1].entries[0].value, uint64_t(1) << 60);
    EXPECT_EQ(got[1].entries[1].name, std::string(127, 'n'));  // cut, NUL-terminated
    EXPECT_FALSE(got[1].entries[1].flag);
    EXPECT_EQ(got[1].entries[1].value, 5u);
    EXPECT_EQ(got[2].type, 8);
    EXPECT_TRUE(got[2].fullsync);
    EXPECT_FALSE(got[2].profile);
    EXPECT_EQ(got[2].value1, 0xffffffffu);
    EXPECT_EQ(got[2].value2, 7u);
    EXPECT_EQ(got[3].type, 1);
    for (const auto& s : got) ExpectFreed(s);
    EXPECT_EQ(typeNineCalls.load(), 0);

    // Destroyed (the link stays up: the client was not stopped), the registration stays and the
    // next push still reaches the callback.
    MevPmClientDestroy(h);
    ASSERT_TRUE(setting.agent.Push({profile}));
    // seen was cleared above, so one record is enough, and it can only come from the push after
    // the destroy.
    ASSERT_TRUE(WaitUntil([] { return SeenCount() >= 1; }, seconds(10)));
    // A later handle of the vertical unregisters it: the next push reaches only type 1.
    MevPmClientHandle again = MevPmClientSetup("vert");
    UnregisterEventNotification(again, 7);
    {
      std::lock_guard<std::mutex> lock(mevClientCbTableMutex);
      EXPECT_EQ(mevClientEventCbTable["vert"].count(7), 0u);
      EXPECT_EQ(mevClientEventCbTable["vert"].count(8), 1u);
    }
    // A type never registered sends nothing.
    size_t eventFrames = EventFrames(setting.agent);
    // Type 6 was not registered for this vertical, so the number of event frames must stay the
    // same.
    UnregisterEventNotification(again, 6);
    EXPECT_EQ(EventFrames(setting.agent), eventFrames);
    // At least 1 after the wait above, so the index before - 1 further down is valid.
    size_t before = SeenCount();
    // The type 1 behind the profile marks the end: when it has arrived with only one record added,
    // the profile was not delivered.
    ASSERT_TRUE(setting.agent.Push({profile, Push(1)}));
    ASSERT_TRUE(WaitUntil([&] { return SeenCount() >= before + 1; }, seconds(10)));
    {
      std::lock_guard<std::mutex> lock(seenMutex);
      EXPECT_EQ(seen.back().type, 1);
      EXPECT_EQ(seen.size(), before + 1);
      // The record before it is the profile that was pushed while type 7 was still registered.
      EXPECT_EQ(seen[before - 1].type, 7);
    }
    EXPECT_EQ(oddTypeCalls.load(), 0);
    UnregisterEventNotificationAll(again);
    ::Stop(again);
    MevPmClientDestroy(again);
  }));
}

// Calls the adapter directly, with no client and no network. A missing detail still gives a record
// with its type alone, while types that have no C form are refused with a warning.
TEST(MevCapiTest, EventAdapterRecordsAndRefusals) {
  ScopedLogLevel level(library_log_level, log_level::kInfo);
  MevPmClientEventCbWrapper adapter;
  adapter.cb = Remember;
  // One event is reused with a new type each time, so a detail set once stays on it for the calls
  // that follow.
  auto event = boost::make_shared<MevEventNotify>();
  event->eventType = FullsyncResult;  // without a result detail
  adapter.EventFunc(event);
  event->eventType = ProfileChange;  // without a profile detail
  adapter.EventFunc(event);
  event->eventType = MetricManagerConfigRevoked;
  // Type 6 has no detail in the C record, so the one attached here must not show up in it.
  event->fullsyncResultDetail = boost::make_shared<ostrim::kova::mev::MevFullsyncResultDetailMsg>();
  adapter.EventFunc(event);  // carries its type alone
  {
    LogCapture capture(log_level::kWarning);
    event->eventType = CollectMetric;
    adapter.EventFunc(event);
    event->eventType = static_cast<MevEventType>(1234);
    adapter.EventFunc(event);
    EXPECT_TRUE(capture.FindText("Invalid event 9"));
    EXPECT_TRUE(capture.FindText("Invalid event 1234"));
    MevPmClientEventCbWrapper unset;
    // The event still has type 1234, but with no callback set the adapter reports that instead.
    unset.EventFunc(event);
    EXPECT_EQ(capture.CountText("Unregistered callback"), 1u);
  }
  // Five events went to the adapter with a callback, and the two refused ones never reached
  // Remember, which leaves three.
  std::lock_guard<std::mutex> lock(seenMutex);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].type, 8);
  EXPECT_FALSE(seen[0].profile || seen[0].fullsync);
  EXPECT_EQ(seen[1].type, 7);
  EXPECT_FALSE(seen[1].profile || seen[1].fullsync);
  EXPECT_EQ(seen[2].type, 6);
  EXPECT_FALSE(seen[2].profile || seen[2].fullsync);
  // seen is shared by the tests of this process, so it is left empty.
  seen.clear();
}

// --- the adapter tables ---

double One() { return 1; }
// Differs from One so that the table shows which of the two registrations was kept.
double Two() { return 2; }
void Ignore(MevEventNotifyDetail*) {}

// The tables are keyed by the name of the vertical, so two handles of one name see the same
// adapters, while each client counts its own registrations.
TEST(MevCapiTest, HandlesOfOneVerticalShareTheTables) {
  MevPmClientHandle a = MevPmClientSetup("shared");
  MevPmClientHandle b = MevPmClientSetup("shared");
  RegisterNumericMetricCollection(a, "k", One, 1);
  RegisterNumericMetricCollection(b, "k", Two, 1);
  RegisterNumericMetricCollection(b, "heartbeat", Two, 1);  // refused, its adapter stays
  RegisterEventNotification(a, 5, Ignore);
  {
    std::lock_guard<std::mutex> lock(mevClientCbTableMutex);
    auto& keys = mevClientMetricCbTable["shared"];
    ASSERT_EQ(keys.count("k"), 1u);
    // Both handles registered "k", but the second call did not replace the adapter, so the
    // collector of b also runs One.
    EXPECT_EQ(keys["k"]->numCb, &One);  // the earlier adapter is kept
    EXPECT_EQ(keys["k"]->strCb, nullptr);
    EXPECT_EQ(keys.count("heartbeat"), 1u);
    EXPECT_EQ(mevClientEventCbTable["shared"].count(5), 1u);
  }
  EXPECT_EQ(Of(a).Impl()->RegistrationCount(), 1u);
  // Only "k" counts for b: "heartbeat" was refused by the client although its adapter is in the
  // table.
  EXPECT_EQ(Of(b).Impl()->RegistrationCount(), 1u);
  MevPmClientDestroy(a);
  {
    std::lock_guard<std::mutex> lock(mevClientCbTableMutex);
    // The two are "k" and "heartbeat". Destroying a handle does not touch the tables, which the
    // other handle still uses.
    EXPECT_EQ(mevClientMetricCbTable["shared"].size(), 2u);  // kept after destroy
  }
  // The adapter was created through a, which is already destroyed; any handle of the same name can
  // remove it.
  UnregisterMetricCollection(b, "k");
  UnregisterEventNotificationAll(b);
  {
    std::lock_guard<std::mutex> lock(mevClientCbTableMutex);
    EXPECT_EQ(mevClientMetricCbTable["shared"].count("k"), 0u);
    // When its last event goes, the entry of the vertical goes too, so the table does not keep
    // empty names.
    EXPECT_EQ(mevClientEventCbTable.count("shared"), 0u);
  }
  EXPECT_EQ(Of(b).Impl()->RegistrationCount(), 0u);
  // The client has no registration left, but the adapter for "heartbeat" is still in the table,
  // and this call removes it along with the name.
  UnregisterMetricCollectionAll(b);
  {
    std::lock_guard<std::mutex> lock(mevClientCbTableMutex);
    EXPECT_EQ(mevClientMetricCbTable.count("shared"), 0u);
  }
  MevPmClientDestroy(b);
}

// Looks for races and deadlocks on the shared tables. The order of the threads is open, so only
// the state after the cleanup is checked.
TEST(MevCapiTest, EightThreadsRegisterOnEightHandlesAtOnce) {
  std::vector<MevPmClientHandle> handles;
  // i % 4 gives each name to two handles, for example 0 and 4 both use "v0", so pairs of threads
  // work on the same entries.
  for (int i = 0; i < 8; ++i) handles.push_back(MevPmClientSetup(("v" + std::to_string(i % 4)).c_str()));
  // The threads spin until this is set, so that they start together and overlap as much as
  // possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is copied because the loop changes it; the rest is taken by reference and outlives
    // the threads, which are joined below.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      for (int n = 0; n < 50; ++n) {
        // Ten keys, each used five times in the 50 rounds, so that adding and removing the same
        // key keeps meeting.
        std::string key = "k" + std::to_string(n % 10);
        RegisterNumericMetricCollection(handles[i], key.c_str(), One, 1);
        // Alternates between events 5 and 6, while only 6 is removed below. In round 0 this thread
        // has added just 5, so the removal may find nothing there.
        RegisterEventNotification(handles[i], 5 + n % 2, Ignore);
        if (n % 3 == 0) UnregisterMetricCollection(handles[i], key.c_str());
        if (n % 7 == 0) UnregisterEventNotification(handles[i], 6);
      }
    });
  }
  go = true;
  // All threads must have ended before their handles are destroyed.
  for (auto& t : threads) t.join();
  for (auto h : handles) {
    // The second handle of a name finds the shared entries already gone, so both calls must also
    // work on an empty table.
    UnregisterEventNotificationAll(h);
    UnregisterMetricCollectionAll(h);
    MevPmClientDestroy(h);
  }
  std::lock_guard<std::mutex> lock(mevClientCbTableMutex);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(mevClientMetricCbTable.count("v" + std::to_string(i)), 0u);
}

}  // namespace
}  // namespace mev
}  // namespace kova
