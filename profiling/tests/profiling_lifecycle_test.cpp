// Life cycle on the manual timer factory: one aligned repeating timer per enabled part, a second
// Start that does nothing, Stop cancelling each timer once, a dropped Profiling whose timers do
// nothing, and the parts that a missing prefix or directory switches off.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/metric_registry.h"
#include "profiling/log.h"
#include "profiling/profiling.h"
#include "profiling/tests/profiling_fixture.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/log_capture.h"
#include "testing/temp_dir_core.h"

namespace kova {
namespace testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using std::chrono::seconds;

// Leaves out the allocator statistics, whose text varies from run to run. Log order is kept, so
// callers can check the sequence of starts and stops as well as the texts.
std::vector<std::string> InfoTexts(const LogCapture& logs) {
  std::vector<std::string> texts;
  for (const CapturedLog& m : logs.Messages()) {
    if (m.component == "kova-profiling" && m.level == log_level::kInfo && m.text.find("MALLOC:") == std::string::npos) {
      texts.push_back(m.text);
    }
  }
  return texts;
}

TEST(ProfilingLifecycleTest, StartArmsOneAlignedTimerPerPartAndStopCancelsEachOnce) {
  InProfilingChild([] {
    setenv("TCMALLOC_SAMPLE_PARAMETER", "524288", 1);
    TempDir dir;
    const std::string prefix = dir.File("run/agent");  // a directory to be made
    metrics::MetricRegistry registry;
    LogCapture logs(log_level::kTrace);
    ScopedLogLevel level(profiling::library_log_level, log_level::kTrace);
    ManualTimerFactory timers;
    // Four different periods let each timer be recognised by its delay alone.
    Profiling profiling(MakeConfig(prefix, 3, 5, 7, 11), &registry);
    // Checked before Start: the constructor is what creates the missing directory.
    EXPECT_TRUE(boost::filesystem::is_directory(dir.File("run")));
    profiling.Start(timers);

    auto schedules = timers.Schedules();
    ASSERT_EQ(schedules.size(), 4u);
    std::vector<std::chrono::nanoseconds> periods;
    for (const auto& s : schedules) {
      EXPECT_EQ(s.kind, ManualTimerFactory::Kind::kRepeated);
      EXPECT_TRUE(s.aligned);
      EXPECT_TRUE(s.accepted);
      periods.push_back(s.delay);
    }
    // Fixes the order in which Start arms the parts: CPU, heap, statistics, release. The log lines
    // checked next follow the same order.
    EXPECT_THAT(periods, ElementsAre(seconds(3), seconds(5), seconds(7), seconds(11)));
    EXPECT_THAT(InfoTexts(logs), ElementsAre("Starting CPU profiler", "Starting Memory profiler",
                                             "Starting Memory Stats Logger",
                                             "Starting Memory Force Release every 11 seconds"));
    EXPECT_TRUE(logs.FindText("Starting CPU Profile: " + CpuProfileName(prefix, 0)));

    // Comparing the count before and after catches a message of whatever text from the second
    // Start.
    const size_t logged = logs.Count();
    profiling.Start(timers);  // already running: nothing twice
    EXPECT_EQ(logs.Count(), logged);
    EXPECT_EQ(timers.Schedules().size(), 4u);

    logs.Clear();
    profiling.Stop();
    std::map<uint64_t, int> cancels;
    // Counts cancels by timer id. Comparing whole maps then catches a timer that was missed, one
    // cancelled twice and an id that was never scheduled.
    for (const auto& c : timers.Cancels()) ++cancels[c.id];
    std::map<uint64_t, int> expected;
    for (const auto& s : schedules) expected[s.id] = 1;
    EXPECT_EQ(cancels, expected);
    EXPECT_THAT(InfoTexts(logs), ElementsAre("Stopping CPU profiler", "Stopping Memory profiler",
                                             "Stopping Memory Stats Logger", "Stopping Memory Release"));
    // Stop completed the CPU profile and wrote no heap file.
    EXPECT_THAT(DirNames(dir.File("run")), ElementsAre("agent-cpu-profile." + std::to_string(getpid()) + ".00000"));
    EXPECT_EQ(timers.ArmedCount(), 0u);

    // Emptied so that the zero below speaks for the second Stop alone.
    logs.Clear();
    profiling.Stop();  // nothing running
    EXPECT_EQ(logs.Count(), 0u);

    // A restart arms every part again; the counters carry on.
    profiling.Start(timers);
    // Schedules keeps the cancelled timers too, so four new ones make eight in total.
    EXPECT_EQ(timers.Schedules().size(), 8u);
    // The log was cleared after the first run, so this line comes from the restart. No CPU tick
    // has happened yet, so the counter is still 0 and the restart reuses that file name.
    EXPECT_TRUE(logs.FindText("Starting CPU Profile: " + CpuProfileName(prefix, 0)));
    // Five seconds is one whole heap period, so an aligned tick falls within it and writes counter
    // 1.
    timers.Advance(seconds(5));
    EXPECT_TRUE(IsRegularFile(MemProfileName(prefix, 1)));
    profiling.Stop();
  });
}

TEST(ProfilingLifecycleTest, TimersOfADroppedProfilingDoNothing) {
  InProfilingChild([] {
    setenv("TCMALLOC_SAMPLE_PARAMETER", "524288", 1);
    TempDir dir;
    metrics::MetricRegistry registry;
    LogCapture logs(log_level::kTrace);
    ScopedLogLevel level(profiling::library_log_level, log_level::kTrace);
    ManualTimerFactory timers;
    // Held by pointer so that the test can destroy it while the timer factory lives on.
    auto profiling = std::make_unique<Profiling>(MakeConfig(dir.File("agent"), 1, 1, 1, 1), &registry);
    profiling->Start(timers);
    const auto before = DirNames(dir.path());
    // Stop is deliberately not called: destruction alone has to make the armed timers harmless.
    profiling.reset();
    // Cleared after the reset, so the check covers what the timers do later and not the
    // destruction itself.
    logs.Clear();
    // An hour at one-second periods gives every leftover timer ample chance to fire and touch what
    // has been destroyed.
    timers.Advance(seconds(3600));
    EXPECT_EQ(logs.Count(), 0u);
    EXPECT_EQ(DirNames(dir.path()), before);  // only the open CPU profile's temporary name
    EXPECT_EQ(timers.ArmedCount(), 0u);
  });
}

TEST(ProfilingLifecycleTest, EmptyPrefixRunsStatisticsAndReleaseOnly) {
  InProfilingChild([] {
    setenv("TCMALLOC_SAMPLE_PARAMETER", "524288", 1);
    TempDir dir;
    // With no prefix, a stray profile would land in the working directory. Moving there makes it
    // show up in the listing at the end; the child exits afterwards, so nothing has to be put
    // back.
    boost::filesystem::current_path(dir.path());
    metrics::MetricRegistry registry;
    LogCapture logs(log_level::kTrace);
    ScopedLogLevel level(profiling::library_log_level, log_level::kTrace);
    ManualTimerFactory timers;
    // All four intervals are set, so it can only be the empty prefix that switches the two
    // profiles off.
    Profiling profiling(MakeConfig("", 1, 1, 1, 1), &registry);
    profiling.Start(timers);
    std::vector<std::chrono::nanoseconds> periods;
    for (const auto& s : timers.Schedules()) periods.push_back(s.delay);
    // Two timers of one second remain, statistics and release; the messages checked next tell
    // which they are.
    EXPECT_THAT(periods, ElementsAre(seconds(1), seconds(1)));
    EXPECT_THAT(InfoTexts(logs), ElementsAre("Starting Memory Stats Logger", "Starting Memory Force Release every 1 seconds"));
    timers.Advance(seconds(3));
    EXPECT_GE(logs.CountText("MALLOC:"), 2u);
    EXPECT_THAT(DirNames(dir.path()), IsEmpty());
    profiling.Stop();
  });
}

TEST(ProfilingLifecycleTest, DirectoryThatCannotBeMadeSwitchesBothProfilesOff) {
  InProfilingChild([] {
    setenv("TCMALLOC_SAMPLE_PARAMETER", "524288", 1);
    TempDir dir;
    // A regular file where a parent directory is needed makes creation fail for any user, root
    // included, which permission bits would not.
    WriteFile(dir.File("file"), "a regular file");
    const std::string directory = dir.File("file/profiles");
    metrics::MetricRegistry registry;
    LogCapture logs(log_level::kTrace);
    ScopedLogLevel level(profiling::library_log_level, log_level::kTrace);
    ManualTimerFactory timers;
    // Release is off, so statistics is the one part left once both profiles are gone. The log
    // capture is already in place because the warning comes from this constructor.
    Profiling profiling(MakeConfig(directory + "/agent", 1, 1, 1, 0), &registry);
    auto warnings = logs.Messages();
    // One warning covers both profiles. The exact size also guards the indexing below.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log_level::kWarning);
    EXPECT_THAT(warnings[0].text,
                ::testing::StartsWith("Failed to create directories(" + directory + ") for CPU/Memory profiling: "));
    profiling.Start(timers);
    // The CPU and heap intervals are set to 1 but get no timer, which leaves just the statistics.
    EXPECT_EQ(timers.Schedules().size(), 1u);
    EXPECT_THAT(InfoTexts(logs), ElementsAre("Starting Memory Stats Logger"));
    timers.Advance(seconds(1));
    // One period has passed, so there is one report: statistics do not depend on the directory.
    EXPECT_EQ(logs.CountText("MALLOC:"), 1u);
    EXPECT_THAT(DirNames(dir.path()), ElementsAre("file"));
  });
}

}  // namespace
}  // namespace testing
}  // namespace kova
