/*
 * Drives three metric counters (historical latency, queue size and queue latency) through small
 * scripts of updates, clock moves, collections and resets. A case's steps go through RunSteps. The
 * text of the live and of the closed window is then compared with the expected strings, and
 * CheckSerialized compares the closed window's serializer calls. The queue size cases share one
 * static manual clock, which the fixture must set before the counter is built. Separate tests
 * cover the stored time-weighted record, the sampling reservoir behind the percentiles, and the
 * fixed type codes and units.
 */
#include "rpc/rpc_counters.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "metrics/serializer.h"
#include "testing/metrics/recording_serializer.h"
#include "testing/rpc/manual_steady_clock.h"

namespace kova {
namespace {

using ::kova::testing::ManualSteadyClock;
using ::kova::testing::RecordingSerializer;
using Historical = metrics::HistoricalLatencyCounterT;
using QueueLatency = metrics::LatencyCounterT<queue::detail::queue_latency_stats_aggregators>;
using QueueSize = queue::QueueSizeCounterT<unsigned long, ManualSteadyClock>;

// The two escapes are the UTF-8 bytes of the micro sign; the letter s is no hex digit, so it ends
// the second one. This must stay above kH and kEmptyLatency, which are built from it during the
// same file's static initialization.
const std::string kMicro = "\xC2\xB5s";

// One step of a script: 'u' update(n), '+' n times ++, '-' -= n, 't' the clock moves n ms,
// 'c' collect, 'r' reset.
struct Step {
  char op;
  // The steps 'c' and 'r' ignore it, and the cases write 0 there.
  uint64_t n;
};

// Serves the two latency counters. '+' and '-' are unknown here and end in ADD_FAILURE, which
// marks the test as failed but lets the remaining steps run.
template <class C>
void RunSteps(C& counter, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    switch (step.op) {
      case 'u': counter.update(step.n); break;
      case 't': ManualSteadyClock::Advance(std::chrono::milliseconds(step.n)); break;
      case 'c': counter.collect(); break;
      case 'r': counter.reset(); break;
      default: ADD_FAILURE() << "unknown step " << step.op;
    }
  }
}

// The queue size counter also takes ++ and -=. '+' loops, so {'+', 3} records the levels 1, 2 and
// 3 as three values, while '-' is one subtraction and records one value: four up and then {'-', 4}
// gives v~num 5, not 8.
template <>
void RunSteps(QueueSize& counter, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    switch (step.op) {
      case '+':
        for (uint64_t i = 0; i < step.n; ++i) ++counter;
        break;
      case '-': counter -= step.n; break;
      case 'u': counter.update(step.n); break;
      case 't': ManualSteadyClock::Advance(std::chrono::milliseconds(step.n)); break;
      case 'c': counter.collect(); break;
      case 'r': counter.reset(); break;
      default: ADD_FAILURE() << "unknown step " << step.op;
    }
  }
}

struct CounterCase {
  const char* name;
  std::vector<Step> steps;
  // The window still open. Until the first collection the closed text shows zeros, whatever the
  // live one holds.
  std::string live;    // string(true) after the steps
  std::string closed;  // string(false) after the steps
};

// GoogleTest puts this into the test's name, so case names must be unique within their suite and
// consist of letters, digits and underscores.
std::string Name(const ::testing::TestParamInfo<CounterCase>& info) { return info.param.name; }

// The closed window's serialization: call order after set_type and set_epoch, and the type.
template <class C>
void CheckSerialized(const C& counter, const std::vector<std::string>& impl_ops, const std::string& closed) {
  RecordingSerializer recording;
  counter.serialize(recording, false);
  // These four calls come first for all three counters, set_units even for the queue size, whose
  // text shows no units. The order of the impl calls after them follows the order of the fields in
  // the text.
  std::vector<std::string> expected = {"set_type", "set_epoch", "set_units", "set_str"};
  expected.insert(expected.end(), impl_ops.begin(), impl_ops.end());
  EXPECT_EQ(recording.ops(), expected);
  // The list comparison above does not stop the test, so this guards the index 3, which is the
  // set_str call.
  ASSERT_GE(recording.calls().size(), 4u);
  EXPECT_EQ(recording.calls()[3].arg, closed);

  metrics::BasicSerializer basic;
  counter.serialize(basic, false);
  EXPECT_EQ(basic.data().type, C::kTypeCode);
  EXPECT_EQ(basic.data().str, closed);
}

// ---- HistoricalLatencyCounterT

class HistoricalTest : public ::testing::TestWithParam<CounterCase> {};

TEST_P(HistoricalTest, Windows) {
  // The counter is owned through its base class pointer; the reference below is valid as long as
  // hold lives.
  boost::intrusive_ptr<metrics::MetricValue> hold(new Historical());
  auto& counter = static_cast<Historical&>(*hold);
  RunSteps(counter, GetParam().steps);
  EXPECT_EQ(counter.string(true), GetParam().live);
  EXPECT_EQ(counter.string(false), GetParam().closed);
  CheckSerialized(counter,
                  {"set_impl:value_last", "set_impl:sample_num", "set_impl:sample_min_max", "set_impl:sample_sum",
                   "set_impl:sample_avg", "set_impl:value_num", "set_impl:value_min_max", "set_impl:value_sum",
                   "set_impl:value_avg"},
                  GetParam().closed);
}

const std::string kH = "units: " + kMicro + ", ";
// The v~ fields run over the counter's whole life, the s~ fields over one window. With 10, 30, a
// collection and 5, the live samples are just the 5, while the values give 10 + 30 + 5 = 45 and 45
// / 3 = 15; the closed window stays at 40 / 2 = 20. A second collection with nothing in between
// replaces the closed samples with zeros but keeps the values. A reset clears the live samples and
// leaves the closed window as it was.
INSTANTIATE_TEST_SUITE_P(
    Sequences, HistoricalTest,
    ::testing::Values(
        CounterCase{"empty", {},
                    kH + "v~last: 0, s~num: 0, s~min: 0, s~max: 0, s~sum: 0, s~avg: 0, v~num: 0, v~min: 0, v~max: 0, "
                         "v~sum: 0, v~avg: 0",
                    kH + "v~last: 0, s~num: 0, s~min: 0, s~max: 0, s~sum: 0, s~avg: 0, v~num: 0, v~min: 0, v~max: 0, "
                         "v~sum: 0, v~avg: 0"},
        CounterCase{"live_window", {{'u', 10}, {'u', 30}},
                    kH + "v~last: 30, s~num: 2, s~min: 10, s~max: 30, s~sum: 40, s~avg: 20, v~num: 2, v~min: 10, "
                         "v~max: 30, v~sum: 40, v~avg: 20",
                    kH + "v~last: 0, s~num: 0, s~min: 0, s~max: 0, s~sum: 0, s~avg: 0, v~num: 0, v~min: 0, v~max: 0, "
                         "v~sum: 0, v~avg: 0"},
        CounterCase{"values_carried_samples_restarted", {{'u', 10}, {'u', 30}, {'c', 0}, {'u', 5}},
                    kH + "v~last: 5, s~num: 1, s~min: 5, s~max: 5, s~sum: 5, s~avg: 5, v~num: 3, v~min: 5, v~max: 30, "
                         "v~sum: 45, v~avg: 15",
                    kH + "v~last: 30, s~num: 2, s~min: 10, s~max: 30, s~sum: 40, s~avg: 20, v~num: 2, v~min: 10, "
                         "v~max: 30, v~sum: 40, v~avg: 20"},
        CounterCase{"empty_window_after_values", {{'u', 8}, {'c', 0}, {'c', 0}},
                    kH + "v~last: 8, s~num: 0, s~min: 0, s~max: 0, s~sum: 0, s~avg: 0, v~num: 1, v~min: 8, v~max: 8, "
                         "v~sum: 8, v~avg: 8",
                    kH + "v~last: 8, s~num: 0, s~min: 0, s~max: 0, s~sum: 0, s~avg: 0, v~num: 1, v~min: 8, v~max: 8, "
                         "v~sum: 8, v~avg: 8"},
        CounterCase{"reset_keeps_values", {{'u', 4}, {'u', 6}, {'r', 0}},
                    kH + "v~last: 6, s~num: 0, s~min: 0, s~max: 0, s~sum: 0, s~avg: 0, v~num: 2, v~min: 4, v~max: 6, "
                         "v~sum: 10, v~avg: 5",
                    kH + "v~last: 0, s~num: 0, s~min: 0, s~max: 0, s~sum: 0, s~avg: 0, v~num: 0, v~min: 0, v~max: 0, "
                         "v~sum: 0, v~avg: 0"}),
    Name);

// ---- QueueSizeCounterT (time under the manual clock; the counter is made at the script start)

class QueueSizeTest : public ::testing::TestWithParam<CounterCase> {
 protected:
  // The clock is static, so the advances of an earlier case would carry over. It is set before the
  // test body builds the counter, which makes the counter's first window start at this instant.
  void SetUp() override { ManualSteadyClock::Set(std::chrono::seconds(1000)); }
};

TEST_P(QueueSizeTest, Windows) {
  boost::intrusive_ptr<metrics::MetricValue> hold(new QueueSize());
  auto& counter = static_cast<QueueSize&>(*hold);
  RunSteps(counter, GetParam().steps);
  EXPECT_EQ(counter.string(true), GetParam().live);
  EXPECT_EQ(counter.string(false), GetParam().closed);
  CheckSerialized(counter,
                  {"set_impl:value_last", "set_impl:value_num", "set_impl:value_min_max", "set_impl:sample_num",
                   "set_impl:sample_min_max", "set_impl:sample_time_weighted_avg"},
                  GetParam().closed);
}

// The levels sum to 55 on the way up (1 to 10) and 45 on the way down (9 to 0). At 100 ms each
// that is 10000 over 2000 ms, so the average is 5.
std::vector<Step> TenUpTenDown() {
  std::vector<Step> steps;
  for (int i = 0; i < 10; ++i) steps.insert(steps.end(), {{'+', 1}, {'t', 100}});
  for (int i = 0; i < 10; ++i) steps.insert(steps.end(), {{'-', 1}, {'t', 100}});
  return steps;
}

// s~twa is the sum of level times duration, divided by the window's length. changed_mid_window: (1
// * 250 + 2 * 750) / 1000 = 1.75. started_late_in_the_window: the 600 ms at level 0 count too, so
// 2 * 400 / 1000 = 0.8. change_after_collection: the level 4 is carried over, so (4 * 500 + 0 *
// 500) / 1000 = 2 with just one sample. A window of length 0 reports 0. With no change in a window
// s~num is 0, yet s~twa still shows the held level.
INSTANTIATE_TEST_SUITE_P(
    Sequences, QueueSizeTest,
    ::testing::Values(
        CounterCase{"new", {}, "v~last: 0, v~num: 0, v~min: 0, v~max: 0, s~num: 0, s~min: 0, s~max: 0, s~twa: 0",
                    "v~last: 0, v~num: 0, v~min: 0, v~max: 0, s~num: 0, s~min: 0, s~max: 0, s~twa: 0"},
        // Every change is one value: 20 of them; levels 1..10..0, 100 ms each, over 2 s.
        CounterCase{"ten_up_ten_down", TenUpTenDown(),
                    "v~last: 0, v~num: 20, v~min: 0, v~max: 10, s~num: 20, s~min: 0, s~max: 10, s~twa: 5",
                    "v~last: 0, v~num: 0, v~min: 0, v~max: 0, s~num: 0, s~min: 0, s~max: 0, s~twa: 0"},
        CounterCase{"window_of_length_0", {{'+', 3}},
                    "v~last: 3, v~num: 3, v~min: 1, v~max: 3, s~num: 3, s~min: 1, s~max: 3, s~twa: 0",
                    "v~last: 0, v~num: 0, v~min: 0, v~max: 0, s~num: 0, s~min: 0, s~max: 0, s~twa: 0"},
        // A level held for the whole rest of the window counts up to the read.
        CounterCase{"level_held", {{'+', 3}, {'t', 1000}},
                    "v~last: 3, v~num: 3, v~min: 1, v~max: 3, s~num: 3, s~min: 1, s~max: 3, s~twa: 3",
                    "v~last: 0, v~num: 0, v~min: 0, v~max: 0, s~num: 0, s~min: 0, s~max: 0, s~twa: 0"},
        CounterCase{"changed_mid_window", {{'+', 1}, {'t', 250}, {'+', 1}, {'t', 750}},
                    "v~last: 2, v~num: 2, v~min: 1, v~max: 2, s~num: 2, s~min: 1, s~max: 2, s~twa: 1.75",
                    "v~last: 0, v~num: 0, v~min: 0, v~max: 0, s~num: 0, s~min: 0, s~max: 0, s~twa: 0"},
        CounterCase{"started_late_in_the_window", {{'t', 600}, {'+', 2}, {'t', 400}},
                    "v~last: 2, v~num: 2, v~min: 1, v~max: 2, s~num: 2, s~min: 1, s~max: 2, s~twa: 0.8",
                    "v~last: 0, v~num: 0, v~min: 0, v~max: 0, s~num: 0, s~min: 0, s~max: 0, s~twa: 0"},
        // Three frames held across two collections: every window reports 3.
        CounterCase{"held_across_collections", {{'+', 3}, {'t', 1000}, {'c', 0}, {'t', 500}, {'c', 0}, {'t', 200}},
                    "v~last: 3, v~num: 3, v~min: 1, v~max: 3, s~num: 0, s~min: 0, s~max: 0, s~twa: 3",
                    "v~last: 3, v~num: 3, v~min: 1, v~max: 3, s~num: 0, s~min: 0, s~max: 0, s~twa: 3"},
        CounterCase{"change_after_collection", {{'+', 4}, {'t', 1000}, {'c', 0}, {'t', 500}, {'-', 4}, {'t', 500}},
                    "v~last: 0, v~num: 5, v~min: 0, v~max: 4, s~num: 1, s~min: 0, s~max: 0, s~twa: 2",
                    "v~last: 4, v~num: 4, v~min: 1, v~max: 4, s~num: 4, s~min: 1, s~max: 4, s~twa: 4"},
        // A reset restarts the window but keeps the level, which goes on counting.
        CounterCase{"reset_keeps_the_level", {{'+', 2}, {'t', 300}, {'r', 0}, {'t', 100}},
                    "v~last: 2, v~num: 2, v~min: 1, v~max: 2, s~num: 0, s~min: 0, s~max: 0, s~twa: 2",
                    "v~last: 0, v~num: 0, v~min: 0, v~max: 0, s~num: 0, s~min: 0, s~max: 0, s~twa: 0"},
        CounterCase{"update_sets_the_level", {{'u', 7}, {'t', 100}, {'u', 1}, {'t', 100}},
                    "v~last: 1, v~num: 2, v~min: 1, v~max: 7, s~num: 2, s~min: 1, s~max: 7, s~twa: 4",
                    "v~last: 0, v~num: 0, v~min: 0, v~max: 0, s~num: 0, s~min: 0, s~max: 0, s~twa: 0"},
        // More taken out than put in wraps, as every level counter does.
        CounterCase{"below_zero_wraps", {{'+', 1}, {'-', 2}},
                    "v~last: 18446744073709551615, v~num: 2, v~min: 1, v~max: 18446744073709551615, s~num: 2, "
                    "s~min: 1, s~max: 18446744073709551615, s~twa: 0",
                    "v~last: 0, v~num: 0, v~min: 0, v~max: 0, s~num: 0, s~min: 0, s~max: 0, s~twa: 0"}),
    Name);

// Takes just the clock setup from the fixture. It must not call GetParam, which has a value in
// TEST_P bodies alone.
TEST_F(QueueSizeTest, SerializedRecordOfTheClosedWindow) {
  QueueSize counter;
  ++counter;
  ManualSteadyClock::Advance(std::chrono::milliseconds(400));
  ++counter;
  ManualSteadyClock::Advance(std::chrono::milliseconds(600));
  counter.collect();
  metrics::BasicSerializer basic;
  counter.serialize(basic, false);
  ASSERT_TRUE(basic.data().sample_time_weighted_avg);
  const auto& twa = *basic.data().sample_time_weighted_avg;
  EXPECT_EQ(twa.last_value, 2u);
  // Level 1 for 400 ms makes the 400. The average adds level 2 for the remaining 600 ms: (400 +
  // 1200) / 1000 = 1.6. A reader of the record therefore can't get the average from accumulated
  // alone.
  EXPECT_DOUBLE_EQ(twa.accumulated, 400.0);  // up to the last change; the held time is not stored
  EXPECT_DOUBLE_EQ(twa.average, 1.6);
  ASSERT_TRUE(basic.data().value_last);
  EXPECT_EQ(*basic.data().value_last, 2u);
}

// ---- LatencyCounterT over queue_latency_stats_aggregators

class QueueLatencyTest : public ::testing::TestWithParam<CounterCase> {};

std::vector<Step> Samples(uint64_t from, uint64_t to) {
  std::vector<Step> steps;
  if (from <= to) {
    for (uint64_t v = from; v <= to; ++v) steps.push_back({'u', v});
  } else {
    for (uint64_t v = from; v >= to; --v) steps.push_back({'u', v});
  }
  return steps;
}

// The comma fold appends the parts from left to right, so the steps keep their order. Callers
// spell out std::vector<Step> for a literal part, because a bare braced list gives the template no
// type to deduce.
template <class... Parts>
std::vector<Step> Concat(Parts... parts) {
  std::vector<Step> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

TEST_P(QueueLatencyTest, Windows) {
  boost::intrusive_ptr<metrics::MetricValue> hold(new QueueLatency());
  auto& counter = static_cast<QueueLatency&>(*hold);
  RunSteps(counter, GetParam().steps);
  EXPECT_EQ(counter.string(true), GetParam().live);
  EXPECT_EQ(counter.string(false), GetParam().closed);
  CheckSerialized(counter,
                  {"set_impl:sample_last", "set_impl:value_num", "set_impl:value_min_max", "set_impl:sample_num",
                   "set_impl:sample_min_max", "set_impl:sample_sum", "set_impl:sample_avg",
                   "set_impl:sample_p95_data", "set_impl:sample_data_p99"},
                  GetParam().closed);
}

const std::string kEmptyLatency = "units: " + kMicro +
                                  ", s~last: 0, v~num: 0, v~min: 0, v~max: 0, s~num: 0, s~min: 0, s~max: 0, "
                                  "s~sum: 0, s~avg: 0, s~p95: 0, s~p99: 0";
// The expected percentiles agree with interpolation at rank p * (n + 1): for 1 to 100, 0.95 * 101
// = 95.95 lies between the samples 95 and 96 and gives 95.95, and 0.99 * 101 gives 99.99. A single
// sample is its own percentile. Here the last value belongs to the window (s~last), so a
// collection or a reset returns it to 0, unlike v~last in the other two counters.
INSTANTIATE_TEST_SUITE_P(
    Sequences, QueueLatencyTest,
    ::testing::Values(
        CounterCase{"empty_reservoir", {}, kEmptyLatency, kEmptyLatency},
        // Fed in descending order: the percentiles come from the sorted samples.
        CounterCase{"one_to_hundred", Samples(100, 1),
                    "units: " + kMicro +
                        ", s~last: 1, v~num: 100, v~min: 1, v~max: 100, s~num: 100, s~min: 1, s~max: 100, "
                        "s~sum: 5050, s~avg: 50.5, s~p95: 95.95, s~p99: 99.99",
                    kEmptyLatency},
        CounterCase{"one_sample", {{'u', 42}},
                    "units: " + kMicro +
                        ", s~last: 42, v~num: 1, v~min: 42, v~max: 42, s~num: 1, s~min: 42, s~max: 42, "
                        "s~sum: 42, s~avg: 42, s~p95: 42, s~p99: 42",
                    kEmptyLatency},
        // After a collection the live window starts over (the value aggregates stay).
        CounterCase{"after_collection", Concat(Samples(1, 100), std::vector<Step>{{'c', 0}}),
                    "units: " + kMicro +
                        ", s~last: 0, v~num: 100, v~min: 1, v~max: 100, s~num: 0, s~min: 0, s~max: 0, "
                        "s~sum: 0, s~avg: 0, s~p95: 0, s~p99: 0",
                    "units: " + kMicro +
                        ", s~last: 100, v~num: 100, v~min: 1, v~max: 100, s~num: 100, s~min: 1, s~max: 100, "
                        "s~sum: 5050, s~avg: 50.5, s~p95: 95.95, s~p99: 99.99"},
        CounterCase{"new_window_after_collection", Concat(Samples(1, 100), std::vector<Step>{{'c', 0}, {'u', 7}}),
                    "units: " + kMicro +
                        ", s~last: 7, v~num: 101, v~min: 1, v~max: 100, s~num: 1, s~min: 7, s~max: 7, "
                        "s~sum: 7, s~avg: 7, s~p95: 7, s~p99: 7",
                    "units: " + kMicro +
                        ", s~last: 100, v~num: 100, v~min: 1, v~max: 100, s~num: 100, s~min: 1, s~max: 100, "
                        "s~sum: 5050, s~avg: 50.5, s~p95: 95.95, s~p99: 99.99"},
        CounterCase{"reset", Concat(Samples(1, 10), std::vector<Step>{{'r', 0}}),
                    "units: " + kMicro +
                        ", s~last: 0, v~num: 10, v~min: 1, v~max: 10, s~num: 0, s~min: 0, s~max: 0, "
                        "s~sum: 0, s~avg: 0, s~p95: 0, s~p99: 0",
                    kEmptyLatency}),
    Name);

TEST(QueueLatencyReservoirTest, HoldsAtMost512AndIsReproducible) {
  QueueLatency a;
  QueueLatency b;
  uint32_t state = 7;
  for (int i = 0; i < 5000; ++i) {
    // Unsigned arithmetic wraps at 32 bits, so the sequence is the same on each run and both
    // counters get equal input.
    state = state * 1664525u + 1013904223u;
    uint64_t v = state % 100000;
    a.update(v);
    b.update(v);
    // Index 511 is the 512th update, the one that fills the reservoir; the later ones must not
    // make it grow.
    if (i == 511) {
      EXPECT_EQ(a.reservoir_size(), 512u);
    }
  }
  EXPECT_EQ(a.reservoir_size(), 512u);
  EXPECT_EQ(a.string(true), b.string(true));  // same seed, same draws
  a.collect();
  b.collect();
  // The collection hands the samples to the closed window and leaves the live reservoir empty.
  EXPECT_EQ(a.reservoir_size(), 0u);
  metrics::BasicSerializer sa;
  metrics::BasicSerializer sb;
  a.serialize(sa, false);
  b.serialize(sb, false);
  ASSERT_TRUE(sa.data().sample_p95_data);
  ASSERT_TRUE(sa.data().sample_data_p99);
  EXPECT_EQ(*sa.data().sample_p95_data, *sb.data().sample_p95_data);
  EXPECT_EQ(*sa.data().sample_data_p99, *sb.data().sample_data_p99);
  // Uniform values in [0, 100000): the sampled percentiles are near 95000 and 99000.
  EXPECT_NEAR(*sa.data().sample_p95_data, 95000, 3000);
  // For 512 samples the standard error at the 99th percentile is about sqrt(0.99 * 0.01 / 512) =
  // 0.44% of the range, or 440, so 1500 is over three times that. As the input and the draws
  // repeat, the result does not vary between runs.
  EXPECT_NEAR(*sa.data().sample_data_p99, 99000, 1500);
  EXPECT_LE(*sa.data().sample_p95_data, *sa.data().sample_data_p99);
}

TEST(QueueLatencyReservoirTest, LateSamplesStillReachTheReservoir) {
  // 512 small samples, then 4488 large ones: reservoir sampling keeps about 90% large ones,
  // so the 95th percentile of the window is a large value (a reservoir that stopped taking
  // samples at 512 would report a small one).
  QueueLatency counter;
  // About 512 * 512 / 5000 = 52 small samples are expected to remain. Sorted, they take the lowest
  // ranks, far below the 95th percentile near rank 487, whose neighbours are then both 1000. That
  // is why the exact comparison below holds.
  for (int i = 0; i < 512; ++i) counter.update(1);
  for (int i = 0; i < 4488; ++i) counter.update(1000);
  counter.collect();
  metrics::BasicSerializer s;
  counter.serialize(s, false);
  ASSERT_TRUE(s.data().sample_p95_data);
  EXPECT_EQ(*s.data().sample_p95_data, 1000.0);
  ASSERT_TRUE(s.data().sample_min_max);
  EXPECT_EQ(s.data().sample_min_max->min, 1u);
}

// The codes are written out as literals because CheckSerialized compares with C::kTypeCode, which
// would move along with a changed set of aggregates. The queue size counter is used with its
// default clock here, as no time is measured.
TEST(CounterTypeCodesTest, Codes) {
  EXPECT_EQ(Historical().type_code(), 0xD8000D800ULL);
  EXPECT_EQ(QueueLatency().type_code(), 0x180D80001801ULL);
  EXPECT_EQ(queue::QueueSizeCounterT<unsigned long>().type_code(), 0x2180001800ULL);
  EXPECT_EQ(Historical().units(), kMicro);
  EXPECT_EQ(QueueLatency().units(), kMicro);
  EXPECT_EQ(queue::QueueSizeCounterT<unsigned long>().units(), "");
}

}  // namespace
}  // namespace kova
