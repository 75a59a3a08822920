// CPU profiles on real timers while a CPU-bound loop runs: each tick completes a file that
// google-pprof reads, Stop completes the open one, a restart rewrites its counter's file, a
// planted link is replaced, and Stop at any moment leaves only complete files.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/timer.h"
#include "metrics/metric_registry.h"
#include "profiling/log.h"
#include "profiling/profiling.h"
#include "profiling/tests/profiling_fixture.h"
#include "testing/log_capture.h"
#include "testing/loop_thread.h"
#include "testing/temp_dir_core.h"
#include "testing/wait_until.h"

namespace kova {
namespace testing {
namespace {

using ::testing::IsEmpty;

// Keeps one core busy so the profiler has samples to take.
class BusyLoop {
 public:
  BusyLoop()
      : thread_([this] {
          double x = 1;
          while (!stop_.load(std::memory_order_relaxed)) x = std::sqrt(x + 1.5);
          sink_ = x;
        }) {}
  ~BusyLoop() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  volatile double sink_ = 0;
  std::thread thread_;
};

ino_t Inode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> CompletedProfiles(const std::string& dir) {
  std::vector<std::string> files;
  for (const std::string& name : DirNames(dir)) {
    if (name.rfind("agent-cpu-profile.", 0) == 0) files.push_back(dir + "/" + name);
  }
  return files;
}

TEST(ProfilingCpuTest, TicksAndStopCompleteProfilesThatPprofReads) {
  InProfilingChild([] {
    TempDir dir;
    const std::string prefix = dir.File("agent");
    metrics::MetricRegistry registry;
    LoopThread loop;
    AsioTimerFactory timers(loop.io());
    BusyLoop busy;
    Profiling profiling(MakeConfig(prefix, 1, 0, 0, 0), &registry);
    profiling.Start(timers);

    // The first period ends on the next whole second and may be short; the second is whole.
    ASSERT_TRUE(WaitUntil([&] { return IsRegularFile(CpuProfileName(prefix, 1)); }, std::chrono::seconds(5)));
    ASSERT_TRUE(IsRegularFile(CpuProfileName(prefix, 0)));

    // A link planted at the next final name is replaced; its target stays as it was.
    const std::string target = dir.File("target");
    WriteFile(target, "untouched");
    ASSERT_EQ(symlink(target.c_str(), CpuProfileName(prefix, 2).c_str()), 0);
    ASSERT_TRUE(WaitUntil([&] { return IsRegularFile(CpuProfileName(prefix, 2)); }, std::chrono::seconds(5)));
    EXPECT_EQ(ReadFile(target), "untouched");

    // Stop completes the open profile and leaves no temporary file.
    ASSERT_TRUE(WaitUntil([&] { return IsRegularFile(CpuProfileName(prefix, 3)); }, std::chrono::seconds(5)));
    profiling.Stop();
    const std::string stopped = CpuProfileName(prefix, 4);
    EXPECT_TRUE(IsRegularFile(stopped));
    EXPECT_THAT(HiddenNames(dir.path()), IsEmpty());

    // A restart records under the same counter: the next tick rewrites that file.
    const ino_t before = Inode(stopped);
    profiling.Start(timers);
    EXPECT_TRUE(WaitUntil([&] { return Inode(stopped) != before && IsRegularFile(stopped); },
                          std::chrono::seconds(5)));
    profiling.Stop();
    EXPECT_TRUE(IsRegularFile(CpuProfileName(prefix, 5)));
    EXPECT_THAT(HiddenNames(dir.path()), IsEmpty());

    // The short first period may hold no sample; pprof then prints no total at all.
    PprofResult first = RunPprof({CpuProfileName(prefix, 0)});
    EXPECT_TRUE(first.exited_zero) << first.output;
    if (first.has_total) {
      EXPECT_GE(first.total_samples, 0) << first.output;
    }
    PprofResult whole = RunPprof({CpuProfileName(prefix, 1)});
    EXPECT_TRUE(whole.exited_zero) << whole.output;
    EXPECT_GT(whole.total_samples, 0) << whole.output;
    PprofResult all = RunPprof(CompletedProfiles(dir.path()));
    EXPECT_TRUE(all.exited_zero) << all.output;
    EXPECT_GT(all.total_samples, 0) << all.output;
  });
}

TEST(ProfilingCpuTest, ADirectoryRemovedWhileProfilingGivesWarningsAndProfilingGoesOn) {
  InProfilingChild([] {
    TempDir dir;
    const std::string profiles = dir.File("profiles");
    const std::string prefix = profiles + "/agent";
    metrics::MetricRegistry registry;
    LogCapture logs(log_level::kTrace);
    ScopedLogLevel level(profiling::library_log_level, log_level::kTrace);
    LoopThread loop;
    AsioTimerFactory timers(loop.io());
    BusyLoop busy;
    Profiling profiling(MakeConfig(prefix, 1, 0, 0, 0), &registry);
    profiling.Start(timers);
    boost::filesystem::remove_all(profiles);
    // The tick cannot complete the open profile, cannot clean up and cannot open the next one.
    ASSERT_TRUE(WaitUntil([&] { return logs.FindText("Cannot create CPU profile(" + prefix).has_value(); },
                          std::chrono::seconds(5)));
    auto complete = logs.FindText("Cannot complete CPU profile(" + prefix + "-cpu-profile.");
    ASSERT_TRUE(complete);
    EXPECT_EQ(complete->level, log_level::kWarning);
    EXPECT_TRUE(logs.FindText("Failed to cleanup directory(" + profiles + ") for CPU/Memory profiling: "));
    // With the directory back, the next tick opens a profile again.
    ASSERT_TRUE(boost::filesystem::create_directory(profiles));
    ASSERT_TRUE(WaitUntil([&] { return !HiddenNames(profiles).empty(); }, std::chrono::seconds(5)));
    profiling.Stop();
    EXPECT_THAT(HiddenNames(profiles), IsEmpty());
    ASSERT_EQ(CompletedProfiles(profiles).size(), 1u);
    PprofResult read = RunPprof(CompletedProfiles(profiles));
    EXPECT_TRUE(read.exited_zero) << read.output;
  });
}

TEST(ProfilingCpuTest, StopAtRandomMomentsLeavesOnlyCompleteProfiles) {
  InProfilingChild(
      [] {
        TempDir dir;
        const std::string prefix = dir.File("agent");
        metrics::MetricRegistry registry;
        LoopThread loop;
        AsioTimerFactory timers(loop.io());
        BusyLoop busy;
        Profiling profiling(MakeConfig(prefix, 1, 0, 0, 0), &registry);
        const unsigned seed = std::random_device{}();
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> moment_ms(0, 999);
        for (int i = 0; i < 50; ++i) {
          profiling.Start(timers);
          // The real clock is what is under test: Stop lands anywhere in a period, also on a tick.
          std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
          profiling.Stop();
          ASSERT_THAT(HiddenNames(dir.path()), IsEmpty()) << "after stop " << i;
        }
        const auto files = CompletedProfiles(dir.path());
        EXPECT_GE(files.size(), 1u);
        PprofResult all = RunPprof(files);
        EXPECT_TRUE(all.exited_zero) << all.output;
        EXPECT_TRUE(all.has_total) << all.output;
      },
      240);
}

}  // namespace
}  // namespace testing
}  // namespace kova
