// Memory statistics into the log and the two byte metrics, the metrics' type check, and the
// forced release of free memory.
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gperftools/malloc_extension.h>
#include <gtest/gtest.h>

#include "metrics/counters.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "profiling/log.h"
#include "profiling/profiling.h"
#include "profiling/tests/profiling_fixture.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/log_capture.h"

namespace kova {
namespace testing {
namespace {

using std::chrono::seconds;

// The last value of a byte counter's text "units: bytes, v~last: N, ..."; 0 when absent.
uint64_t LastBytes(const metrics::MetricRegistry& registry, const std::string& path) {
  const std::string text = registry.key(path)->value_string(true);
  const std::string head = "units: bytes, v~last: ";
  // With "units: bytes, v~last: 8388608, ..." the 22-character head matches and stoull reads
  // 8388608, stopping at the comma. A text in another form gives 0, so a caller can't tell "no
  // value yet" from a recorded zero.
  if (text.compare(0, head.size(), head) != 0) return 0;
  return std::stoull(text.substr(head.size()));
}

// A property name the allocator doesn't know is reported as a test failure with that name. The
// function still returns then, with the 0 that value starts from, so the caller goes on to its own
// comparison.
size_t AllocatorProperty(const char* name) {
  size_t value = 0;
  EXPECT_TRUE(MallocExtension::instance()->GetNumericProperty(name, &value)) << name;
  return value;
}

TEST(ProfilingStatsTest, StatisticsGoToTheLogAndBothMetricsInBytes) {
  InProfilingChild([] {
    metrics::MetricRegistry registry;
    LogCapture logs(log_level::kTrace);
    ScopedLogLevel level(profiling::library_log_level, log_level::kTrace);
    ManualTimerFactory timers;
    Profiling profiling(MakeConfig("", 0, 0, 1, 0), &registry);
    EXPECT_EQ(LastBytes(registry, "/kova/proc/memory/used"), 0u);
    profiling.Start(timers);
    // The block has to stay owned until the timer fires, because the statistics count memory in
    // use at that moment. Its 8 << 20 = 8388608 bytes are the lower bound checked for "used"
    // below.
    auto held = std::make_unique<char[]>(8 << 20);
    std::memset(held.get(), 1, 8 << 20);
    timers.Advance(seconds(1));
    auto stats = logs.FindText("Bytes in use by application");
    // ASSERT leaves only this lambda. The lines below can therefore dereference stats, but the
    // explicit Stop() is skipped when the text isn't found.
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->level, log_level::kInfo);
    EXPECT_EQ(stats->component, "kova-profiling");
    EXPECT_THAT(stats->text, ::testing::HasSubstr("MALLOC:"));
    EXPECT_LT(stats->text.size(), 2048u);
    const uint64_t used = LastBytes(registry, "/kova/proc/memory/used");
    const uint64_t reserved = LastBytes(registry, "/kova/proc/memory/reserved");
    EXPECT_GE(used, 8u << 20);
    EXPECT_GE(reserved, used);
    profiling.Stop();
  });
}

TEST(ProfilingStatsTest, AMetricKeyHoldingAnotherValueTypeFailsTheConstructor) {
  // Each path gets its own pass and a fresh registry, so that exactly one of the two keys holds
  // the wrong type and each key's check is proved on its own.
  for (const char* path : {"/kova/proc/memory/used", "/kova/proc/memory/reserved"}) {
    SCOPED_TRACE(path);
    metrics::MetricRegistry registry;
    // This must come before the constructor: it occupies the key with a latency counter, which the
    // byte metric then finds in its place.
    metrics::Metric<metrics::LatencyCounterT<metrics::latency_aggregators>> other(registry.key(path));
    LogCapture logs(log_level::kTrace);
    EXPECT_THROW(Profiling(MakeConfig("", 0, 0, 1, 1), &registry), std::runtime_error);
    auto error = logs.FindTag("errorCode:MXLIB200");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->level, log_level::kError);
    EXPECT_EQ(error->component, "kova-metrics");
    EXPECT_THAT(error->text, ::testing::StartsWith("Metric: wrong value type ("));
  }
  // std::invalid_argument is a logic_error and not a runtime_error, so a null registry stays
  // distinct from the type mismatch above.
  EXPECT_THROW(Profiling(MakeConfig("", 0, 0, 1, 1), nullptr), std::invalid_argument);
}

TEST(ProfilingStatsTest, ForcedReleaseUnmapsAFreedBlockWithinOnePeriod) {
  InProfilingChild([] {
    metrics::MetricRegistry registry;
    ManualTimerFactory timers;
    Profiling profiling(MakeConfig("", 0, 0, 0, 1), &registry);
    profiling.Start(timers);
    // 256 MiB is 268435456 bytes. The block is large so that its release stands out from whatever
    // else the allocator unmaps in the same period.
    constexpr size_t kBlock = size_t{256} << 20;
    char* block = static_cast<char*>(std::malloc(kBlock));
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, kBlock);
    std::free(block);
    // Sampled after free() and before the timer fires, so pages that free() itself gave back don't
    // count as the timer's work.
    const size_t before = AllocatorProperty("tcmalloc.pageheap_unmapped_bytes");
    timers.Advance(seconds(1));
    const size_t after = AllocatorProperty("tcmalloc.pageheap_unmapped_bytes");
    // Half the block, 134217728 bytes, is enough growth to pass. The exact amount may differ,
    // since allocator activity between the two samples also moves the figure.
    EXPECT_GE(after, before + kBlock / 2) << "before " << before << ", after " << after;
    profiling.Stop();
  });
}

}  // namespace
}  // namespace testing
}  // namespace kova
