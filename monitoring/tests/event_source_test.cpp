// The event source through its C interface and facade, over a fixture tree under the path root,
// with each source on its own runtime provider and manual timers in place of the provider's (so
// 1 to 20 s intervals are advanced, not waited for) and recording reporters in the reporting manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/dispatcher.h"
#include "monitoring/detail/path_root.h"
#include "monitoring/detail/test_hooks.h"
#include "monitoring/event_source.h"
#include "monitoring/event_source_api.h"
#include "monitoring/event_source_core.h"
#include "monitoring/log.h"
#include "snutil/sn_util.h"
#include "testing/child_process.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/fake_tool.h"
#include "testing/log_capture.h"
#include "testing/monitoring/catalogue_files.h"
#include "testing/monitoring/recording_reporters.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace kova {
namespace monitoring {
namespace {

namespace pt = boost::property_tree;
using kova::testing::CatalogueEntry;
using kova::testing::WriteTextFile;
using std::chrono::seconds;

const char kEvents[] = "/opt/ostrim/kova-monitoring/python/kova_monitoring/events.json";
const char kCustom[] = "/var/run/ostrim/kova-monitoring/event_customizations.json";

// The manual timers a source uses in place of its provider's, with the provider's dispatcher:
// Advance runs on that dispatcher, as ticks would.
class ManualRuntime {
 public:
  // Keeps references only. The timers and the dispatcher belong to the source's side, so this
  // object may be used only while that source exists.
  ManualRuntime(kova::Dispatcher& dispatcher, kova::testing::ManualTimerFactory& timers)
      : timers_(timers), dispatcher_(dispatcher) {}
  // Advances one second at a time on the dispatcher thread and waits for it.
  void Advance(int secondsToGo) {
    for (int i = 0; i < secondsToGo; ++i) {
      std::promise<void> done;
      // The tick runs on the dispatcher thread, and the inner Post queues behind whatever the tick
      // posted. The promise is therefore set only after that work ran, and Advance(3) is three
      // complete rounds, not one jump of 3 s.
      dispatcher_.Post([&] {
        timers_.Advance(seconds(1));
        // Work the ticks posted runs before the next second.
        dispatcher_.Post([&] { done.set_value(); });
      });
      // A failed ASSERT leaves just this function, which is why it returns void. The calling test
      // goes on with the failure recorded.
      ASSERT_EQ(done.get_future().wait_for(seconds(10)), std::future_status::ready);
    }
  }
  // Lets no time pass: the loop of Advance(0) has no round, so this just waits for work already
  // queued.
  void Drain() { Advance(0); Flush(); }
  // Waits until everything posted before this call has run, relying on the dispatcher running its
  // work in order.
  void Flush() {
    std::promise<void> done;
    dispatcher_.Post([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(seconds(10)), std::future_status::ready);
  }
  // Public because the tests read ArmedCount() from it.
  kova::testing::ManualTimerFactory& timers_;

 private:
  kova::Dispatcher& dispatcher_;
};

// What the host callbacks received, one inner vector per call. The mutex covers both lists, since
// poll callbacks arrive on the dispatcher thread while the test thread reads.
struct Recorded {
  std::mutex mutex;
  std::vector<std::vector<EventTypeCfgSampleChg>> configs;
  std::vector<std::vector<uint16_t>> polls;
};
// The C callbacks take no user pointer, so they reach the running fixture through this global.
// SetUp points it at the fixture's record and TearDown clears it, so a source must be destroyed
// before its test ends.
Recorded* recorded = nullptr;

int RecordConfig(const EventTypeCfgSampleChg* entries, int count) {
  std::lock_guard<std::mutex> lock(recorded->mutex);
  // Copies the range, as the checks run after the callback has returned.
  recorded->configs.emplace_back(entries, entries + count);
  return 0;
}
void RecordPoll(const uint16_t* ids, int count) {
  std::lock_guard<std::mutex> lock(recorded->mutex);
  recorded->polls.emplace_back(ids, ids + count);
}

// All sixteen bytes are n, so the first byte alone tells the entities apart. The threaded test
// groups its records by it.
EventSourceUuid Entity(uint8_t n) {
  EventSourceUuid id;
  memset(id.data, n, sizeof id.data);
  return id;
}

// Builds the files and hooks a source needs before it is created. A test may rewrite the files,
// but a source already created has read its catalogue, so the change has to come before
// EventSource_Create.
class EventSourceTest : public kova::testing::TempDirTest {
 protected:
  void SetUp() override {
    recorded = &record;
    detail::SetPathRootForTest(dir());
    // Called for each source that is made, so runtimes holds one entry per source in order of
    // creation, and runtimes[0] belongs to the first.
    detail::SetTimerFactoryMakerForTest([this](kova::AsioKovaProvider& provider) {
      std::unique_ptr<kova::testing::ManualTimerFactory> timers(new kova::testing::ManualTimerFactory);
      // The reference is taken before the pointer is moved away. Moving a unique_ptr leaves the
      // object where it is, so the reference still holds afterwards.
      runtimes.emplace_back(new ManualRuntime(provider.dispatcher(), *timers));
      return std::unique_ptr<kova::TimerFactory>(std::move(timers));
    });
    // Shared with the library, so the test can read the journal and change the provider's answers
    // while a source runs.
    factory = boost::make_shared<kova::testing::RecordingReporterFactory>();
    detail::SetReporterFactoryForTest(factory);
    WriteTextFile(dir() + "/etc/kova_issue", "node-type kova-edge\n");
    // 1: interrupt-driven, 10 s; 2: poll-based, 1 s, cluster; 3: poll-based, 3 s; 4: disabled;
    // 5: floating threshold (thresholds of that kind come from the customisation file).
    entries = {Entry(1, false, 10), Entry(2, true, 1), Entry(3, true, 3), Entry(4, true, 1), Entry(5, false, 20)};
    // Positions in entries are the id minus one: index 1 is type 2, index 3 is type 4.
    entries[1].second.put("cluster_event", true);
    entries[3].second.put("is_disabled", true);
    WriteCatalogue();
    // Gives type 5 the floating threshold -2.9 and no integer one, since having both makes Start
    // fail.
    WriteCustomization(nullptr, "-2.9");
  }
  // The timer hook captured this fixture and must not outlive it. The path root is reset as well,
  // so the next test does not read this directory.
  void TearDown() override {
    detail::SetTimerFactoryMakerForTest(nullptr);
    detail::SetReporterFactoryForTest(nullptr);
    detail::SetPathRootForTest("");
    recorded = nullptr;
  }
  // With a sample size of 1, a sensitivity of 100 and a threshold of 1, a single true sample
  // raises the event and a single false one clears it. The tests count transitions on that basis.
  static std::pair<std::string, pt::ptree> Entry(uint16_t id, bool poll, uint32_t interval) {
    pt::ptree e = CatalogueEntry(7, id);
    e.put("is_poll_based", poll);
    e.put("sampling_interval", interval);
    e.put("sample_size", 1);
    e.put("sensitivity", 100);
    e.put("threshold", 1);
    return {"key" + std::to_string(id), e};
  }
  // The customisation of key5 with the given thresholds (nullptr: absent).
  void WriteCustomization(const char* threshold, const char* floating) {
    pt::ptree e = kova::testing::CustomizationEntry(false, 20, 100, false, false);
    // A null argument leaves the key out of the file altogether, which is how the tests produce
    // the "both missing" and "both configured" cases.
    if (threshold) e.put("threshold", threshold);
    if (floating) e.put("threshold_floating_point", floating);
    pt::ptree root;
    root.push_back({"key5", e});
    kova::testing::WriteJsonFile(dir() + kCustom, root);
  }
  void WriteCatalogue() {
    pt::ptree root;
    for (const auto& e : entries) root.push_back(e);
    kova::testing::WriteJsonFile(dir() + kEvents, root);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The handle comes
  // back even when a step failed.
  EventSourceHandle Started() {
    EventSourceHandle h = EventSource_Create(7);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(EventSource_SetConfigCallback(h, RecordConfig), 0);
    EXPECT_EQ(EventSource_Start(h), 0);
    return h;
  }

  Recorded record;
  std::vector<std::unique_ptr<ManualRuntime>> runtimes;
  boost::shared_ptr<kova::testing::RecordingReporterFactory> factory;
  std::vector<std::pair<std::string, pt::ptree>> entries;
};

TEST_F(EventSourceTest, CreationGivesRandomIdsAndRefusesBadLimits) {
  EventSourceHandle a = EventSource_Create(7), b = EventSource_Create(7);
  ASSERT_TRUE(a && b);
  // 36 is the length of a uuid in text form: 32 hex digits and 4 dashes.
  EXPECT_EQ(a->GetSourceId().size(), 36u);
  EXPECT_NE(a->GetSourceId(), b->GetSourceId());
  EventSource_Destroy(a);
  EventSource_Destroy(b);
  EventSource_Destroy(nullptr);

  // An identity without an id text is refused just like a missing identity.
  SourceIdentity none{nullptr, 7};
  EXPECT_EQ(EventSource_CreateEx(nullptr), nullptr);
  EXPECT_EQ(EventSource_CreateEx(&none), nullptr);
  // The id is kept exactly as given, path characters included.
  SourceIdentity hostile{"../../x", 7};
  EventSourceHandle h = EventSource_CreateEx(&hostile);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->GetSourceId(), "../../x");
  EventSource_Destroy(h);

  const struct {
    const char* key;
    int value;
    const char* line;
  } bad[] = {{"sample_size", 0, "numSamples is less than 1"},
             {"sample_size", 17, "numSamples is greater than 16"},
             {"sensitivity", 101, "sensitivity is greater than 100"},
             {"sampling_interval", 0, "samplingInterval is less than 1"}};
  // Kept so that each round starts from valid entries and has one bad value only. The values sit
  // just outside the limits, for example 17 samples where 16 is the maximum.
  auto good = entries;
  for (const auto& c : bad) {
    SCOPED_TRACE(c.key);
    entries = good;
    // One bad definition out of five is enough to refuse the whole source.
    entries[0].second.put(c.key, c.value);
    WriteCatalogue();
    kova::testing::LogCapture capture;
    EXPECT_EQ(EventSource_Create(7), nullptr);
    EXPECT_TRUE(capture.FindText(c.line));
  }
  boost::filesystem::remove(dir() + kEvents);
  kova::testing::LogCapture capture;
  EXPECT_EQ(EventSource_Create(7), nullptr);
  EXPECT_TRUE(capture.FindText("events.json is not mapped or does not exist"));
}

TEST_F(EventSourceTest, StartAndTheConfigurationArray) {
  // A duplicate id keeps the first definition.
  auto dup = Entry(1, true, 5);
  dup.first = "zz-dup";
  entries.push_back(dup);
  WriteCatalogue();
  kova::testing::LogCapture duplicate;
  EventSourceHandle h = EventSource_Create(7);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(duplicate.FindText("eventTypeId: 1 exists"));
  EXPECT_EQ(EventSource_Start(h), 5);
  // Registering a null callback is accepted but counts as none, so the next Start still answers 5.
  EXPECT_EQ(EventSource_SetConfigCallback(h, nullptr), 0);
  EXPECT_EQ(EventSource_Start(h), 5);
  EXPECT_EQ(EventSource_SetConfigCallback(h, RecordConfig), 0);
  EXPECT_EQ(EventSource_Start(h), 0);
  // A repeated Start succeeds without sending the array again: the count below stays at 1.
  EXPECT_EQ(EventSource_Start(h), 0);
  EXPECT_EQ(EventSource_SetConfigCallback(h, RecordConfig), 4);
  ASSERT_EQ(record.configs.size(), 1u);
  const auto& array = record.configs[0];
  ASSERT_EQ(array.size(), 5u) << "one entry per id";
  // Read byte for byte against the layout.
  struct Want {
    uint16_t id;
    uint8_t disabled, floating;
    int32_t threshold;
    double fp;
  };
  // Type 5 has just the floating value. Its integer field is that value cut towards zero, so -2.9
  // gives -2 and not -3.
  const Want want[] = {{1, 0, 0, 1, 0.0}, {2, 0, 0, 1, 0.0}, {3, 0, 0, 1, 0.0}, {4, 1, 0, 1, 0.0}, {5, 0, 1, -2, -2.9}};
  for (size_t i = 0; i < 5; ++i) {
    // Hosts read this array by its layout, so the check goes by fixed offsets. Reading through the
    // members would pass even if a field had moved.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&array[i]);
    uint16_t id;
    int32_t threshold;
    double fp;
    memcpy(&id, bytes, 2);
    memcpy(&threshold, bytes + 4, 4);
    memcpy(&fp, bytes + 8, 8);
    EXPECT_EQ(id, want[i].id);
    EXPECT_EQ(bytes[2], want[i].disabled);
    EXPECT_EQ(bytes[3], want[i].floating);
    EXPECT_EQ(threshold, want[i].threshold);
    EXPECT_EQ(fp, want[i].fp);
  }
  EventSource_Destroy(h);
}

TEST_F(EventSourceTest, ThresholdsOutsideTheRangeAndInvalidOnes) {
  const struct {
    const char* fp;
    int32_t threshold;
  } cases[] = {{"2.9", 2}, {"1e300", std::numeric_limits<int32_t>::max()},
               {"-1e300", std::numeric_limits<int32_t>::min()}};
  // Values beyond int32_t must end at its limits, because converting such a double directly is
  // undefined in C++. 2.9 is in range and is cut to 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fp);
    WriteCustomization(nullptr, c.fp);
    // Drops the previous round's array, so that configs[0] is the one from this source.
    record.configs.clear();
    EventSourceHandle h = Started();
    ASSERT_EQ(record.configs.size(), 1u);
    // Index 4 is type 5, the one the customisation file changes.
    EXPECT_EQ(record.configs[0][4].threshold, c.threshold);
    EventSource_Destroy(h);
  }
  const struct {
    bool integer, floating;
    const char* line;
    const char* floatingText;
  } invalid[] = {{true, true, "both cannot be configured", "1.5"},
                 {false, false, "both cannot be missing", "1.5"},
                 // Not a number is no threshold at all.
                 {false, true, "both cannot be missing", "nan"}};
  for (const auto& c : invalid) {
    WriteCustomization(c.integer ? "3" : nullptr, c.floating ? c.floatingText : nullptr);
    // Creation succeeds even with unusable thresholds. They are found in Start, which answers 1.
    EventSourceHandle h = EventSource_Create(7);
    ASSERT_NE(h, nullptr);
    EventSource_SetConfigCallback(h, RecordConfig);
    kova::testing::LogCapture capture;
    EXPECT_EQ(EventSource_Start(h), 1);
    EXPECT_TRUE(capture.FindText(c.line));
    EventSource_Destroy(h);
  }
}

// Off a SmartNIC the node utility's discovery fails only after its retries (about 25 s with
// the default settings). The reporters of every Start ask for it; the process pays it once.
TEST_F(EventSourceTest, StartsPayTheNodeUtilityOncePerProcess) {
  // Runs in a child because the discovery result lasts for the whole process and the settings
  // below are globals. The exit code carries the outcome back to the parent and tells which step
  // failed; capping the run count at 50 keeps the codes within the 8 bits of an exit status.
  auto result = kova::testing::RunInChild([&] {
    detail::SetReporterFactoryForTest(nullptr);  // the real SNMP reporter and provider link
    kova::testing::FakeTool quorcli(dir(), "quorcli");
    quorcli.Otherwise(kova::testing::FakeToolReply{"", "no such device", 1});
    bareMetalCmd = quorcli.path() + " hardwareinternal baremetal get";
    RETRY_IP_FETCH_DELAY = 0;
    RETRY_CMD_EXEC_HOST_NUM_MAX = 1;  // one discovery: two runs of the tool
    RETRY_IP_FETCH_HOST_NUM_MAX = 1;
    EventSourceHandle first = Started();
    const size_t runs = quorcli.Calls().size();
    if (runs != 2) std::_Exit(10 + static_cast<int>(std::min<size_t>(runs, 50)));
    // The second Start must add no run of the tool, which the final count of 2 confirms.
    EventSourceHandle second = Started();
    // Both thresholds: each Start fails after it made the reporters.
    WriteCustomization("3", "1.5");
    EventSourceHandle third = EventSource_Create(7);
    if (!first || !second || !third) std::_Exit(3);
    if (EventSource_SetConfigCallback(third, RecordConfig) != 0) std::_Exit(4);
    // Started twice, to show that a failed Start can be repeated and does not repeat the discovery
    // either.
    if (EventSource_Start(third) != 1 || EventSource_Start(third) != 1) std::_Exit(5);
    if (quorcli.Calls().size() != 2) std::_Exit(60 + static_cast<int>(std::min<size_t>(quorcli.Calls().size(), 50)));
    EventSource_Destroy(first);
    EventSource_Destroy(second);
    EventSource_Destroy(third);
  });
  EXPECT_TRUE(result.ExitedWith(0)) << (result.signaled ? "signal " + std::to_string(result.signal)
                                                        : "exit " + std::to_string(result.exit_code));
}

TEST_F(EventSourceTest, NodeTypeDecidesStartAndEmptyFeature) {
  // Without a node-type line a source can still be created. Only Start needs the type and answers
  // 1.
  WriteTextFile(dir() + "/etc/kova_issue", "name x\n");
  EventSourceHandle h = EventSource_Create(7);
  ASSERT_NE(h, nullptr);
  EventSource_SetConfigCallback(h, RecordConfig);
  kova::testing::LogCapture capture;
  EXPECT_EQ(EventSource_Start(h), 1);
  EXPECT_TRUE(capture.FindText("Unable to identify node type"));
  EventSource_Destroy(h);

  WriteTextFile(dir() + "/etc/kova_issue", "node-type kova-edge\n");
  // The catalogue has nothing for feature 99. That is no error: the host still gets its callback,
  // with an empty array.
  h = EventSource_Create(99);
  ASSERT_NE(h, nullptr);
  EventSource_SetConfigCallback(h, RecordConfig);
  EXPECT_EQ(EventSource_Start(h), 0);
  ASSERT_EQ(record.configs.size(), 1u);
  EXPECT_TRUE(record.configs[0].empty());
  EventSource_Destroy(h);
}

TEST_F(EventSourceTest, SamplesDeletionsAndClears) {
  EventSourceHandle h = EventSource_Create(7);
  ASSERT_NE(h, nullptr);
  // Samples before Start are refused with 4. Once started, an unknown id gives 3, while a disabled
  // type answers 0 and drops the sample.
  EXPECT_EQ(EventSource_SetEventInstanceSample(h, 2, Entity(1), true, nullptr), 4);
  EventSource_SetConfigCallback(h, RecordConfig);
  ASSERT_EQ(EventSource_Start(h), 0);
  EXPECT_EQ(EventSource_SetEventInstanceSample(h, 65535, Entity(1), true, nullptr), 3);
  EXPECT_EQ(EventSource_SetEventInstanceSample(h, 4, Entity(1), true, nullptr), 0);
  bool status = false;
  std::string context;
  boost::uuids::uuid e1;
  memcpy(e1.data, Entity(1).data, 16);
  EXPECT_FALSE(h->GetEventType(4)->GetEventInstanceStatus(e1, status, context)) << "a disabled type keeps nothing";

  // The line break inside the context reaches the reporters as a blank.
  ASSERT_EQ(EventSource_SetEventInstanceSample(h, 2, Entity(1), true, "{\"a\":\n\"b\"}"), 0);
  // Each transition leaves three records in the journal, one per reporter, so the waits in this
  // test go 3, 6, 9.
  ASSERT_TRUE(factory->journal.WaitForCount(3));
  auto syslog = factory->journal.RecordsOf("syslog");
  ASSERT_EQ(syslog.size(), 1u);
  EXPECT_TRUE(syslog[0].status);
  EXPECT_EQ(syslog[0].featureContext, "{\"a\": \"b\"}");

  EventSourceUuid one = Entity(1);
  // Deleting a raised entity is reported as a transition to false, unlike the clear further down,
  // which removes it silently.
  EventSource_UpdateDeletedEntities(h, 2, &one, 1);
  ASSERT_TRUE(factory->journal.WaitForCount(6));
  syslog = factory->journal.RecordsOf("syslog");
  EXPECT_FALSE(syslog.back().status);
  EXPECT_EQ(factory->journal.RecordsOf("snmp").size(), 2u);

  ASSERT_EQ(EventSource_SetEventInstanceSample(h, 2, Entity(2), true, nullptr), 0);
  ASSERT_TRUE(factory->journal.WaitForCount(9));
  kova::testing::LogCapture capture;
  EventSourceUuid two = Entity(2);
  EventSource_ClearEntities(h, 2, &two, 1);
  // A zero count, a negative count and a null array are all passed over without a report.
  EventSource_ClearEntities(h, 2, &two, 0);
  EventSource_ClearEntities(h, 2, &two, -5);
  EventSource_UpdateDeletedEntities(h, 2, nullptr, 3);
  // The clear is carried out later on another thread. Its log line has to be seen first, or the
  // unchanged count below would prove nothing.
  EXPECT_TRUE(kova::testing::WaitUntil([&] { return capture.FindText("Clear entity: ").has_value(); }, seconds(10)));
  EXPECT_EQ(factory->journal.Count(), 9u) << "a clear is no transition";
  EventSource_Destroy(h);
}

TEST_F(EventSourceTest, NullHandlesAndArrays) {
  kova::testing::LogCapture capture;
  EXPECT_EQ(EventSource_SetConfigCallback(nullptr, RecordConfig), 1);
  EXPECT_EQ(EventSource_SetPollCallback(nullptr, RecordPoll, nullptr, 0), 1);
  EXPECT_EQ(EventSource_Start(nullptr), 1);
  EXPECT_EQ(EventSource_SetEventInstanceSample(nullptr, 1, Entity(1), true, nullptr), 1);
  EventSource_UpdateDeletedEntities(nullptr, 1, nullptr, 1);
  EventSource_ClearEntities(nullptr, 1, nullptr, 1);
  EXPECT_EQ(EventSource_SetClusterEventLeader(nullptr, true, nullptr, 0), 1);
  // One line for each of the seven calls above, including the two that return nothing and so have
  // no other way to tell the host.
  EXPECT_EQ(capture.CountText("event source handle is NULL"), 7u);
  EXPECT_TRUE(capture.FindText("EventSource_Start: event source handle is NULL"));
  EventSourceHandle h = EventSource_Create(7);
  ASSERT_NE(h, nullptr);
  // A null array with a count above zero is refused with 1, both here and for the leader call
  // after Start.
  EXPECT_EQ(EventSource_SetPollCallback(h, RecordPoll, nullptr, 2), 1);
  EventSource_SetConfigCallback(h, RecordConfig);
  ASSERT_EQ(EventSource_Start(h), 0);
  EXPECT_EQ(EventSource_SetClusterEventLeader(h, true, nullptr, 2), 1);
  EventSource_Destroy(h);
}

TEST_F(EventSourceTest, PollRegistrationAndTicks) {
  EventSourceHandle h = EventSource_Create(7);
  ASSERT_NE(h, nullptr);
  // An unknown id gives 3, while a known type that is not poll-based gives 1. Either one is enough
  // to refuse the registration, though the other ids are fine.
  const uint16_t withUnknown[] = {2, 99, 3};
  EXPECT_EQ(EventSource_SetPollCallback(h, RecordPoll, withUnknown, 3), 3);
  const uint16_t notPoll[] = {2, 1};
  EXPECT_EQ(EventSource_SetPollCallback(h, RecordPoll, notPoll, 2), 1);
  EXPECT_EQ(EventSource_SetPollCallback(h, RecordPoll, withUnknown, 0), 0);
  // Type 4 is disabled but may still be registered. It is left out when the ticks come.
  const uint16_t ids[] = {3, 2, 4};
  EXPECT_EQ(EventSource_SetPollCallback(h, RecordPoll, ids, 3), 0);
  EventSource_SetConfigCallback(h, RecordConfig);
  ASSERT_EQ(EventSource_Start(h), 0);
  EXPECT_EQ(EventSource_SetPollCallback(h, RecordPoll, ids, 3), 4);
  ASSERT_EQ(runtimes.size(), 1u);
  runtimes[0]->Advance(3);
  {
    std::lock_guard<std::mutex> lock(record.mutex);
    // Within 3 s the 1 s timer fires three times and the 3 s timer once. A multiset is compared
    // because the order of the two timers in the third second does not matter.
    std::multiset<std::vector<uint16_t>> got(record.polls.begin(), record.polls.end());
    EXPECT_EQ(got, (std::multiset<std::vector<uint16_t>>{{2}, {2}, {2}, {3}})) << "4 is disabled";
  }
  EventSource_Destroy(h);
}

TEST_F(EventSourceTest, ThePollCallbackMaySetSamplesFromInside) {
  // Static because the callback is a plain function pointer, and a lambda with captures cannot
  // become one.
  static EventSourceHandle self = nullptr;
  // Starts at -1, which no call here returns, so a callback that did not run cannot pass for
  // success.
  static std::atomic<int> results{-1};
  self = EventSource_Create(7);
  ASSERT_NE(self, nullptr);
  const uint16_t ids[] = {2};
  ASSERT_EQ(EventSource_SetPollCallback(
                self, [](const uint16_t* got, int) { results = EventSource_SetEventInstanceSample(self, got[0], Entity(3), true, nullptr); },
                ids, 1),
            0);
  EventSource_SetConfigCallback(self, RecordConfig);
  ASSERT_EQ(EventSource_Start(self), 0);
  // Runs the poll callback on the dispatcher thread. If the source held a lock across the callback
  // that setting a sample also needs, this would time out after 10 s.
  runtimes[0]->Advance(1);
  EXPECT_EQ(results.load(), 0);
  EXPECT_TRUE(factory->journal.WaitForCount(3));
  EventSource_Destroy(self);
}

TEST_F(EventSourceTest, ClusterLeadership) {
  EventSourceHandle h = EventSource_Create(7);
  ASSERT_NE(h, nullptr);
  const uint16_t cluster[] = {2};
  const uint16_t notCluster[] = {2, 3};
  // Before Start the answer is 1 here, where setting a sample answers 4.
  EXPECT_EQ(EventSource_SetClusterEventLeader(h, true, cluster, 1), 1) << "not started";
  EventSource_SetConfigCallback(h, RecordConfig);
  ASSERT_EQ(EventSource_Start(h), 0);
  // Type 3 exists but is not a cluster event. It gets the same 3 as the unknown id below, even
  // though type 2 in the same array is valid.
  EXPECT_EQ(EventSource_SetClusterEventLeader(h, true, notCluster, 2), 3);
  const uint16_t unknown[] = {98};
  EXPECT_EQ(EventSource_SetClusterEventLeader(h, true, unknown, 1), 3);
  // The provider's answer to the synchronisation request decides the status for taking leadership,
  // so it is set before the call.
  factory->provider->sync_result = true;
  EXPECT_EQ(EventSource_SetClusterEventLeader(h, true, cluster, 1), 0);
  EXPECT_EQ(factory->provider->sync_requests, 1);
  factory->provider->sync_result = false;
  EXPECT_EQ(EventSource_SetClusterEventLeader(h, true, cluster, 0), 1);
  ASSERT_EQ(EventSource_SetEventInstanceSample(h, 2, Entity(5), true, nullptr), 0);
  ASSERT_TRUE(factory->journal.WaitForCount(3));
  // Giving up leadership drops the type's stored entities. It succeeds although the provider is
  // still set to refuse a synchronisation.
  EXPECT_EQ(EventSource_SetClusterEventLeader(h, false, cluster, 1), 0);
  bool status = true;
  std::string context;
  boost::uuids::uuid e5;
  memcpy(e5.data, Entity(5).data, 16);
  EXPECT_FALSE(h->GetEventType(2)->GetEventInstanceStatus(e5, status, context)) << "cleared";
  EventSource_Destroy(h);

  WriteTextFile(dir() + "/etc/kova_issue", "node-type kova-drosk\n");
  // Emptied so that the check further down can tell whether the new source filled the slot again.
  factory->provider.reset();
  h = Started();
  kova::testing::LogCapture capture;
  EXPECT_EQ(EventSource_SetClusterEventLeader(h, true, cluster, 1), 0);
  EXPECT_TRUE(capture.FindText("Drosk doesn't support cluster event leaders"));
  EXPECT_EQ(factory->provider, nullptr) << "no provider slot on drosk";
  EventSource_Destroy(h);
}

TEST_F(EventSourceTest, SamplesFromHostThreadsWhileTicksAndLeadershipRun) {
  EventSourceHandle h = EventSource_Create(7);
  ASSERT_NE(h, nullptr);
  const uint16_t polled[] = {2, 3};
  ASSERT_EQ(EventSource_SetPollCallback(h, RecordPoll, polled, 2), 0);
  EventSource_SetConfigCallback(h, RecordConfig);
  ASSERT_EQ(EventSource_Start(h), 0);
  // Type 2 decides on each sample: every true raises and every false clears its entity.
  constexpr int kThreads = 4, kRounds = 200;
  // Counted in an atomic, as four threads may add to it at once.
  std::atomic<int> failures{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. Each thread has
    // its own entity, first bytes 10 to 13, so the order of samples per entity is the order in
    // which one thread sent them.
    hosts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (EventSource_SetEventInstanceSample(h, 2, Entity(static_cast<uint8_t>(10 + t)), true, "{\"n\": 1}") != 0) ++failures;
        if (EventSource_SetEventInstanceSample(h, 2, Entity(static_cast<uint8_t>(10 + t)), false, nullptr) != 0) ++failures;
      }
    });
  }
  const uint16_t cluster[] = {2};
  factory->provider->sync_result = true;
  for (int i = 0; i < 10; ++i) {
    runtimes[0]->Advance(1);
    // Taking leadership again and again must not clear type 2's entities. A clear would swallow
    // transitions and break the counts below.
    EXPECT_EQ(EventSource_SetClusterEventLeader(h, true, cluster, 1), 0);
  }
  for (auto& host : hosts) host.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(factory->provider->sync_requests, 10);
  // 4 threads with 200 rounds of 2 transitions, reported by 3 reporters, make 4800 records.
  ASSERT_TRUE(factory->journal.WaitForCount(3u * kThreads * kRounds * 2, seconds(60)));
  // Per entity the transitions alternate, raise first: no sample was lost or applied twice.
  std::map<uint8_t, std::vector<bool>> byEntity;
  for (const auto& r : factory->journal.RecordsOf("syslog")) byEntity[r.entityId.data[0]].push_back(r.status);
  ASSERT_EQ(byEntity.size(), static_cast<size_t>(kThreads));
  for (const auto& entity : byEntity) {
    ASSERT_EQ(entity.second.size(), static_cast<size_t>(2 * kRounds));
    // Even positions are raises and odd ones clears. A lost sample would leave two equal
    // neighbours or shorten the list below 400.
    for (size_t i = 0; i < entity.second.size(); ++i) EXPECT_EQ(entity.second[i], i % 2 == 0) << i;
  }
  {
    std::lock_guard<std::mutex> lock(record.mutex);
    // Ten advances of 1 s give ten ticks for type 2, whatever the host threads were doing
    // meanwhile.
    EXPECT_EQ(std::count(record.polls.begin(), record.polls.end(), std::vector<uint16_t>{2}), 10);
  }
  EventSource_Destroy(h);
}

TEST_F(EventSourceTest, InterruptSchedulesFollowDefinitionChanges) {
  // A second interrupt-driven type at 10 s, so that a timer shared with type 1 can be observed.
  entries.push_back(Entry(6, false, 10));
  WriteCatalogue();
  EventSourceHandle h = Started();
  ManualRuntime& rt = *runtimes[0];
  // Start leaves work on the dispatcher, which has to run before the timers are counted. Types 2
  // and 3 add none here, where no poll callback is set.
  rt.Drain();
  // 1 and 6 share the 10 s timer; 5 has its own 20 s one.
  EXPECT_EQ(rt.timers_.ArmedCount(), 3u) << "10 s, 20 s and the configuration monitor";
  // Changes a copy and hands it over, because the source still holds the current definition and
  // compares schedules against it. The flush lets the rescheduling finish before the next count.
  auto with = [&](uint16_t id, std::function<void(Config&)> change) {
    boost::shared_ptr<Config> c(new Config(*h->GetEventType(id)->GetCurrentConfig()));
    change(*c);
    h->UpdateConfig(c);
    rt.Flush();
  };
  with(1, [](Config& c) { c.is_disabled = true; });
  EXPECT_EQ(rt.timers_.ArmedCount(), 3u) << "6 keeps the 10 s timer";
  // The last user of the 10 s timer goes, and the timer goes with it.
  with(6, [](Config& c) { c.is_disabled = true; });
  EXPECT_EQ(rt.timers_.ArmedCount(), 2u);
  with(6, [](Config& c) { c.is_disabled = false; c.sampling_interval = 20; });
  EXPECT_EQ(rt.timers_.ArmedCount(), 2u) << "joins the 20 s timer";
  // For a moment 5 is at 10 s and 6 still at 20 s. Only the next step empties the 20 s timer, so
  // the count is taken after both.
  with(5, [](Config& c) { c.sampling_interval = 10; });
  with(6, [](Config& c) { c.sampling_interval = 10; });
  EXPECT_EQ(rt.timers_.ArmedCount(), 2u) << "20 s moved to 10 s";
  // Disables and changes the interval in one update. The type has to leave the timer it was on, 10
  // s, and not the new 30 s one it never joined. After both types only the monitor is left.
  with(5, [](Config& c) { c.is_disabled = true; c.sampling_interval = 30; });
  with(6, [](Config& c) { c.is_disabled = true; c.sampling_interval = 30; });
  EXPECT_EQ(rt.timers_.ArmedCount(), 1u);
  with(6, [](Config& c) { c.is_disabled = false; c.sampling_interval = 3; });
  EXPECT_EQ(rt.timers_.ArmedCount(), 2u);
  // The host sets the status; the 3 s tick writes it into the window (size 1: raised), and
  // later ticks keep it raised without a new transition.
  ASSERT_EQ(EventSource_SetEventInstanceSample(h, 6, Entity(7), true, nullptr), 0);
  rt.Advance(3);
  ASSERT_TRUE(factory->journal.WaitForCount(3));
  // Two more ticks of the 3 s timer. With the 3 s before, the time passed is 9 s, still short of
  // the configuration monitor's 10 s period.
  rt.Advance(6);
  rt.Flush();
  EXPECT_EQ(factory->journal.Count(), 3u);
  EventSource_Destroy(h);
}

TEST_F(EventSourceTest, FacadeForwardsAndLogsTenants) {
  EventSourceAPI api;
  SourceIdentity id{"src-api", 7};
  // The tenant and handler lines are looked for at debug level, so the library's threshold has to
  // be lowered before the calls.
  kova::testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
  kova::testing::LogCapture capture;
  auto held = api.CreateEx(&id);
  ASSERT_TRUE(held);
  // Once a source is held, another CreateEx returns that one and does not look at its argument.
  // The C function would answer null here.
  EXPECT_EQ(api.CreateEx(nullptr), held);
  EXPECT_EQ(api.SetConfigCallback(RecordConfig), 0);
  EXPECT_EQ(api.Start(), 0);
  boost::uuids::uuid e{};
  // The members are filled in the order organisation, VPC, project, while the log line prints the
  // project before the VPC.
  TenantCtx tenant{"org1", "vpc1", "proj1"};
  EXPECT_EQ(api.SetEventInstanceSample(2, e, true, "{}", &tenant), 0);
  EXPECT_TRUE(capture.FindText("TenantContext: Org org1, Proj proj1, VPC vpc1"));
  EXPECT_TRUE(capture.FindText("Handler: featureContext: {}, dynamicContext: {}"));
  api.Destroy();
  // After Destroy the facade holds no source. It throws then, where the C interface would return a
  // status for a null handle.
  EXPECT_THROW(api.Start(), std::logic_error);
}

}  // namespace
}  // namespace monitoring
}  // namespace kova
