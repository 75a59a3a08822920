#include "common/dispatcher_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "testing/log_capture.h"
#include "testing/wait_until.h"

namespace kova {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::LogCapture;
using testing::WaitUntil;

// Runs its callbacks only when the test says so; counts what was posted. Thread-safe, since the
// monitor posts probes from its own thread.
class QueueDispatcher : public Dispatcher {
 public:
  size_t RunPending() {
    std::vector<boost::function<void()>> batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch.swap(queue_);
    }
    for (auto& callback : batch) callback();
    return batch.size();
  }
  size_t Queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }
  // Runs every callback ever posted once more, as a dispatcher that replays its queue would.
  void ReplayAll() {
    std::vector<boost::function<void()>> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      all = history_;
    }
    for (auto& callback : all) callback();
  }

 protected:
  void PostImpl(const boost::function<void()>& callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(callback);
    history_.push_back(callback);
  }
  void DispatchImpl(const boost::function<void()>& callback) override { PostImpl(callback); }
  void RunImpl() override { RunPending(); }
  void StopImpl(bool) override {}

 private:
  std::mutex mutex_;
  std::vector<boost::function<void()>> queue_;
  std::vector<boost::function<void()>> history_;
};

// A running AsioDispatcher that counts the callbacks posted through it.
class CountingDispatcher : public Dispatcher {
 public:
  CountingDispatcher() { inner.RunAsync(1); }
  ~CountingDispatcher() override { inner.StopAndWait(true); }
  int posts() const { return posts_.load(); }

  AsioDispatcher inner;  // post test work here to keep it out of the count

 protected:
  void PostImpl(const boost::function<void()>& callback) override {
    ++posts_;
    inner.Post(callback);
  }
  void DispatchImpl(const boost::function<void()>& callback) override { PostImpl(callback); }
  void RunImpl() override {}
  void StopImpl(bool) override {}

 private:
  std::atomic<int> posts_{0};
};

struct Report {
  const Dispatcher* dispatcher;
  int64_t seconds;
  unsigned long probes;
  double at;  // seconds since the test's origin
};

// Collects the stall callback's reports.
class Reports {
 public:
  DispatcherMonitor::StallCallback Callback() {
    return [this](const Dispatcher& d, const seconds& s, const unsigned long& probes) {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(
          Report{&d, s.count(), probes, std::chrono::duration<double>(steady_clock::now() - origin_).count()});
    };
  }
  std::vector<Report> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  // Report times count from now on.
  void StartClock() {
    std::lock_guard<std::mutex> lock(mutex_);
    origin_ = steady_clock::now();
  }

 private:
  std::mutex mutex_;
  steady_clock::time_point origin_ = steady_clock::now();
  std::vector<Report> reports_;
};

TEST(DispatcherMonitorTest, ReportsAStallEveryCycleUntilTheDispatcherRecovers) {
  LogCapture capture;
  CountingDispatcher dispatcher;
  Reports reports;
  auto monitor = DispatcherMonitorFactory::Create({dispatcher}, reports.Callback(), DispatcherMonitorOptions(1, 1));
  ASSERT_TRUE(monitor);
  // Queued behind the start marker: the worker starts, then the dispatcher stalls.
  dispatcher.inner.Post([] { std::this_thread::sleep_for(milliseconds(5500)); });
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.posts() >= 2; }));  // marker + first probe
  reports.StartClock();

  // After recovery (5.5 s) a fresh probe goes out every cycle of 2 s and is answered. Samples
  // are taken midway between probes (at 7 s and 9 s), a second away from either, so a loaded
  // machine does not move a probe across a sample.
  std::this_thread::sleep_for(milliseconds(7000));
  const int posts_at_7 = dispatcher.posts();
  std::this_thread::sleep_for(milliseconds(2000));
  const int posts_at_9 = dispatcher.posts();
  monitor.reset();

  const auto got = reports.Get();
  ASSERT_EQ(got.size(), 3u);
  const int64_t expected[] = {1, 3, 5};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].dispatcher, &dispatcher);
    EXPECT_EQ(got[i].seconds, expected[i]) << "report " << i;
    EXPECT_EQ(got[i].probes, 1u) << "report " << i;
    EXPECT_NEAR(got[i].at, static_cast<double>(expected[i]), 0.5) << "report " << i;
  }
  EXPECT_EQ(posts_at_7, 1 + 2);  // marker, the stalled probe, the one at ~6 s
  EXPECT_EQ(posts_at_9 - posts_at_7, 1);
}

TEST(DispatcherMonitorTest, ADispatcherThatNeverRunsKeepsTheWorkerFromStarting) {
  LogCapture capture;
  CountingDispatcher running;
  QueueDispatcher idle;
  Reports reports;
  auto monitor = DispatcherMonitorFactory::Create({running, idle}, reports.Callback(), DispatcherMonitorOptions(1, 1));
  ASSERT_TRUE(monitor);
  std::this_thread::sleep_for(milliseconds(1300));
  EXPECT_TRUE(reports.Get().empty());
  EXPECT_EQ(running.posts(), 1);  // the start marker only
  EXPECT_EQ(idle.Queued(), 1u);
  EXPECT_FALSE(capture.FindText("DispatcherMonitor::workerThread"));
  monitor.reset();
}

TEST(DispatcherMonitorTest, EmptyListGivesAMonitorWithoutWorker) {
  LogCapture capture;
  Reports reports;
  auto monitor = DispatcherMonitorFactory::Create({}, reports.Callback(), DispatcherMonitorOptions(1, 1));
  ASSERT_TRUE(monitor);
  EXPECT_TRUE(capture.FindText("DispatcherMonitor::run "));
  monitor->stop();
  EXPECT_FALSE(capture.FindText("DispatcherMonitor::workerThread"));
  EXPECT_FALSE(capture.FindText("DispatcherMonitor stopped..."));  // nothing was running to join
}

TEST(DispatcherMonitorTest, StopDuringAWaitReturnsPromptlyAndCanBeRepeated) {
  LogCapture capture;
  CountingDispatcher dispatcher;
  Reports reports;
  auto monitor = DispatcherMonitorFactory::Create({dispatcher}, reports.Callback(), DispatcherMonitorOptions(30, 30));
  ASSERT_TRUE(monitor);
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.posts() >= 2; }));
  const auto before = steady_clock::now();
  monitor->stop();
  // Far below the 30 s wait it interrupts; loose enough for a loaded machine's thread join.
  EXPECT_LT(steady_clock::now() - before, milliseconds(3000));
  EXPECT_EQ(capture.CountText("DispatcherMonitor stopped..."), 1u);
  EXPECT_TRUE(capture.FindText("DispatcherMonitor: Exiting workerThread"));
  monitor->stop();
  EXPECT_EQ(capture.CountText("DispatcherMonitor terminate"), 2u);
  EXPECT_EQ(capture.CountText("DispatcherMonitor stopped..."), 1u);
  monitor.reset();
  EXPECT_TRUE(reports.Get().empty());
}

struct LeftoverCase {
  const char* name;
  bool start_worker;  // run the start marker first, so a probe is what is left queued
  const char* warning;
};

class DispatcherMonitorLeftoverTest : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(DispatcherMonitorLeftoverTest, CallbacksQueuedAfterDestructionOnlyWarn) {
  const LeftoverCase& c = GetParam();
  LogCapture capture;
  QueueDispatcher dispatcher;
  Reports reports;
  auto monitor = DispatcherMonitorFactory::Create({dispatcher}, reports.Callback(), DispatcherMonitorOptions(30, 30));
  ASSERT_TRUE(monitor);
  if (c.start_worker) {
    ASSERT_EQ(dispatcher.RunPending(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return dispatcher.Queued() == 1; }));  // the first probe
  }
  monitor.reset();
  capture.Clear();
  ASSERT_EQ(dispatcher.RunPending(), 1u);
  const auto messages = capture.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, c.warning);
  EXPECT_EQ(messages[0].level, log_level::kWarning);
  EXPECT_EQ(messages[0].component, "kova-core");
  EXPECT_TRUE(reports.Get().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DispatcherMonitorLeftoverTest,
    ::testing::Values(LeftoverCase{"StartMarker", false, "DispatcherMonitor::run object already destroyed"},
                      LeftoverCase{"Probe", true, "DispatcherMonitor::workerThread object already destroyed"}),
    [](const ::testing::TestParamInfo<LeftoverCase>& info) { return info.param.name; });

TEST(DispatcherMonitorTest, EmptyStallCallbackIsRefusedBeforeAnythingIsPosted) {
  LogCapture capture;
  QueueDispatcher dispatcher;
  auto monitor = DispatcherMonitorFactory::Create({dispatcher}, DispatcherMonitor::StallCallback(),
                                                  DispatcherMonitorOptions(1, 1));
  EXPECT_FALSE(monitor);
  auto line = capture.FindText("DispatcherMonitorBuilder Failed to create");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "DispatcherMonitorBuilder Failed to create DispatcherMonitor (empty stall callback)");
  EXPECT_EQ(line->level, log_level::kWarning);
  EXPECT_EQ(dispatcher.Queued(), 0u);
}

TEST(DispatcherMonitorTest, AStartMarkerRunAgainStartsNoSecondWorker) {
  // A dispatcher that replays its queue (as ManualDispatcher does) runs the marker again while
  // the worker runs; starting a second worker over the first would end the process.
  LogCapture capture;
  QueueDispatcher dispatcher;
  Reports reports;
  auto monitor = DispatcherMonitorFactory::Create({dispatcher}, reports.Callback(), DispatcherMonitorOptions(30, 30));
  ASSERT_TRUE(monitor);
  ASSERT_EQ(dispatcher.RunPending(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.Queued() == 1; }));  // the worker's first probe
  dispatcher.ReplayAll();
  monitor.reset();
  EXPECT_EQ(capture.CountText("DispatcherMonitor::workerThread "), 1u);
  EXPECT_EQ(capture.CountText("DispatcherMonitor: Exiting workerThread"), 1u);
}

TEST(DispatcherMonitorOptionsTest, DefaultsAreThirtySeconds) {
  DispatcherMonitorOptions defaults;
  EXPECT_EQ(defaults.probe_wait_seconds, 30u);
  EXPECT_EQ(defaults.cycle_interval_seconds, 30u);
  DispatcherMonitorOptions given(1, 2);
  EXPECT_EQ(given.probe_wait_seconds, 1u);
  EXPECT_EQ(given.cycle_interval_seconds, 2u);
}

}  // namespace
}  // namespace kova
