// Heap profiles: started only when TCMALLOC_SAMPLE_PARAMETER asks the allocator to sample,
// written under a temporary name and renamed, readable by google-pprof; failures to write are
// info lines and the counter moves on.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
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

constexpr char kNotStarting[] =
    "TCMALLOC_SAMPLE_PARAMETER environment variable not found. Not starting Memory profiler";

// Blocks kept alive so the sampled heap has something to show.
std::vector<std::unique_ptr<char[]>> HoldHeap(size_t blocks, size_t size) {
  // The blocks are freed with the returned vector, so the caller must hold it until the heap has
  // been dumped.
  std::vector<std::unique_ptr<char[]>> held;
  for (size_t i = 0; i < blocks; ++i) {
    held.emplace_back(new char[size]);
    // Writes to the block so that it is really used; size must therefore be at least 1.
    held.back()[0] = 1;
  }
  return held;
}

TEST(ProfilingHeapTest, SampleParameterDecidesWhetherHeapProfilesStart) {
  struct Case {
    const char* value;  // nullptr: unset
    bool starts;
  };
  // The value must be one whole positive number in C notation. "0x80000", "524288" and "02000000"
  // are the same number in hexadecimal, decimal and octal. "08" fails because 8 is no octal digit,
  // "5k" because of the trailing letter, " 5" because of the leading space, and the twenty nines
  // because they exceed 64 bits.
  const Case cases[] = {
      {nullptr, false}, {"", false},       {"0", false},         {"abc", false},   {"99999999999999999999", false},
      {"-1", false},    {"0x80000", true}, {"524288", true},     {"02000000", true}, {"08", false},
      {" 5", false},    {"5k", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : std::string("\"") + c.value + "\"");
    // The environment belongs to the process, so a child per case keeps one case's value from
    // reaching the next.
    InProfilingChild([&] {
      if (c.value == nullptr) {
        unsetenv("TCMALLOC_SAMPLE_PARAMETER");
      } else {
        setenv("TCMALLOC_SAMPLE_PARAMETER", c.value, 1);
      }
      TempDir dir;
      const std::string prefix = dir.File("agent");
      metrics::MetricRegistry registry;
      LogCapture logs(log_level::kTrace);
      ScopedLogLevel level(profiling::library_log_level, log_level::kTrace);
      ManualTimerFactory timers;
      Profiling profiling(MakeConfig(prefix, 0, 1, 0, 0), &registry);
      profiling.Start(timers);
      // Longer than the one-second period, so a profiler that did start has ticked and left a file
      // by now.
      timers.Advance(std::chrono::seconds(2));
      auto not_starting = logs.FindText(kNotStarting);
      if (c.starts) {
        EXPECT_FALSE(not_starting);
        ASSERT_TRUE(logs.FindText("Starting Memory profiler"));
        EXPECT_EQ(logs.FindText("Starting Memory profiler")->level, log_level::kInfo);
        // The other three intervals are zero, so the single timer is the heap profiler's.
        EXPECT_EQ(timers.Schedules().size(), 1u);
        EXPECT_TRUE(IsRegularFile(MemProfileName(prefix, 1)));
      } else {
        // Must hold before the lines below dereference the result.
        ASSERT_TRUE(not_starting);
        EXPECT_EQ(not_starting->level, log_level::kInfo);
        EXPECT_EQ(not_starting->component, "kova-profiling");
        EXPECT_FALSE(logs.FindText("Starting Memory profiler"));
        EXPECT_TRUE(timers.Schedules().empty());
        EXPECT_THAT(DirNames(dir.path()), ::testing::IsEmpty());
      }
    });
  }
}

TEST(ProfilingHeapTest, HeapProfilesAreCompleteFilesThatPprofReads) {
  // Checked in the parent because the forked child inherits both the variable and an allocator
  // that has already started; setting it inside the body would come too late.
  ASSERT_NE(getenv("TCMALLOC_SAMPLE_PARAMETER"), nullptr)
      << "tcmalloc samples the heap only when the variable is set at start-up (ctest sets it)";
  InProfilingChild([] {
    TempDir dir;
    const std::string prefix = dir.File("agent");
    // Holds 64 blocks of 1 MiB, 64 MiB in all, from before the start until the body ends, so they
    // are live at each dump.
    auto held = HoldHeap(64, 1 << 20);
    metrics::MetricRegistry registry;
    LogCapture logs(log_level::kTrace);
    ScopedLogLevel level(profiling::library_log_level, log_level::kTrace);
    ManualTimerFactory timers;
    Profiling profiling(MakeConfig(prefix, 0, 1, 0, 0), &registry);
    profiling.Start(timers);
    // The start line names counter 0, but no file 0 follows: the first tick writes counter 1.
    EXPECT_TRUE(logs.FindText("Starting Memory Profile: " + MemProfileName(prefix, 0)));
    EXPECT_THAT(DirNames(dir.path()), ::testing::IsEmpty());  // nothing written at start

    timers.Advance(std::chrono::seconds(1));
    const std::string first = MemProfileName(prefix, 1);
    ASSERT_TRUE(IsRegularFile(first));
    // rfind with position 0 is a starts-with test; it looks nowhere else in the file.
    EXPECT_EQ(ReadFile(first).rfind("heap profile:", 0), 0u);
    // The dump line still carries the counter from before the tick, so the log says 0 while the
    // file on disk is 1.
    EXPECT_TRUE(logs.FindText("Dumping Memory profile: " + MemProfileName(prefix, 0)));

    // A link planted at the next final name is replaced, and what it points to stays as it was.
    const std::string target = dir.File("target");
    WriteFile(target, "untouched");
    // Opening the final name for writing would go through this link and overwrite the target.
    // Renaming a finished temporary onto the name replaces the link itself.
    ASSERT_EQ(symlink(target.c_str(), MemProfileName(prefix, 2).c_str()), 0);
    timers.Advance(std::chrono::seconds(1));
    // IsRegularFile does not follow links, so a link still in place would fail here.
    EXPECT_TRUE(IsRegularFile(MemProfileName(prefix, 2)));
    EXPECT_EQ(ReadFile(target), "untouched");
    EXPECT_THAT(HiddenNames(dir.path()), ::testing::IsEmpty());

    PprofResult read = RunPprof({first});
    EXPECT_TRUE(read.exited_zero) << read.output;
    // A heap total is not given as a sample count, so the test asks for the line and not for
    // total_samples.
    EXPECT_TRUE(read.has_total) << read.output;
    profiling.Stop();
    // The three entries are heap files 1 and 2 and the link's target.
    EXPECT_EQ(DirNames(dir.path()).size(), 3u);  // Stop writes no heap file
  });
}

TEST(ProfilingHeapTest, HeapFileThatCannotBeWrittenIsAnInfoLineAndTheCounterMovesOn) {
  InProfilingChild([] {
    // Set here so that the heap part starts whatever environment the test binary was given.
    setenv("TCMALLOC_SAMPLE_PARAMETER", "524288", 1);
    TempDir dir;
    const std::string profiles = dir.File("profiles");
    const std::string prefix = profiles + "/agent";
    metrics::MetricRegistry registry;
    LogCapture logs(log_level::kTrace);
    ScopedLogLevel level(profiling::library_log_level, log_level::kTrace);
    ManualTimerFactory timers;
    Profiling profiling(MakeConfig(prefix, 0, 1, 0, 0), &registry);
    profiling.Start(timers);

    // A directory at the final name: the completed sample cannot take its place.
    ASSERT_EQ(mkdir(MemProfileName(prefix, 1).c_str(), 0700), 0);
    timers.Advance(std::chrono::seconds(1));
    // A regular file cannot be renamed over a directory, so the dump fails at its last step, with
    // the sample already written.
    auto refused = logs.FindText("Cannot open memory profile(" + MemProfileName(prefix, 1) + "): ");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->level, log_level::kInfo);
    // The temporary must be removed after the refused rename, or each failure would leave one
    // behind.
    EXPECT_THAT(HiddenNames(profiles), ::testing::IsEmpty());
    timers.Advance(std::chrono::seconds(1));
    // The refused number is not tried again. Over the whole test, counter 1 is refused, 2 is
    // written, 3 is lost with the directory and 4 is written.
    EXPECT_TRUE(IsRegularFile(MemProfileName(prefix, 2)));

    // The directory removed while running: an info line from the dump, a warning from the
    // clean-up, and the next tick goes on.
    boost::filesystem::remove_all(profiles);
    timers.Advance(std::chrono::seconds(1));
    EXPECT_TRUE(logs.FindText("Cannot open memory profile(" + MemProfileName(prefix, 3) +
                              "): No such file or directory"));
    auto cleanup = logs.FindText("Failed to cleanup directory(" + profiles + ") for CPU/Memory profiling: ");
    ASSERT_TRUE(cleanup);
    EXPECT_EQ(cleanup->level, log_level::kWarning);
    // The test itself puts the directory back; the next tick then succeeds without a restart.
    ASSERT_TRUE(boost::filesystem::create_directory(profiles));
    timers.Advance(std::chrono::seconds(1));
    EXPECT_TRUE(IsRegularFile(MemProfileName(prefix, 4)));
  });
}

}  // namespace
}  // namespace testing
}  // namespace kova
