/*
 * Checks what counters report for their live and closed windows, as text and as serialized
 * records. A table of factories builds each counter with known samples, and one parameterized test
 * compares its texts on both sides of a collection. Clock-dependent numbers are masked there and
 * checked separately against bounds measured around collect(). Further tests pin down wrapping,
 * resets, the moment at which an average is derived, and number formatting that must match a new
 * stream under the current global locale.
 */
#include "metrics/counters.h"

#include <chrono>
#include <functional>
#include <limits>
#include <locale>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <boost/intrusive_ptr.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "metrics/metric_string.h"
#include "metrics/serializer.h"

namespace kova {
namespace metrics {
namespace {

using Unit = UnitCounterT<uint64_t>;
using Latency = LatencyCounterT<latency_aggregators>;
using Simple = SimpleUnitCounterT<uint64_t>;
using Value = boost::intrusive_ptr<MetricValue>;

// The micro sign in UTF-8, then "s". The hex escape ends before the "s" because that is not a hex
// digit.
const std::string kMicro = "\xC2\xB5s";

// Rates and frequencies depend on the clock; their numbers are checked by bounds below.
std::string MaskDerived(const std::string& text) {
  // The number runs up to the next comma or the end of the text, so "s~num: 3, s~freq: 12.5"
  // becomes "s~num: 3, s~freq: *". The count before it is still compared exactly.
  static const std::regex derived("(s~rate|s~freq): [^,]+");
  return std::regex_replace(text, derived, "$1: *");
}

// One counter and its four expected texts, with derived rates and frequencies written as "*". The
// factory makes a new counter on each call, so cases share no state.
struct TextCase {
  const char* name;
  std::function<Value()> make;  // a counter with some values recorded into its live window
  std::string live_before;
  std::string closed_before;
  std::string closed_after;
  std::string live_after;
};

class CounterTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(CounterTextTest, LiveAndClosedWindowsAroundACollection) {
  const TextCase& c = GetParam();
  // Nothing has been collected yet, so the closed window must read as zeroes although the live one
  // already has samples.
  Value value = c.make();
  EXPECT_EQ(MaskDerived(value->string(false)), c.closed_before);
  EXPECT_EQ(MaskDerived(value->string(true)), c.live_before);
  // Moves the live samples to the closed window. The live text afterwards shows which fields start
  // again and which carry over, such as v~last.
  value->collect();
  EXPECT_EQ(MaskDerived(value->string(false)), c.closed_after);
  EXPECT_EQ(MaskDerived(value->string(true)), c.live_after);
}

// Packs construction and recording into a factory that runs only when the test does. C must be
// named by the caller; the constructor arguments are deduced and copied into the closure, so they
// outlive this call.
template <class C, class... Args>
std::function<Value()> Make(std::function<void(C&)> record, Args... args) {
  return [=] {
    auto* counter = new C(args...);
    // Takes ownership before record runs, so the counter is released even if recording throws.
    Value value(counter);
    record(*counter);
    return value;
  };
}

// Last, smallest and largest are three different numbers (5, 3, 7), and none of the extremes comes
// last, so a mix-up of fields shows in the text.
void Record753(Unit& c) {
  c.update(7);
  c.update(3);
  c.update(5);
}

// Each case lists the live text before the collection, the closed text before, the closed text
// after and the live text after. In "unit" the new live window keeps v~last at 5 but restarts the
// s~ fields at 0. In "latency" even s~last restarts, and the average is (10 + 30) / 2 = 20.
INSTANTIATE_TEST_SUITE_P(
    AllCounters, CounterTextTest,
    ::testing::Values(
        TextCase{"unit", Make<Unit>(Record753), "v~last: 5, s~num: 3, s~min: 3, s~max: 7",
                 "v~last: 0, s~num: 0, s~min: 0, s~max: 0", "v~last: 5, s~num: 3, s~min: 3, s~max: 7",
                 "v~last: 5, s~num: 0, s~min: 0, s~max: 0"},
        TextCase{"unit_units", Make<Unit>(Record753, std::string("bytes")),
                 "units: bytes, v~last: 5, s~num: 3, s~min: 3, s~max: 7",
                 "units: bytes, v~last: 0, s~num: 0, s~min: 0, s~max: 0",
                 "units: bytes, v~last: 5, s~num: 3, s~min: 3, s~max: 7",
                 "units: bytes, v~last: 5, s~num: 0, s~min: 0, s~max: 0"},
        TextCase{"latency", Make<Latency>([](Latency& c) { c.update(10), c.update(30); }),
                 "units: " + kMicro + ", s~last: 30, s~num: 2, s~min: 10, s~max: 30, s~sum: 40, s~avg: 20",
                 "units: " + kMicro + ", s~last: 0, s~num: 0, s~min: 0, s~max: 0, s~sum: 0, s~avg: 0",
                 "units: " + kMicro + ", s~last: 30, s~num: 2, s~min: 10, s~max: 30, s~sum: 40, s~avg: 20",
                 "units: " + kMicro + ", s~last: 0, s~num: 0, s~min: 0, s~max: 0, s~sum: 0, s~avg: 0"},
        TextCase{"cumulative_size", Make<CumulativeSizeCounterT<uint64_t>>([](CumulativeSizeCounterT<uint64_t>& c) {
                   // The 0 in the middle is a real sample: it counts towards s~num and sets s~min
                   // to 0, while the sum stays 4096 + 100 = 4196.
                   c.update(4096), c.update(0), c.update(100);
                 }),
                 "units: B, s~last: 100, s~num: 3, s~min: 0, s~max: 4096, s~sum: 4196",
                 "units: B, s~last: 0, s~num: 0, s~min: 0, s~max: 0, s~sum: 0",
                 "units: B, s~last: 100, s~num: 3, s~min: 0, s~max: 4096, s~sum: 4196",
                 "units: B, s~last: 0, s~num: 0, s~min: 0, s~max: 0, s~sum: 0"},
        TextCase{"simple", Make<Simple>([](Simple& c) { c.update(4), c.update(9); }), "v~last: 9", "v~last: 0",
                 "v~last: 9", "v~last: 9"},
        TextCase{"simple_units", Make<Simple>([](Simple& c) { c.update(9); }, std::string("ms")),
                 "units: ms, v~last: 9", "units: ms, v~last: 0", "units: ms, v~last: 9", "units: ms, v~last: 9"},
        TextCase{"frequency", Make<FrequencyCounter>([](FrequencyCounter& c) { ++c, ++c, c.update(77); }),
                 "s~num: 3, s~freq: *", "s~num: 0, s~freq: *", "s~num: 3, s~freq: *", "s~num: 0, s~freq: *"},
        TextCase{"frequency_units",
                 Make<FrequencyCounter>([](FrequencyCounter& c) { ++c; }, std::string("req")),
                 "units: req, s~num: 1, s~freq: *", "units: req, s~num: 0, s~freq: *",
                 "units: req, s~num: 1, s~freq: *", "units: req, s~num: 0, s~freq: *"},
        TextCase{"rate", Make<RateCounter>([](RateCounter& c) { c.update(1234567); }),
                 "s~sum: 1.23457e+06, s~rate: *", "s~sum: 0, s~rate: *", "s~sum: 1.23457e+06, s~rate: *",
                 "s~sum: 0, s~rate: *"},
        TextCase{"rate_units", Make<RateCounter>([](RateCounter& c) { c.update(2), c.update(3); }, std::string("B")),
                 "units: B, s~sum: 5, s~rate: *", "units: B, s~sum: 0, s~rate: *", "units: B, s~sum: 5, s~rate: *",
                 "units: B, s~sum: 0, s~rate: *"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// A counter that was never collected must still give a complete closed text, and a window without
// samples must not divide by its age.
TEST(CounterTest, NeverCollectedReadsZeroesAndEmptyWindowsDeriveZero) {
  FrequencyCounter frequency;
  RateCounter rate;
  EXPECT_EQ(frequency.string(false), "s~num: 0, s~freq: 0");
  EXPECT_EQ(rate.string(false), "s~sum: 0, s~rate: 0");
  // A live window without samples derives 0 whatever its age.
  EXPECT_EQ(frequency.string(true), "s~num: 0, s~freq: 0");
  EXPECT_EQ(rate.string(true), "s~sum: 0, s~rate: 0");
}

// Codes are compared as exact numbers, so a change in a counter's set of aggregates shows here.
// Equal codes do not mean equal texts: latency and cumulative size share one, though only latency
// prints an average.
TEST(CounterTest, TypeCodes) {
  struct {
    Value value;
    uint64_t code;
  } cases[] = {
      {new Unit(), 0x180000000ULL},         {new Latency(), 0xD80000000ULL},
      {new CumulativeSizeCounterT<uint64_t>(), 0xD80000000ULL},
      {new Simple(), 0},                    {new FrequencyCounter(), 0x2080000000ULL},
      {new RateCounter(), 0x1800000000ULL}, {new MetricString(), 6},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value->type_code(), c.code);
}

TEST(CounterTest, DecrementWrapsAndIncrementAddsOne) {
  Unit unit;
  unit.update(3);
  // A decrement records the new value as a sample: 3 - 5 wraps to 2^64 - 2, which becomes the last
  // value and the maximum, and s~num rises to 2.
  unit -= 5;
  EXPECT_EQ(unit.string(true), "v~last: 18446744073709551614, s~num: 2, s~min: 3, s~max: 18446744073709551614");
  ++unit;
  EXPECT_EQ(unit.string(true), "v~last: 18446744073709551615, s~num: 3, s~min: 3, s~max: 18446744073709551615");
  // From 2^64 - 1 the next increment wraps to 0, which is then the new minimum.
  ++unit;
  EXPECT_EQ(unit.string(true), "v~last: 0, s~num: 4, s~min: 0, s~max: 18446744073709551615");
}

// The v~last of a unit counter survives a reset, but the s~last of a latency counter belongs to
// the window and goes back to 0.
TEST(CounterTest, ResetClearsTheWindowButKeepsValueLast) {
  Unit unit;
  Record753(unit);
  unit.reset();
  EXPECT_EQ(unit.string(true), "v~last: 5, s~num: 0, s~min: 0, s~max: 0");
  unit.update(9);  // the first sample after a reset sets both extremes
  EXPECT_EQ(unit.string(true), "v~last: 9, s~num: 1, s~min: 9, s~max: 9");

  Latency latency;
  latency.update(10);
  latency.reset();
  EXPECT_EQ(latency.string(true), "units: " + kMicro + ", s~last: 0, s~num: 0, s~min: 0, s~max: 0, s~sum: 0, s~avg: 0");
}

TEST(CounterTest, CollectAndResetRestampTheWindow) {
  Unit unit;
  auto created = unit.wall_start();
  // Two milliseconds pass so that the start times differ even when they are stamped in whole
  // milliseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  unit.collect();
  auto collected = unit.wall_start();
  EXPECT_GT(collected, created);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  unit.reset();
  EXPECT_GT(unit.wall_start(), collected);
}

// For a live window, serialize() reports the average that the last string(true) derived instead of
// computing one. Callers that need a current average must take the live text first.
TEST(CounterTest, LiveSerializationUsesTheAverageOfTheLastLiveText) {
  Latency latency;
  latency.update(10);
  latency.update(30);
  BasicSerializer before;
  latency.serialize(before, true);
  EXPECT_EQ(before.data().sample_avg, 0.0);  // no live text taken since the window opened

  latency.string(true);
  // The three samples now average 90 / 3 = 30, yet the record must still carry 20 from the text
  // taken after two samples, next to a sum that is already 90.
  latency.update(50);
  BasicSerializer after;
  latency.serialize(after, true);
  EXPECT_EQ(after.data().sample_avg, 20.0);  // not recomputed for the third sample
  EXPECT_EQ(after.data().sample_sum, 90.0);
}

// Whole milliseconds of the window age, as the counter computes it.
uint64_t AgeMs(const MetricValue& value, std::chrono::steady_clock::time_point now) {
  // The cast truncates, so an age of 3.9 ms counts as 3.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - value.steady_start()).count());
}

// The age used by collect() cannot be read directly, so it is bracketed by one age taken just
// before and one just after. With 50 increments and ages of 3 and 4 ms, the frequency must lie
// between 50 * 1000 / 4 = 12500 and 50 * 1000 / 3 = 16666.7.
TEST(CounterTest, FrequencyAndRateLieBetweenTheBoundsOfTheCollectionTime) {
  FrequencyCounter frequency;
  RateCounter rate;
  for (int i = 0; i < 50; ++i) ++frequency;
  rate.update(5000);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));

  struct {
    MetricValue* value;
    double amount;
    std::function<double(const MetricData&)> read;
  } cases[] = {
      {&frequency, 50.0, [](const MetricData& d) { return *d.sample_frequency; }},
      {&rate, 5000.0, [](const MetricData& d) { return *d.sample_rate; }},
  };
  for (auto& c : cases) {
    uint64_t before = AgeMs(*c.value, std::chrono::steady_clock::now());
    // Saved before collect() stamps a new window, so that the later age is measured from the start
    // of the window being closed.
    auto start = c.value->steady_start();
    c.value->collect();
    uint64_t after = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    // Guards the division below and confirms that the sleep is part of the measured window.
    ASSERT_GE(before, 3u);
    BasicSerializer serializer;
    c.value->serialize(serializer, false);
    double got = c.read(serializer.data());
    EXPECT_LE(got, c.amount * 1000.0 / static_cast<double>(before));
    EXPECT_GE(got, c.amount * 1000.0 / static_cast<double>(after));
  }
}

// An age below 1 ms truncates to 0, and the frequency must then be 0 rather than the result of a
// division by zero, while the sample itself is still counted.
TEST(CounterTest, FrequencyCollectedWithinAMillisecondIsZero) {
  // A slow machine may miss the millisecond; try a few times and require one clean run.
  for (int attempt = 0; attempt < 100; ++attempt) {
    FrequencyCounter frequency;
    ++frequency;
    auto start = frequency.steady_start();
    frequency.collect();
    // The time is read after collect(), so a difference below 1 ms proves that the collection
    // itself happened within that millisecond.
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(1)) continue;
    EXPECT_EQ(frequency.string(false), "s~num: 1, s~freq: 0");
    return;
  }
  // Slowness of the machine says nothing about the counter, so the test is skipped instead of
  // failed.
  GTEST_SKIP() << "no collection finished within 1 ms";
}

// Counters write their texts without a stream; the bytes must be those of a new stream.
TEST(CounterTextWriterTest, WritesWhatANewStreamWrites) {
  const uint64_t integers[] = {0, 1, 9, 10, 99, 1000, 4294967296ULL, 18446744073709551615ULL};
  // Includes values at the edges of the stream's six-digit format: 999999.5 rounds up to 1e+06,
  // 1e-4 prints as 0.0001 but 1e-5 as 1e-05. Signed zeros, subnormals, infinities and both signs
  // of NaN follow.
  const double doubles[] = {0.0, -0.0, 1.0, -1.0, 0.5, 0.1, 1.0 / 3.0, 2.0 / 3.0, 123456.0, 1234567.0, 999999.5,
                            1e-4, 1e-5, 0.000123456789, 1e21, 1.5e300, 5e-324, 2.2250738585072014e-308,
                            18446744073709551615.0, std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                            -std::numeric_limits<double>::quiet_NaN()};
  for (uint64_t v : integers) {
    std::ostringstream os;
    os << "n: " << v << ", ";
    // The text already present must survive: the writer appends to the string it is given.
    std::string out = "x";
    aggregation::detail::text_writer writer(out);
    writer << "n: " << v << std::string(", ");
    EXPECT_EQ(out, "x" + os.str()) << v;
  }
  for (double v : doubles) {
    std::ostringstream os;
    os << v;
    std::string out;
    aggregation::detail::text_writer writer(out);
    writer << v;
    EXPECT_EQ(out, os.str()) << v;
  }
}

// Digits grouped in threes, as some named locales do.
class GroupingPunct : public std::numpunct<char> {
 protected:
  char do_thousands_sep() const override { return '\''; }
  // The byte has the value 3, not the character '3'. The last group size repeats, so 1234567 is
  // written as 1'234'567.
  std::string do_grouping() const override { return "\3"; }
  char do_decimal_point() const override { return ','; }
};

TEST(CounterTextWriterTest, AnotherGlobalLocaleFormatsLikeANewStream) {
  Latency latency;
  latency.update(1234567);
  latency.update(3);
  latency.string(true);  // derives the average
  // The locale object owns the new facet and deletes it with its last copy. The previous global
  // locale is kept so that it can be put back.
  const std::locale before = std::locale::global(std::locale(std::locale::classic(), new GroupingPunct()));
  const std::string text = latency.string(true);
  BasicSerializer serializer;
  latency.serialize(serializer, true);
  // Restored before the checks, so a failed expectation cannot leave the changed locale to later
  // tests.
  std::locale::global(before);
  // Grouping applies to integers and to the double average (1234567 + 3) / 2 = 617285. The sum
  // 1234570 needs an exponent at six digits, so it shows only the changed decimal point.
  EXPECT_EQ(text, "units: " + kMicro + ", s~last: 3, s~num: 2, s~min: 3, s~max: 1'234'567, s~sum: 1,23457e+06, "
                  "s~avg: 617'285");
  EXPECT_EQ(serializer.data().str, text);
  // The same counter must return to plain formatting at once, so no text or locale may be kept
  // from the call before.
  EXPECT_EQ(latency.string(true), "units: " + kMicro + ", s~last: 3, s~num: 2, s~min: 3, s~max: 1234567, "
                                  "s~sum: 1.23457e+06, s~avg: 617285");
}

}  // namespace
}  // namespace metrics
}  // namespace kova
