// The reporting pipeline with recording reporters: reporter order and queue order, events for
// the provider only, managed and unmanaged nodes, the "dpu_id" rewrite, reporters that throw,
// and destruction of the worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include "common/timer.h"
#include "monitoring/config.h"
#include "monitoring/event_logger.h"
#include "monitoring/log.h"
#include "monitoring/reporting_mgr.h"
#include "testing/log_capture.h"
#include "testing/monitoring/catalogue_files.h"
#include "testing/monitoring/recording_event_source.h"
#include "testing/monitoring/recording_reporters.h"
#include "testing/wait_until.h"

namespace kova {
namespace monitoring {
namespace {

using kova::testing::ReportRecord;

// Puts `n` in the last byte, where the four-thread test reads it back as a number. The fixed byte
// 3 keeps even Entity(0) from being the all-zero id.
boost::uuids::uuid Entity(uint8_t n) {
  boost::uuids::uuid id{};
  id.data[3] = 0x42;
  id.data[15] = n;
  return id;
}

boost::shared_ptr<Config> Definition() {
  return ConfigFromCatalogue("k", kova::testing::CatalogueEntry(7, 1), 7, "src");
}

// Each test makes its own manager as a local, so source, factory and logger outlive the worker
// that uses them. The factory is shared with the test, which reaches the reporters and their
// journal through it.
class ReportingMgrTest : public ::testing::Test {
 protected:
  ReportingMgrTest() : source(timers), factory(new kova::testing::RecordingReporterFactory()) {}

  // Reduces records to reporter names, repeats included, so one comparison covers both who
  // reported and in which order.
  std::vector<std::string> Reporters(const std::vector<ReportRecord>& records) {
    std::vector<std::string> names;
    for (const auto& r : records) names.push_back(r.reporter);
    return names;
  }

  // Declared before `source`, whose constructor takes it: members are initialised in declaration
  // order.
  kova::NoopTimerFactory timers;
  kova::testing::RecordingEventSource source;
  boost::shared_ptr<kova::testing::RecordingReporterFactory> factory;
  EventLogger logger;
};

TEST_F(ReportingMgrTest, ReporterOrderAndQueueOrder) {
  ReportingMgr mgr(source, factory);
  mgr.Start("src-9", logger, true);
  EXPECT_EQ(factory->provider_source_id, "src-9");
  // One definition serves all 50 events, because the check below compares shared pointers, which
  // are equal only for the same object.
  auto config = Definition();
  // Entity and status both vary with `i`, so a swapped or repeated event shows up in the checks.
  for (uint8_t i = 0; i < 50; ++i) mgr.ReportEvent(Entity(i), config, i % 2 == 0, "", false);
  // The reporters run on the worker thread, so the journal must fill before it is read: 50 events
  // times 3 reporters make 150 records.
  ASSERT_TRUE(factory->journal.WaitForCount(150));
  auto records = factory->journal.Records();
  // Fatal on a mismatch, since the loop indexes up to record 149.
  ASSERT_EQ(records.size(), 150u);
  for (size_t i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    // Event i owns records 3i to 3i+2, so event 4 is found at 12, 13 and 14. This holds only if an
    // event passes through all its reporters before the next one starts.
    EXPECT_EQ(records[3 * i].reporter, "provider");
    EXPECT_EQ(records[3 * i + 1].reporter, "syslog");
    EXPECT_EQ(records[3 * i + 2].reporter, "snmp");
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(records[3 * i + k].entityId, Entity(static_cast<uint8_t>(i)));
      EXPECT_EQ(records[3 * i + k].status, i % 2 == 0);
      EXPECT_EQ(records[3 * i + k].config, config);
    }
  }
}

TEST_F(ReportingMgrTest, ProviderOnlyAndUnmanagedNodes) {
  {
    ReportingMgr mgr(source, factory);
    mgr.Start("src", logger, true);
    EXPECT_FALSE(mgr.RequestSourceSync());  // the provider reporter's answer
    EXPECT_EQ(factory->provider->sync_requests, 1);
    // The last argument limits the event to the provider. It yields one record and the next event
    // three, hence the count of 4.
    mgr.ReportEvent(Entity(1), Definition(), true, "", true);
    mgr.ReportEvent(Entity(2), Definition(), true, "", false);
    ASSERT_TRUE(factory->journal.WaitForCount(4));
    EXPECT_EQ(Reporters(factory->journal.Records()),
              (std::vector<std::string>{"provider", "provider", "syslog", "snmp"}));
  }
  // A fresh factory starts with an empty journal and no provider, so nothing from the managed run
  // above can count here.
  auto unmanaged_factory = boost::make_shared<kova::testing::RecordingReporterFactory>();
  ReportingMgr mgr(source, unmanaged_factory);
  mgr.Start("src", logger, false);
  EXPECT_FALSE(unmanaged_factory->provider);
  // With no provider to ask, the request reports success by itself.
  EXPECT_TRUE(mgr.RequestSourceSync());
  kova::testing::LogCapture logs;
  const std::string context = "{\"dpu_id\":\"mine\",\"n\":1}";
  mgr.ReportEvent(Entity(1), Definition(), true, context, true);  // reaches nobody
  mgr.ReportEvent(Entity(2), Definition(), true, context, false);
  // The provider-only event was sent first, so a record of it would come ahead of these two.
  // Finding Entity(2) in record 0 shows that it was skipped.
  ASSERT_TRUE(unmanaged_factory->journal.WaitForCount(2));
  auto records = unmanaged_factory->journal.Records();
  EXPECT_EQ(Reporters(records), (std::vector<std::string>{"syslog", "snmp"}));
  EXPECT_EQ(records[0].entityId, Entity(2));
  EXPECT_EQ(records[0].featureContext, context);  // no provider: not rewritten
  EXPECT_FALSE(logs.FindText("DPU_ID is not replaced"));
}

TEST_F(ReportingMgrTest, DpuIdRewrite) {
  ReportingMgr mgr(source, factory);
  mgr.Start("src", logger, true);
  // Set after Start, because the provider reporter exists only once Start has had the factory make
  // it.
  factory->provider->dpu_id = "bbbbbbbb-0000-0000-0000-00000a000001";
  struct Case {
    const char* name;
    std::string context;
    // The context that all three reporters must record, equal to the input wherever no rewrite
    // takes place.
    std::string seen;
    // Texts that must be logged as warnings. An empty list also demands that no failed replacement
    // is logged.
    std::vector<std::string> warnings;
  };
  // A rewritten context is parsed and written out again, so the number 5 comes back as the string
  // "5" and the layout changes; of two equal keys only the first is replaced. A nested key or text
  // that is not JSON mentions dpu_id but offers no top-level key, so the input goes on unchanged
  // with a warning. Without any mention the text is not even reformatted: 1 stays a number.
  const std::vector<Case> cases = {
      {"top level", "{\"dpu_id\": \"old\", \"count\": 5, \"dpu_id\": \"second\"}",
       "{\n    \"dpu_id\": \"bbbbbbbb-0000-0000-0000-00000a000001\",\n    \"count\": \"5\",\n"
       "    \"dpu_id\": \"second\"\n}\n",
       {}},
      {"nested", "{\"inner\": {\"dpu_id\": \"x\"}}", "{\"inner\": {\"dpu_id\": \"x\"}}",
       {"Failed to convert string featureContext {\"inner\": {\"dpu_id\": \"x\"}} to json, DPU_ID is not replaced"}},
      {"not JSON", "dpu_id=7", "dpu_id=7",
       {"Failed to convert object string: dpu_id=7 to JSON.Returning empty payload. Error: ",
        "Failed to convert string featureContext dpu_id=7 to json, DPU_ID is not replaced"}},
      {"no mention", "{\"port\": 1}", "{\"port\": 1}", {}},
  };
  uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that a warning from an earlier case can neither satisfy nor
    // spoil this one.
    kova::testing::LogCapture logs;
    // The journal runs on across the cases, so each one looks only at its own three records: the
    // second case starts at index 3.
    size_t before = factory->journal.Count();
    mgr.ReportEvent(Entity(++n), Definition(), true, c.context, false);
    ASSERT_TRUE(factory->journal.WaitForCount(before + 3));
    auto records = factory->journal.Records();
    for (size_t k = before; k < before + 3; ++k) EXPECT_EQ(records[k].featureContext, c.seen);
    for (const auto& w : c.warnings) {
      auto found = logs.FindText(w);
      // Fatal, because the next line dereferences the result.
      ASSERT_TRUE(found) << w;
      EXPECT_EQ(found->level, log_level::kWarning);
    }
    if (c.warnings.empty()) {
      EXPECT_EQ(logs.CountText("DPU_ID is not replaced"), 0u);
    }
  }

  // A context of 1 MiB is reported whole.
  std::string big = "{\"blob\": \"" + std::string(1 << 20, 'x') + "\"}";
  // The four cases above left 12 records, so index before + 2 is 14, the last reporter's record of
  // this event.
  size_t before = factory->journal.Count();
  mgr.ReportEvent(Entity(99), Definition(), false, big, false);
  ASSERT_TRUE(factory->journal.WaitForCount(before + 3));
  EXPECT_EQ(factory->journal.Records()[before + 2].featureContext, big);
}

TEST_F(ReportingMgrTest, ThrowingReportersDoNotStopThePipeline) {
  ReportingMgr mgr(source, factory);
  mgr.Start("src", logger, true);
  // Atomic because the hooks run on the worker while the counters belong to the test's thread.
  std::atomic<int> provider_calls{0};
  factory->provider->before_report = [&](const ReportedEvent&) {
    // The old value is compared, so only the first call throws, which is event 1.
    if (provider_calls++ == 0) throw std::runtime_error("provider down");
  };
  std::atomic<int> syslog_calls{0};
  factory->syslog->before_report = [&](const ReportedEvent&) {
    // Throws on the second call. Syslog still gets event 1 after the provider's failure, so the
    // second call is event 2.
    if (syslog_calls++ == 1) throw 42;  // not a standard exception
  };
  kova::testing::LogCapture logs;
  for (uint8_t i = 1; i <= 3; ++i) mgr.ReportEvent(Entity(i), Definition(), true, "", false);
  // Event 1: provider throws, syslog and snmp go on; event 2: syslog throws; event 3: all.
  ASSERT_TRUE(factory->journal.WaitForCount(7));
  EXPECT_EQ(Reporters(factory->journal.Records()),
            (std::vector<std::string>{"syslog", "snmp", "provider", "snmp", "provider", "syslog", "snmp"}));
  auto first = logs.FindText("Reporter failure for entityId: " + UuidText(Entity(1)) + ": provider down");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->level, log_level::kWarning);
  // An int carries no message, so only the text up to the colon is expected, whereas the
  // runtime_error above adds its own.
  EXPECT_TRUE(logs.FindText("Reporter failure for entityId: " + UuidText(Entity(2)) + ": "));
  EXPECT_FALSE(logs.FindText("No events will be reported"));
}

TEST_F(ReportingMgrTest, DestructionEndsTheWorkerAndDropsTheQueue) {
  // One capture spans both blocks, so the interruption message is counted once after the first
  // manager and twice after the second.
  kova::testing::LogCapture logs;
  {
    // Idle worker: interrupted in its wait, promptly.
    std::unique_ptr<ReportingMgr> mgr(new ReportingMgr(source, factory));
    mgr->Start("src", logger, true);
    // Waits for the worker to run, so that the destructor meets a started thread and the message
    // count below is meaningful.
    ASSERT_TRUE(kova::testing::WaitUntil([&] { return logs.CountText("ReportingWorker started") == 1; }));
    auto start = std::chrono::steady_clock::now();
    mgr.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // Read without waiting: the destructor must not return before the worker has logged its end.
    EXPECT_EQ(logs.CountText("Reporting worker interrupted"), 1u);
  }
  {
    // Busy worker: the events behind the one being reported are dropped.
    auto busy_factory = boost::make_shared<kova::testing::RecordingReporterFactory>();
    std::unique_ptr<ReportingMgr> mgr(new ReportingMgr(source, busy_factory));
    mgr->Start("src", logger, true);
    std::atomic<bool> in_report{false};
    // Holds event 1 inside the provider until the destructor interrupts the worker, which keeps
    // events 2 and 3 queued behind it.
    busy_factory->provider->before_report = [&](const ReportedEvent&) {
      in_report = true;
      // Runs on the worker: hold it until its interruption has been asked for.
      kova::testing::WaitUntil([] { return boost::this_thread::interruption_requested(); });
    };
    mgr->ReportEvent(Entity(1), Definition(), true, "", false);
    // Events 2 and 3 may be sent only once the worker is inside event 1; otherwise the test would
    // not show what happens to a waiting queue.
    ASSERT_TRUE(kova::testing::WaitUntil([&] { return in_report.load(); }));
    mgr->ReportEvent(Entity(2), Definition(), true, "", false);
    mgr->ReportEvent(Entity(3), Definition(), true, "", false);
    mgr.reset();
    auto records = busy_factory->journal.Records();
    // The interruption does not cut event 1 short: after the provider returns, syslog and snmp
    // still get it, and only then does the worker end.
    EXPECT_EQ(Reporters(records), (std::vector<std::string>{"provider", "syslog", "snmp"}));
    for (const auto& r : records) EXPECT_EQ(r.entityId, Entity(1));
    EXPECT_EQ(logs.CountText("Reporting worker interrupted"), 2u);
  }
}

TEST_F(ReportingMgrTest, StartPassesAFactoryFailureOnAndCanRunAgain) {
  // Fails in the snmp step until `fail` is cleared, then records like its base class.
  struct Failing : kova::testing::RecordingReporterFactory {
    boost::shared_ptr<Reporter> MakeSnmpReporter(EventSourceInterface& eventSource) override {
      if (fail) throw std::runtime_error("no trap directory");
      return RecordingReporterFactory::MakeSnmpReporter(eventSource);
    }
    bool fail = true;
  };
  auto failing = boost::make_shared<Failing>();
  ReportingMgr mgr(source, failing);
  kova::testing::LogCapture logs;
  // Start logs the factory's exception and also lets it reach the caller.
  EXPECT_THROW(mgr.Start("src", logger, true), std::runtime_error);
  EXPECT_TRUE(logs.FindText("[Start] Exception: no trap directory"));
  // A later Start makes all three.
  failing->fail = false;
  mgr.Start("src", logger, true);
  mgr.ReportEvent(Entity(2), Definition(), true, "", false);
  ASSERT_TRUE(failing->journal.WaitForCount(3));
  for (const auto& r : failing->journal.Records()) EXPECT_EQ(r.entityId, Entity(2));
}

TEST(StringToJsonTest, ParsesOrGivesTheEmptyTree) {
  // Lowers the library's log level for this test, so that the success message can be captured too.
  kova::testing::ScopedLogLevel debug(library_log_level, log_level::kDebug);
  kova::testing::LogCapture logs;
  auto tree = ReportingMgr::StringToJson("{\"a\": {\"b\": 2}}");
  // The tree stores values as text, so the number 2 is read as "2"; the dot in the path steps into
  // the nested object.
  EXPECT_EQ(tree.get<std::string>("a.b"), "2");
  EXPECT_TRUE(logs.FindText("Successfully converted object string : {\"a\": {\"b\": 2}} to json"));
  // Truncated input gives an empty tree and a logged message, not an exception.
  EXPECT_TRUE(ReportingMgr::StringToJson("{\"a\": ").empty());
  EXPECT_TRUE(logs.FindText("Failed to convert object string: {\"a\":  to JSON.Returning empty payload. Error: "));
}

// Keeps every event it is given, so that later events must not reuse their memory.
class KeepingReporter : public Reporter {
 public:
  bool Report(boost::shared_ptr<ReportedEvent>& event) override {
    // Report runs on the worker while the test counts, reads and erases, so each access to `kept`
    // takes this lock.
    std::lock_guard<std::mutex> lock(mutex);
    // Copying the shared pointer keeps the event alive after the manager has let go of it.
    kept.push_back(event);
    return true;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return kept.size();
  }
  std::mutex mutex;
  std::vector<boost::shared_ptr<ReportedEvent>> kept;
};

class KeepingFactory : public ReporterFactory {
 public:
  // With no syslog reporter and an unmanaged start, the keeper is the only one to receive events,
  // so its count equals the number sent.
  boost::shared_ptr<Reporter> MakeSyslogReporter(EventLogger&) override { return boost::shared_ptr<Reporter>(); }
  boost::shared_ptr<Reporter> MakeSnmpReporter(EventSourceInterface&) override { return keeper; }
  boost::shared_ptr<KeepingReporter> keeper = boost::make_shared<KeepingReporter>();
};

// Events from four threads while a reporter keeps the earlier ones: every kept event still holds
// what it was sent with, each thread's events arrive in its order, and events released by the
// reporter leave later ones intact.
TEST_F(ReportingMgrTest, KeptEventsStayIntactWhileMoreFlowFromFourThreads) {
  auto keeping = boost::make_shared<KeepingFactory>();
  ReportingMgr mgr(source, keeping);
  mgr.Start("src", logger, false);
  auto config = Definition();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  // The text follows from thread and index alone, so the check can rebuild it and compare.
  auto context = [](int thread, int i) {
    return "{\"t\": " + std::to_string(thread) + ", \"i\": " + std::to_string(i) + "}";
  };
  auto send = [&](int round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Thread and round share one byte: thread 3 in round 2 sends Entity(23). Rounds stay
          // apart as long as there are at most 10 threads.
          mgr.ReportEvent(Entity(static_cast<uint8_t>(t + 10 * round)), config, i % 2 == 0, context(t, i), false);
        }
      });
    }
    // Joined before returning, so a whole round has been handed over when `send` ends.
    for (auto& thread : threads) thread.join();
  };
  const size_t total = kThreads * kPerThread;
  // Checks the `total` kept events from `from` on as the events of one round.
  auto check = [&](size_t from, int round) {
    std::lock_guard<std::mutex> lock(keeping->keeper->mutex);
    ASSERT_GE(keeping->keeper->kept.size(), from + total);
    // The threads may interleave freely, but each thread's own events must come as 0, 1, 2 and so
    // on. This holds the index expected next from each.
    std::vector<int> next(kThreads, 0);
    for (size_t k = from; k < from + total; ++k) {
      const ReportedEvent& event = *keeping->keeper->kept[k];
      const int t = event.entityId.data[15] - 10 * round;
      // Catches an event of another round, and guards the index into `next`.
      ASSERT_TRUE(t >= 0 && t < kThreads) << k;
      const int i = next[t]++;
      ASSERT_EQ(event.featureContext, context(t, i)) << k;
      ASSERT_EQ(event.status, i % 2 == 0) << k;
      ASSERT_EQ(event.config, config) << k;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
  };
  send(0);
  ASSERT_TRUE(kova::testing::WaitUntil([&] { return keeping->keeper->Count() == total; }));
  send(1);
  ASSERT_TRUE(kova::testing::WaitUntil([&] { return keeping->keeper->Count() == 2 * total; }));
  // Round 0 is checked only after round 1 has arrived, so reused memory would show as changed
  // contents.
  check(0, 0);
  check(total, 1);
  {
    // The first round released while the third one flows.
    std::lock_guard<std::mutex> lock(keeping->keeper->mutex);
    // Erasing moves round 1 to the front, which is why the last two checks look for it at 0 and
    // for round 2 at `total`.
    keeping->keeper->kept.erase(keeping->keeper->kept.begin(), keeping->keeper->kept.begin() + total);
  }
  send(2);
  ASSERT_TRUE(kova::testing::WaitUntil([&] { return keeping->keeper->Count() == 2 * total; }));
  check(0, 1);
  check(total, 2);
}

}  // namespace
}  // namespace monitoring
}  // namespace kova
