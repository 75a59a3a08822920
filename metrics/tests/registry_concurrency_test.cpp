// Counting threads against the registry's cycles: keys made, counted and dropped while cycles
// run back to back on the timer's thread and a further thread calls Report. Run under
// ThreadSanitizer too.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "metrics/serializer.h"
#include "testing/common/manual_timer_factory.h"

namespace kova {
namespace metrics {
namespace {

using Unit = Metric<UnitCounterT<uint64_t>>;

constexpr int kThreads = 4;
constexpr int kUpdates = 200000;

// Sums the samples published per path and notices passes that overlap.
class SummingPublisher : public Publisher {
 public:
  SummingPublisher() : Publisher("summing"), top_(this, true), below_(this, false) {}

  std::map<std::string, uint64_t> sums;  // read after the cycles stopped
  std::atomic<int> passes{0};
  std::atomic<bool> overlapped{false};

 private:
  class SumReporter : public Reporter {
   public:
    SumReporter(SummingPublisher* publisher, bool top) : publisher_(publisher), top_(top) {}

   private:
    // One reporter serves all levels below the top, however deep, because the full path comes with
    // each set call and the reporter keeps no state of its own.
    Reporter* subkey_impl(const std::string&) override { return &publisher_->below_; }
    void set_impl(const std::string& path, const MetricKey&, const MetricData& data) override {
      // The map has no lock of its own: it relies on passes not overlapping, which the test checks
      // through overlapped.
      if (data.sample_num) publisher_->sums[path + "[" + data.tags + "]"] += *data.sample_num;
    }
    void done_impl() override {
      // Nested levels call done too; only the top level's done ends the pass.
      if (top_) publisher_->busy_.store(false);
    }
    SummingPublisher* publisher_;
    bool top_;
  };

  Reporter* ReportImpl() override {
    // A busy flag still set here means that this pass began before the previous one reached its
    // top-level done.
    if (busy_.exchange(true)) overlapped = true;
    ++passes;
    return &top_;
  }

  std::atomic<bool> busy_{false};
  SumReporter top_;
  SumReporter below_;
};

uint64_t LiveSamples(const MetricKey& key) {
  BasicSerializer serializer;
  key.serialize(serializer, true);
  return serializer.data().sample_num.value_or(0);
}

TEST(RegistryConcurrencyTest, CyclesWhileCountingLoseNoUpdate) {
  testing::ManualTimerFactory timers;
  MetricRegistry registry;
  MetricRegistryOptions options;
  options.report_interval_sec = 1;
  options.use_aligned_timers = false;
  // init takes the publisher over, so this pointer is valid only until Shutdown; the results below
  // are therefore read before that call.
  SummingPublisher* publisher = new SummingPublisher();
  boost::ptr_vector<Publisher> publishers;
  publishers.push_back(publisher);
  ASSERT_TRUE(registry.init(timers, options, publishers, {}));

  // Keeps both cycling threads going until the last counting thread has finished, so cycles run
  // alongside the counting until its end.
  std::atomic<int> running{kThreads};
  std::vector<std::unique_ptr<Unit>> counted(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    counted[t].reset(new Unit(registry.key("load/t" + std::to_string(t) + "/counted")));
  }
  std::thread cycles([&] {
    while (running.load() > 0) timers.Advance(std::chrono::seconds(1));
  });
  std::thread reports([&] {
    while (running.load() > 0) {
      registry.Report();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> counters;
  for (int t = 0; t < kThreads; ++t) {
    counters.emplace_back([&, t] {
      const std::string base = "load/t" + std::to_string(t) + "/";
      for (int i = 0; i < kUpdates; ++i) {
        (*counted[t])->update(static_cast<uint64_t>(i));
        // Taken for 12,500 of the 200,000 updates in each thread. As i is a multiple of 16, i % 64
        // gives 0, 16, 32 or 48, so four churn keys are dropped and made again in turn.
        if (i % 16 == 0) {  // keys and handles come and go
          Unit churn(registry.key(base + "churn" + std::to_string(i % 64)));
          churn->update(1);
          Unit instance(registry.key(base + "inst"), tags("n", std::to_string(i % 8).c_str()));
          instance->update(2);
        }
      }
      --running;
    });
  }
  for (std::thread& thread : counters) thread.join();
  cycles.join();
  reports.join();

  EXPECT_GT(publisher->passes.load(), 2);
  EXPECT_FALSE(publisher->overlapped.load());
  for (int t = 0; t < kThreads; ++t) {
    const std::string path = "/kova/load/t" + std::to_string(t) + "/counted[]";
    // An update sits either in a published window, summed by the publisher, or in the window still
    // open, read by LiveSamples. The two have to add up to 200,000, and the joins above make both
    // final.
    EXPECT_EQ(publisher->sums[path] + LiveSamples(*counted[t]->key()), static_cast<uint64_t>(kUpdates)) << path;
  }
  registry.Shutdown();
}

}  // namespace
}  // namespace metrics
}  // namespace kova
