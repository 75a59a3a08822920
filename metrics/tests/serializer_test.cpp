/*
 * Checks what MetricKey::serialize passes to a serializer, for one table row per kind of value.
 * The rows drive two parameterized tests: one compares the recorded calls in order, the other
 * compares the record that BasicSerializer builds from them, using SetFields to see which
 * optionals are set. The plain tests after them cover a key without a value, the numbers of a
 * tagged latency metric, and repeated setter calls.
 */
#include "metrics/serializer.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "metrics/metric.h"
#include "metrics/metric_string.h"
#include "testing/metrics/recording_serializer.h"

namespace kova {
namespace metrics {
namespace {

using KeyPtr = boost::intrusive_ptr<MetricKey>;
using Unit = UnitCounterT<uint64_t>;
using Latency = LatencyCounterT<latency_aggregators>;
using Simple = SimpleUnitCounterT<uint64_t>;
using kova::testing::RecordingSerializer;

// Names of the optionals of a record that are set.
std::vector<std::string> SetFields(const MetricData& d) {
  std::vector<std::string> out;
  // These names must match the kind strings in kValueCases, because the two lists are compared as
  // text.
  auto note = [&out](bool set, const char* name) {
    if (set) out.push_back(name);
  };
  note(bool(d.epoch), "epoch");
  note(bool(d.value_last), "value_last");
  note(bool(d.sample_last), "sample_last");
  note(bool(d.value_num), "value_num");
  note(bool(d.value_min_max), "value_min_max");
  note(bool(d.value_sum), "value_sum");
  note(bool(d.value_avg), "value_avg");
  note(bool(d.sample_num), "sample_num");
  note(bool(d.sample_min_max), "sample_min_max");
  note(bool(d.sample_sum), "sample_sum");
  note(bool(d.sample_avg), "sample_avg");
  note(bool(d.sample_rate), "sample_rate");
  note(bool(d.sample_frequency), "sample_frequency");
  note(bool(d.sample_time_weighted_avg), "sample_time_weighted_avg");
  note(bool(d.sample_data_p90), "sample_data_p90");
  note(bool(d.sample_p95_data), "sample_p95_data");
  note(bool(d.sample_data_p99), "sample_data_p99");
  return out;
}

// One row of expectations. It holds a factory rather than a value, so each key under test gets a
// fresh object.
struct ValueCase {
  const char* name;
  std::function<MetricValue*()> make;
  uint64_t type;
  std::string units;
  std::vector<std::string> impls;  // set_impl kinds in order
};

const ValueCase kValueCases[] = {
    {"unit", [] { return new Unit("ops"); }, 0x180000000ULL, "ops", {"value_last", "sample_num", "sample_min_max"}},
    {"latency", [] { return new Latency(); }, 0xD80000000ULL, "\xC2\xB5s",
     {"sample_last", "sample_num", "sample_min_max", "sample_sum", "sample_avg"}},
    {"simple", [] { return new Simple(); }, 0, "", {"value_last"}},
    {"frequency", [] { return new FrequencyCounter(); }, 0x2080000000ULL, "", {"sample_num", "sample_frequency"}},
    {"rate", [] { return new RateCounter("B"); }, 0x1800000000ULL, "B", {"sample_sum", "sample_rate"}},
    {"string", [] { return new MetricString("hello"); }, 6, "", {}},
};

class SerializeTest : public ::testing::TestWithParam<ValueCase> {};

// The value calls must be the same for both kinds of key; only the naming calls at the front
// differ.
TEST_P(SerializeTest, CallOrderOfAPlainAndAnInstanceKey) {
  const ValueCase& c = GetParam();
  KeyPtr root(new MetricKey("/"));
  for (bool instance : {false, true}) {
    KeyPtr key = instance ? root->key("k")->instance("ep=a") : root->key("k");
    // Kept in a pointer of its own so that the expected epoch and text below are read from the
    // very object the key serialized.
    boost::intrusive_ptr<MetricValue> value(c.make());
    key->reset_value(value);
    RecordingSerializer rec;
    key->serialize(rec, false);

    std::vector<RecordingSerializer::Call> expected;
    // An instance key reports the fixed name "instance" and carries its identity in the tags; the
    // parent's name "k" does not appear in the calls.
    if (instance) {
      expected.push_back({"set_name", "", "instance"});
      expected.push_back({"set_tags", "", "ep=a"});
    } else {
      expected.push_back({"set_name", "", "k"});
    }
    expected.push_back({"set_type", "", std::to_string(c.type)});
    auto epoch = std::chrono::duration_cast<std::chrono::milliseconds>(value->wall_start().time_since_epoch());
    expected.push_back({"set_epoch", "", std::to_string(epoch.count())});
    // Strings get no set_units call at all, while the other values get one even when their units
    // are empty, as in the "simple" row.
    if (c.type != MetricString::kTypeCode) expected.push_back({"set_units", "", c.units});
    expected.push_back({"set_str", "", value->string(false)});
    // Must be an ASSERT: with fewer recorded calls the copy on the next line would run past the
    // end.
    ASSERT_GE(rec.calls().size(), expected.size());
    std::vector<RecordingSerializer::Call> head(rec.calls().begin(), rec.calls().begin() + expected.size());
    // The whole list is compared, so an extra, missing or reordered call fails. The "simple" row
    // on the plain key gives set_name, set_type, set_epoch, set_units, set_str,
    // set_impl:value_last.
    EXPECT_EQ(rec.ops(), [&] {
      std::vector<std::string> ops;
      for (const auto& e : expected) ops.push_back(e.op);
      for (const auto& k : c.impls) ops.push_back("set_impl:" + k);
      return ops;
    }());
    // Arguments are checked for the leading calls alone; those of the set_impl calls are not
    // compared here.
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(head[i].arg, expected[i].arg) << head[i].op;
  }
}

TEST_P(SerializeTest, BasicSerializerSetsExactlyTheFieldsOfTheClass) {
  const ValueCase& c = GetParam();
  KeyPtr root(new MetricKey("/"));
  KeyPtr key = root->key("k");
  key->reset_value(c.make());
  BasicSerializer serializer;
  key->serialize(serializer, true);
  const MetricData& d = serializer.data();
  EXPECT_EQ(d.type, c.type);
  EXPECT_EQ(d.name, "k");
  EXPECT_EQ(d.units, c.units);
  EXPECT_EQ(d.str, key->value_string(true));
  EXPECT_EQ(d.tags, "");
  // The epoch is expected for every row, so it is added here and not in the table. Both lists are
  // sorted because SetFields uses its own fixed order, and full equality also catches a field set
  // beyond the table: "rate" must give exactly epoch, sample_rate and sample_sum.
  std::vector<std::string> fields{"epoch"};
  fields.insert(fields.end(), c.impls.begin(), c.impls.end());
  std::vector<std::string> got = SetFields(d);
  std::sort(fields.begin(), fields.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, fields);
}

// The row name becomes part of the test name, so a new row needs a unique one made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllValues, SerializeTest, ::testing::ValuesIn(kValueCases),
                         [](const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

TEST(SerializerTest, KeyWithoutValueGivesItsNameAlone) {
  KeyPtr root(new MetricKey("/"));
  RecordingSerializer rec;
  root->key("empty")->serialize(rec, true);
  EXPECT_EQ(rec.ops(), std::vector<std::string>{"set_name"});
  EXPECT_EQ(rec.calls()[0].arg, "empty");

  BasicSerializer basic;
  root->key("empty")->serialize(basic, false);
  const MetricData& d = basic.data();
  // A type of 0 does not by itself mean "no value", since the "simple" row has it too; here the
  // epoch is unset as well.
  EXPECT_EQ(d.type, 0u);
  EXPECT_EQ(d.name, "empty");
  EXPECT_EQ(d.units, "");
  EXPECT_EQ(d.str, "");
  EXPECT_EQ(d.tags, "");
  EXPECT_TRUE(SetFields(d).empty());
}

// Updates of 10 and 30 must give last 30, count 2, minimum 10, maximum 30, sum 40 and average 40 /
// 2 = 20, all read after collect().
TEST(SerializerTest, InstanceLatencyRecord) {
  KeyPtr root(new MetricKey("/"));
  Metric<Latency> handle(root->key("t"), tags("ep", "x"));
  handle->update(10);
  handle->update(30);
  handle->collect();
  BasicSerializer s;
  handle.key()->serialize(s, false);
  const MetricData& d = s.data();
  EXPECT_EQ(d.name, "instance");
  EXPECT_EQ(d.tags, "ep=x");
  EXPECT_EQ(d.units, "\xC2\xB5s");
  EXPECT_EQ(*d.sample_last, 30u);
  EXPECT_EQ(*d.sample_num, 2u);
  EXPECT_EQ(d.sample_min_max->min, 10u);
  EXPECT_EQ(d.sample_min_max->max, 30u);
  EXPECT_EQ(*d.sample_sum, 40.0);
  EXPECT_EQ(*d.sample_avg, 20.0);
  EXPECT_EQ(d.epoch->count(),
            std::chrono::duration_cast<std::chrono::milliseconds>(handle->wall_start().time_since_epoch()).count());
}

// The last call wins and nothing is merged: {1, 2} followed by {3, 4} leaves a minimum of 3, not
// 1. The subkey call at the end must not disturb the name "b".
TEST(SerializerTest, LaterCallsOverwrite) {
  BasicSerializer s;
  s.set_impl(aggregation::sample_min_max{1, 2});
  s.set_impl(aggregation::sample_min_max{3, 4});
  s.set_impl(aggregation::value_last{5});
  s.set_impl(aggregation::value_last{6});
  s.set_epoch(std::chrono::milliseconds(1));
  s.set_epoch(std::chrono::milliseconds(2));
  s.set_name("a");
  s.set_name("b");
  s.subkey("ignored");
  EXPECT_EQ(s.data().sample_min_max->min, 3u);
  EXPECT_EQ(s.data().sample_min_max->max, 4u);
  EXPECT_EQ(*s.data().value_last, 6u);
  EXPECT_EQ(s.data().epoch->count(), 2);
  EXPECT_EQ(s.data().name, "b");
}

}  // namespace
}  // namespace metrics
}  // namespace kova
