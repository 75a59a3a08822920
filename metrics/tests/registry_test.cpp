/*
 * Drives a MetricRegistry through its life: key lookup, init, the cycles of collecting and
 * publishing, Shutdown and destruction of the last handle. In most tests a manual timer replaces
 * real time, and a recording publisher writes the events of a pass into a shared log that the
 * tests read afterwards. The fixture's Init hands that publisher over; after that a cycle comes
 * from advancing the timer or calling Report, or in two halves from Collect and Publish.
 * NestingChecker parses a pass against the grammar of the walk, while Reported picks out one key's
 * data.
 */
#include "metrics/metric_registry.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "common/timer.h"
#include "metrics/counters.h"
#include "metrics/log.h"
#include "metrics/metric.h"
#include "metrics/metric_string.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/log_capture.h"
#include "testing/metrics/key_data.h"
#include "testing/metrics/recording_publisher.h"

namespace kova {
namespace metrics {
namespace {

using std::chrono::seconds;
using ::kova::testing::LogCapture;
using ::kova::testing::RecordingLog;
using ::kova::testing::RecordingPublisher;
using ::kova::testing::ReportEvent;
using ::kova::testing::ScopedLogLevel;
using Unit = Metric<UnitCounterT<uint64_t>>;
using KeyPtr = boost::intrusive_ptr<MetricKey>;

// Checks that the events of one pass nest as the walk promises:
//   level(d) := set(d) set(d)* (subkey(d) level(d+1))* done(d)
// and that the extra sets of a level (its instances) carry the level's path and tags.
class NestingChecker {
 public:
  explicit NestingChecker(std::vector<ReportEvent> events) : events_(std::move(events)) {}

  ::testing::AssertionResult Check() {
    size_t i = 0;
    std::string error;
    if (!Level(i, 0, &error)) return ::testing::AssertionFailure() << error;
    // Level stops at the done of the root level, so events left over would mean a second root or a
    // stray call.
    if (i != events_.size()) return ::testing::AssertionFailure() << "events after the last done at " << i;
    return ::testing::AssertionSuccess();
  }

 private:
  // Recursive descent over the events: i is a cursor shared by all levels and moves past what a
  // level has consumed. For set, subkey, set, done, done at depths 0, 0, 1, 1, 0 it goes from 0 to
  // 5, with the nested call taking events 2 and 3.
  bool Level(size_t& i, int depth, std::string* error) {
    if (!Is(i, ReportEvent::kSet, depth)) return Fail(i, "the level's key", depth, error);
    const std::string path = events_[i].path;
    ++i;
    while (Is(i, ReportEvent::kSet, depth)) {
      if (events_[i].path != path || events_[i].data.tags.empty()) return Fail(i, "an instance of " + path, depth, error);
      ++i;
    }
    // The subkey event carries the parent's depth, and the level it opens is one deeper.
    while (Is(i, ReportEvent::kSubkey, depth)) {
      ++i;
      if (!Level(i, depth + 1, error)) return false;
    }
    if (!Is(i, ReportEvent::kDone, depth)) return Fail(i, "done", depth, error);
    ++i;
    return true;
  }
  // The bounds check comes first, so a pass cut short ends in a failed match and not in a read
  // past the vector.
  bool Is(size_t i, ReportEvent::Kind kind, int depth) const {
    return i < events_.size() && events_[i].kind == kind && events_[i].depth == depth;
  }
  bool Fail(size_t i, const std::string& wanted, int depth, std::string* error) const {
    *error = "event " + std::to_string(i) + ": wanted " + wanted + " at depth " + std::to_string(depth);
    return false;
  }

  std::vector<ReportEvent> events_;
};

// The kSet event of a pass for `path` (and `tags`); fails the test when it is missing.
ReportEvent Reported(const RecordingLog& log, const std::string& path, int pass = 0, const std::string& tags = "") {
  // Pass 0, the default, stands for the latest pass: after a second Report the tests read the new
  // values through it.
  for (const ReportEvent& event : log.Pass(pass)) {
    if (event.kind == ReportEvent::kSet && event.path == path && event.data.tags == tags) return event;
  }
  ADD_FAILURE() << "not reported: " << path << "[" << tags << "]";
  return ReportEvent();
}

// A missing count becomes the largest uint64_t, so it cannot be mistaken for an expected 0.
uint64_t SampleCount(const ReportEvent& event) { return event.data.sample_num.value_or(~0ULL); }

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() { options_.root_namespace = "/kova"; }

  // init with a recording publisher (and `monitors`).
  void Init(const std::vector<std::string>& monitors = {}) {
    boost::ptr_vector<Publisher> publishers;
    publishers.push_back(new RecordingPublisher(log_));
    ASSERT_TRUE(registry_->init(timers_, options_, publishers, monitors));
    // init moves the publishers out of the caller's list, so the vector no longer owns any.
    EXPECT_TRUE(publishers.empty());
  }

  // Members are destroyed in reverse order, so registry_ goes first, while the timers, the log
  // capture and the recording log it may still use exist.
  testing::ManualTimerFactory timers_;
  LogCapture capture_;
  MetricRegistryOptions options_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  std::unique_ptr<MetricRegistry> registry_{new MetricRegistry()};
};

// --- keys and the schedule -----------------------------------------------------------------

TEST_F(RegistryTest, AbsoluteAndRelativeKeys) {
  // A leading slash starts at the root, which exists from construction. A relative key needs the
  // main key, which is null until init sets it, hence the logic_error below.
  KeyPtr absolute = registry_->key("/a/b");
  EXPECT_EQ(registry_->root_key()->key("a/b"), absolute);  // before init too
  EXPECT_EQ(registry_->main_key(), nullptr);
  try {
    registry_->key("a/b");
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "MetricRegistry: relative key 'a/b' before init");
  }
  EXPECT_THROW(registry_->key(""), std::logic_error);
  std::vector<KeyPtr> children;
  registry_->root_key()->children(&children);
  ASSERT_EQ(children.size(), 1u);  // only "a": the refused lookups changed nothing
  EXPECT_EQ(children[0]->name(), "a");

  Init();
  // After init the same relative text resolves below the main key: 'a/b' now means '/kova/a/b',
  // while '/a/b' still yields the key made before init.
  EXPECT_EQ(registry_->key("a/b"), registry_->root_key()->key("/kova/a/b"));
  EXPECT_EQ(registry_->key("/a/b"), absolute);
  EXPECT_EQ(registry_->key(""), registry_->main_key());
  EXPECT_EQ(registry_->main_key(), registry_->root_key()->key("kova"));
  EXPECT_TRUE(capture_.FindText("Metrics: root namespace: '/kova'"));
}

// The interval is brought into the 32-bit signed range before scheduling, and 0 is replaced by 60:
// 1000000000000 becomes 2147483647. A negative period is refused by the timer factory, yet init
// still returns true and the options show the adjusted value.
TEST_F(RegistryTest, InitSchedulesTheCycle) {
  struct Case {
    int64_t interval;
    bool aligned;
    int64_t expected_interval;  // in force and scheduled
    bool accepted;
    const char* log;
  } cases[] = {
      {60, true, 60, true, "Metrics: scheduling periodic collection every 60 seconds, aligned=true"},
      {5, false, 5, true, "Metrics: scheduling periodic collection every 5 seconds, aligned=false"},
      {0, true, 60, true, "Metrics: setting reporting interval to the default value"},
      {1000000000000, false, 2147483647, true, "every 2147483647 seconds, aligned=false"},
      {-1000000000000, false, -2147483648LL, false, "every -2147483648 seconds"},
      {-5, false, -5, false, "every -5 seconds, aligned=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    testing::ManualTimerFactory timers;
    MetricRegistry registry;
    options_.report_interval_sec = c.interval;
    options_.use_aligned_timers = c.aligned;
    boost::ptr_vector<Publisher> publishers;
    capture_.Clear();
    ASSERT_TRUE(registry.init(timers, options_, publishers, {}));
    auto schedules = timers.Schedules();
    ASSERT_EQ(schedules.size(), 1u);
    EXPECT_EQ(schedules[0].kind, testing::ManualTimerFactory::Kind::kRepeated);
    EXPECT_EQ(schedules[0].delay, std::chrono::nanoseconds(seconds(c.expected_interval)));
    EXPECT_EQ(schedules[0].aligned, c.aligned);
    EXPECT_EQ(schedules[0].accepted, c.accepted);
    EXPECT_EQ(registry.options().report_interval_sec, c.expected_interval);
    EXPECT_TRUE(capture_.FindText(c.log));
    EXPECT_TRUE(capture_.FindText("Metrics: reporting is disabled - no publishers set"));
    if (c.interval == 0) {
      EXPECT_EQ(capture_.FindText(c.log)->level, kova::log_level::kWarning);
    }
    registry.Report();  // a refused timer still leaves Report working
    registry.Shutdown();
  }
}

// With the default interval of 60 seconds, 59 fire nothing and the next second fires the first
// cycle; a jump of 120 fires two more, one for each period it crosses.
TEST_F(RegistryTest, TimerDrivesTheCycles) {
  Init();
  EXPECT_EQ(timers_.ArmedCount(), 1u);
  timers_.Advance(seconds(59));
  EXPECT_EQ(log_->passes(), 0);
  timers_.Advance(seconds(1));
  EXPECT_EQ(log_->passes(), 1);
  timers_.Advance(seconds(120));
  EXPECT_EQ(log_->passes(), 3);
}

TEST_F(RegistryTest, RefusedPeriodOfTheRealFactoryLeavesManualReports) {
  boost::asio::io_context io;
  AsioTimerFactory timers(io);
  options_.report_interval_sec = -5;
  boost::ptr_vector<Publisher> publishers;
  publishers.push_back(new RecordingPublisher(log_));
  ASSERT_TRUE(registry_->init(timers, options_, publishers, {}));
  auto refused = capture_.FindTag("errorCode:CMN700");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->level, kova::log_level::kError);
  registry_->Report();
  EXPECT_EQ(log_->passes(), 1);
  registry_->Shutdown();
  registry_.reset();
  EXPECT_EQ(log_->destroyed(), 1);
  // Runs any handler still queued in the io_context now that the registry and its publisher are
  // gone.
  io.poll();
}

// --- publication ---------------------------------------------------------------------------

TEST_F(RegistryTest, FreshRegistryPublishesItsOwnNineKeys) {
  Init();
  ScopedLogLevel level(library_log_level, kova::log_level::kDebug);
  registry_->Report();
  std::vector<std::string> paths = log_->ReportedPaths();
  ASSERT_EQ(paths.size(), 9u);
  EXPECT_EQ(paths[0], "");
  EXPECT_EQ(paths[1], "/kova");
  EXPECT_EQ(paths[2], "/kova/metrics");
  // The order of siblings is left open: from here on the paths are compared as a set, and the loop
  // below checks only that parents come first.
  const std::set<std::string> subtree(paths.begin() + 3, paths.end());
  EXPECT_EQ(subtree, (std::set<std::string>{"/kova/metrics/collect", "/kova/metrics/collect/keys",
                                            "/kova/metrics/collect/time", "/kova/metrics/report",
                                            "/kova/metrics/report/keys", "/kova/metrics/report/time"}));
  // For '/kova/metrics/collect/keys' the parent '/kova/metrics/collect' has to occur between index
  // 3 and i. Paths directly under '/kova/metrics' are skipped, as their parent was pinned at index
  // 2.
  for (size_t i = 3; i < paths.size(); ++i) {  // each parent before its children
    std::string parent = paths[i].substr(0, paths[i].rfind('/'));
    if (parent != "/kova/metrics") {
      EXPECT_NE(std::find(paths.begin() + 3, paths.begin() + i, parent), paths.begin() + i) << paths[i];
    }
  }
  EXPECT_TRUE(NestingChecker(log_->Pass()).Check());
  EXPECT_TRUE(capture_.FindText("Metrics: collected 11 values in "));
  EXPECT_TRUE(capture_.FindText("Metrics: published 9 values in "));
}

TEST_F(RegistryTest, InstancesFollowTheirParentAndHideTheirChildren) {
  Init();
  KeyPtr parent = registry_->key("t");
  KeyPtr instance = parent->instance("x=1");
  Unit on_instance(instance);
  // An instance can have children of its own, but the walk does not descend into them; the loop at
  // the end checks that 'deep' shows up nowhere.
  Unit below_instance(instance->key("deep"));
  Unit first(parent->key("c1"));
  Unit second(parent->key("c2"));
  on_instance->update(4);
  registry_->Report();

  std::vector<ReportEvent> pass = log_->Pass();
  EXPECT_TRUE(NestingChecker(pass).Check());
  size_t at = 0;
  while (at < pass.size() && !(pass[at].kind == ReportEvent::kSubkey && pass[at].name == "t")) ++at;
  ASSERT_LT(at + 2, pass.size());
  const int depth = pass[at].depth + 1;
  // The parent (a key without a value is reported too), then its instance under its path.
  EXPECT_EQ(pass[at + 1].kind, ReportEvent::kSet);
  EXPECT_EQ(pass[at + 1].path, "/kova/t");
  EXPECT_EQ(pass[at + 1].name, "t");
  EXPECT_EQ(pass[at + 1].data.type, 0u);
  EXPECT_EQ(pass[at + 2].kind, ReportEvent::kSet);
  EXPECT_EQ(pass[at + 2].depth, depth);
  EXPECT_EQ(pass[at + 2].path, "/kova/t");
  EXPECT_EQ(pass[at + 2].name, "instance");
  EXPECT_EQ(pass[at + 2].data.tags, "x=1");
  EXPECT_EQ(pass[at + 2].data.value_last.value_or(~0ULL), 4u);
  // Then the plain children, each as subkey, its key, done.
  std::set<std::string> children;
  // A child without children takes three events: subkey, set, done. With c1 and c2 the loop runs
  // from at + 3 to at + 9, where the done of 't' itself is expected.
  size_t i = at + 3;
  while (pass[i].kind == ReportEvent::kSubkey && pass[i].depth == depth) {
    children.insert(pass[i].name);
    EXPECT_EQ(pass[i + 1].path, "/kova/t/" + pass[i].name);
    EXPECT_EQ(pass[i + 2].kind, ReportEvent::kDone);
    i += 3;
  }
  EXPECT_EQ(children, (std::set<std::string>{"c1", "c2"}));
  EXPECT_EQ(pass[i].kind, ReportEvent::kDone);
  EXPECT_EQ(pass[i].depth, depth);
  for (const ReportEvent& event : pass) {
    EXPECT_EQ(event.path.find("deep"), std::string::npos);
    EXPECT_NE(event.name, "deep");
  }
  EXPECT_EQ(pass.back().kind, ReportEvent::kDone);
  EXPECT_EQ(pass.back().depth, 0);
}

TEST_F(RegistryTest, TheClosedWindowIsPublished) {
  Init();
  Unit metric(registry_->key("w"));
  metric->update(1);
  // Collect closes the window holding the 1, so 2 and 3 fall into the next one. Publish reads the
  // closed window, which is why the first event shows value 1 with one sample and the second,
  // after a full Report, value 3 with two.
  registry_->Collect();
  metric->update(2);
  metric->update(3);
  registry_->Publish();
  ReportEvent first = Reported(*log_, "/kova/w");
  EXPECT_EQ(first.data.value_last.value_or(~0ULL), 1u);
  EXPECT_EQ(SampleCount(first), 1u);
  registry_->Report();
  ReportEvent second = Reported(*log_, "/kova/w");
  EXPECT_EQ(second.data.value_last.value_or(~0ULL), 3u);
  EXPECT_EQ(SampleCount(second), 2u);
}

TEST_F(RegistryTest, SelfMetrics) {
  Init();
  Unit user(registry_->key("user"));
  registry_->Report();
  // Collection: this cycle's walk over the ten keys.
  EXPECT_EQ(Reported(*log_, "/kova/metrics/collect/keys").data.value_last.value_or(~0ULL), 10u);
  EXPECT_EQ(SampleCount(Reported(*log_, "/kova/metrics/collect/keys")), 1u);
  EXPECT_EQ(SampleCount(Reported(*log_, "/kova/metrics/collect/time")), 1u);
  // Publication: the previous one, none yet.
  EXPECT_EQ(SampleCount(Reported(*log_, "/kova/metrics/report/keys")), 0u);
  EXPECT_EQ(SampleCount(Reported(*log_, "/kova/metrics/report/time")), 0u);

  Unit more(registry_->key("more"));
  registry_->Report();
  EXPECT_EQ(Reported(*log_, "/kova/metrics/collect/keys").data.value_last.value_or(~0ULL), 11u);
  EXPECT_EQ(SampleCount(Reported(*log_, "/kova/metrics/collect/keys")), 1u);
  // Collection counts are recorded before the same cycle publishes them, but a publication's count
  // is known only after it has ended. So the second cycle shows 11 keys collected and the 10 of
  // the first publication.
  EXPECT_EQ(Reported(*log_, "/kova/metrics/report/keys").data.value_last.value_or(~0ULL), 10u);
  EXPECT_EQ(SampleCount(Reported(*log_, "/kova/metrics/report/keys")), 1u);
  EXPECT_EQ(SampleCount(Reported(*log_, "/kova/metrics/report/time")), 1u);
  EXPECT_EQ(Reported(*log_, "/kova/metrics/report/time").data.units, "\xC2\xB5s");
}

TEST_F(RegistryTest, SelfMetricsLieUnderKovaWhateverTheRootNamespace) {
  options_.root_namespace = "/elsewhere/deep";
  Init({"system-info"});
  registry_->Report();
  EXPECT_EQ(Reported(*log_, "/kova/metrics/collect/keys").data.type, UnitCounterT<uint64_t>::kTypeCode);
  // The load average can be 0 on an idle machine, so the uptime is added; Reported also fails the
  // test if either key is missing.
  EXPECT_GT(Reported(*log_, "/kova/system/info/load/1m-avg").data.value_last.value_or(0) +
                Reported(*log_, "/kova/system/info/uptime").data.value_last.value_or(0),
            0u);
  EXPECT_EQ(registry_->main_key(), registry_->key("/elsewhere/deep"));
}

TEST_F(RegistryTest, ReleasedKeysArePublishedOnceMoreThenSwept) {
  Init();
  // Holding the old value keeps its address from being reused, so the pointer comparison at the
  // end really tells a new value from the old one.
  boost::intrusive_ptr<MetricValue> old_value;
  {
    Unit metric(registry_->key("gone"));
    metric->update(5);
    old_value = metric.value();
  }
  // The handle is gone, but its last update has not been published yet: this cycle still reports
  // it, and the next one no longer has the key.
  registry_->Report();
  ReportEvent last = Reported(*log_, "/kova/gone");
  EXPECT_EQ(last.data.value_last.value_or(~0ULL), 5u);
  EXPECT_EQ(SampleCount(last), 1u);
  registry_->Report();
  std::vector<std::string> paths = log_->ReportedPaths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/kova/gone"), 0);

  Unit fresh(registry_->key("gone"));
  EXPECT_NE(fresh.value(), old_value);
  EXPECT_EQ(testing::ClosedData(*fresh.key()).value_last.value_or(~0ULL), 0u);
}

TEST_F(RegistryTest, KeptKeysKeepTheirValueAcrossCycles) {
  Init();
  Unit metric(registry_->key("kept"));
  metric->update(5);
  registry_->Report();
  registry_->Report();
  ReportEvent event = Reported(*log_, "/kova/kept");
  EXPECT_EQ(event.data.value_last.value_or(~0ULL), 5u);  // the last value carries over
  EXPECT_EQ(SampleCount(event), 0u);
}

// --- lifecycle -----------------------------------------------------------------------------

TEST_F(RegistryTest, ReportOutsideTheRunningStateOnlyLogs) {
  ScopedLogLevel level(library_log_level, kova::log_level::kTrace);
  capture_.Clear();
  registry_->Report();
  auto messages = capture_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "MetricRegistry::Report");
  EXPECT_EQ(messages[0].level, kova::log_level::kDebug);

  Init();
  registry_->Shutdown();
  capture_.Clear();
  registry_->Report();
  registry_->Shutdown();  // a second one does nothing either
  ASSERT_EQ(capture_.Count(), 1u);
  EXPECT_EQ(capture_.Messages()[0].text, "MetricRegistry::Report");
  EXPECT_EQ(log_->passes(), 0);
}

TEST_F(RegistryTest, ShutdownPublishesALastCycleOnlyWhenAsked) {
  for (bool last_cycle : {false, true}) {
    SCOPED_TRACE(last_cycle);
    testing::ManualTimerFactory timers;
    auto log = std::make_shared<RecordingLog>();
    MetricRegistry registry;
    options_.report_at_shutdown = last_cycle;
    boost::ptr_vector<Publisher> publishers;
    publishers.push_back(new RecordingPublisher(log));
    registry.init(timers, options_, publishers, {});
    registry.Report();
    registry.Shutdown();
    EXPECT_EQ(log->passes(), last_cycle ? 2 : 1);
    EXPECT_EQ(log->destroyed(), 1);  // after its last pass
    EXPECT_EQ(timers.ArmedCount(), 0u);
    registry.Shutdown();
    // 600 seconds are ten periods of the default interval, but no timer is armed after Shutdown,
    // so the pass count stays.
    timers.Advance(seconds(600));
    EXPECT_EQ(log->passes(), last_cycle ? 2 : 1);
  }
}

TEST_F(RegistryTest, LastHandleShutsTheRegistryDown) {
  ScopedLogLevel level(library_log_level, kova::log_level::kTrace);
  options_.report_at_shutdown = true;
  Init();
  {
    // Copies and assigned handles share one registry, so resetting registry_ shuts nothing down.
    // When copy and assigned leave the block, the last of them runs the final cycle and then
    // deletes the publisher.
    MetricRegistry copy = *registry_;
    MetricRegistry assigned;
    assigned = copy;
    registry_.reset();
    EXPECT_EQ(log_->destroyed(), 0);
    assigned.Report();
    EXPECT_EQ(log_->passes(), 1);
  }
  EXPECT_EQ(log_->passes(), 2);
  EXPECT_EQ(log_->destroyed(), 1);
  EXPECT_EQ(timers_.ArmedCount(), 0u);
  EXPECT_TRUE(capture_.FindText("MetricRegistry: is destroyed"));
}

// Keeps every callback it is given, so one can be called after the registry is gone.
class KeepingTimerFactory : public TimerFactory {
 public:
  boost::function<void()> callback;

 private:
  class KeptTimer : public Timer {
   public:
    explicit KeptTimer(const boost::function<void()>& cb) : Timer(cb, TimerOptions::Default) {}

   private:
    // Cancelling does nothing here, so the test can fire the callback at a moment when a real
    // timer could already have it in flight.
    void CancelImpl() override {}
  };
  boost::shared_ptr<Timer> ScheduleImpl(std::chrono::nanoseconds, const boost::function<void()>& cb) override {
    callback = cb;
    return boost::make_shared<KeptTimer>(cb);
  }
  boost::shared_ptr<Timer> ScheduleRepeatedImpl(std::chrono::nanoseconds, const boost::function<void()>& cb,
                                                const TimerOptions&) override {
    callback = cb;
    return boost::make_shared<KeptTimer>(cb);
  }
};

TEST_F(RegistryTest, CallbackAfterDestructionIsIgnored) {
  KeepingTimerFactory timers;
  ScopedLogLevel level(library_log_level, kova::log_level::kDebug);
  boost::ptr_vector<Publisher> publishers;
  publishers.push_back(new RecordingPublisher(log_));
  registry_->init(timers, options_, publishers, {});
  timers.callback();
  EXPECT_EQ(log_->passes(), 1);
  registry_.reset();
  capture_.Clear();
  // The callback outlives the registry, so it has to notice that its target is gone and leave with
  // a log record instead of running a cycle.
  timers.callback();
  ASSERT_EQ(capture_.Count(), 1u);
  EXPECT_EQ(capture_.Messages()[0].text, "MetricRegistry: ignoring report callback - is already released");
  EXPECT_EQ(log_->passes(), 1);
}

TEST_F(RegistryTest, SecondInitHandsBackPublishersAndAddsMonitors) {
  ScopedLogLevel level(library_log_level, kova::log_level::kDebug);
  Init({"file-system:/kova-no-such-dir"});
  auto second_log = std::make_shared<RecordingLog>();
  boost::ptr_vector<Publisher> publishers;
  publishers.push_back(new RecordingPublisher(second_log, "second"));
  options_.report_interval_sec = 30;
  // A second init swaps publishers: the new one goes in and the old one comes back in the same
  // vector, owned by the caller again. Monitors are added instead, so the same directory is now
  // probed twice in a cycle.
  ASSERT_TRUE(registry_->init(timers_, options_, publishers, {"file-system:/kova-no-such-dir"}));
  ASSERT_EQ(publishers.size(), 1u);
  EXPECT_EQ(publishers[0].name(), "recording");
  EXPECT_EQ(registry_->options().report_interval_sec, 30);
  EXPECT_EQ(timers_.ArmedCount(), 1u);  // the first timer is gone

  capture_.Clear();
  registry_->Report();
  EXPECT_EQ(capture_.CountText("FileSystemMonitor: failed to get space info for '/kova-no-such-dir'"), 2u);
  EXPECT_EQ(second_log->passes(), 1);
  EXPECT_EQ(log_->passes(), 0);
  publishers.clear();
  EXPECT_EQ(log_->destroyed(), 1);
}

TEST_F(RegistryTest, InitAfterShutdownRunsAgain) {
  Init();
  registry_->Shutdown();
  Init();
  registry_->Report();
  EXPECT_EQ(log_->passes(), 1);
  EXPECT_EQ(log_->destroyed(), 1);  // the first publisher, deleted by Shutdown
}

TEST_F(RegistryTest, ThrowingReporterLeavesReportAndTheNextOneWorks) {
  Init();
  // The exception leaves Report in the middle of a pass, which the log still counts; the second
  // Report is therefore pass 2, and its events have to nest completely.
  log_->ThrowAtKey(3);
  EXPECT_THROW(registry_->Report(), std::runtime_error);
  registry_->Report();  // the mutex was released
  EXPECT_EQ(log_->passes(), 2);
  EXPECT_TRUE(NestingChecker(log_->Pass(2)).Check());
}

TEST_F(RegistryTest, ThrowingLastCycleStillReleasesThePublishers) {
  options_.report_at_shutdown = true;
  Init();
  log_->ThrowAtKey(1);
  // The exception of the last cycle reaches the caller, but the publishers are deleted and the
  // registry has stopped all the same, so the Report below adds no pass.
  EXPECT_THROW(registry_->Shutdown(), std::runtime_error);
  EXPECT_EQ(log_->destroyed(), 1);
  registry_->Report();
  EXPECT_EQ(log_->passes(), 1);
}

TEST_F(RegistryTest, MonitorEntries) {
  // Paths in one entry are separated by colons: '/' reports under '/kova/system/fs' itself and
  // '/var/log' under '/kova/system/fs/var/log'. A file-system entry without a path counts as
  // unsupported, like an unknown name.
  Init({"system-info", "file-system:/:/var/log", "disk", "file-system"});
  EXPECT_EQ(capture_.CountText("Metrics: unsupported monitors 'disk' in configuration"), 1u);
  EXPECT_EQ(capture_.CountText("Metrics: unsupported monitors 'file-system' in configuration"), 1u);
  EXPECT_EQ(capture_.FindText("unsupported monitors")->level, kova::log_level::kWarning);
  registry_->Report();
  for (const char* path : {"/kova/system/info/memory/total", "/kova/system/fs/capacity",
                           "/kova/system/fs/var/log/capacity"}) {
    EXPECT_GT(Reported(*log_, path).data.value_last.value_or(0), 0u) << path;
  }
}

TEST_F(RegistryTest, SelfMetricKeyOfAnotherTypeFailsInit) {
  // The registry's own counter needs this key, and a string value put there first makes the types
  // clash during init.
  registry_->key("/kova/metrics/collect/keys")->reset_value(new MetricString("taken"));
  boost::ptr_vector<Publisher> publishers;
  publishers.push_back(new RecordingPublisher(log_));
  EXPECT_THROW(registry_->init(timers_, options_, publishers, {}), std::runtime_error);
  auto error = capture_.FindTag("errorCode:MXLIB200");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->level, kova::log_level::kError);
  // The publishers were taken over before init threw, so the caller no longer owns them; they go
  // when the registry is destroyed.
  EXPECT_TRUE(publishers.empty());
  registry_->Report();  // not running
  EXPECT_EQ(log_->passes(), 0);
  registry_.reset();
  EXPECT_EQ(log_->destroyed(), 1);
}

TEST_F(RegistryTest, DirectCollectAndPublishBeforeInit) {
  KeyPtr key = registry_->key("/a");
  registry_->Collect();
  // With no publisher there is nobody to report to; after add, the same call reaches the new one.
  // Neither needs init, and only the root and '/a' appear, because the keys under '/kova' come
  // with init.
  registry_->Publish();
  registry_->add(new RecordingPublisher(log_));
  registry_->Publish();
  EXPECT_EQ(log_->ReportedPaths(), (std::vector<std::string>{"", "/a"}));
}

}  // namespace
}  // namespace metrics
}  // namespace kova
