/*
 * Checks how a Metric handle ties a typed counter to a key in the metric tree, and what happens
 * when the place is already taken by another type. Without tags the handle uses the value on the
 * key itself; with tags it uses an instance of the key and leaves a counter of the same type on
 * the key. The fixture gives the handle tests a fresh root. The mismatch cases first place a
 * value, then build a handle of another type and compare the exception, the log record and the
 * value left behind. Shorter tests cover tags, MetricString and the latency stopwatch.
 */
#include "metrics/metric.h"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "metrics/metric_string.h"
#include "metrics/serializer.h"
#include "testing/log_capture.h"
#include "testing/metrics/metric_key_peer.h"

namespace kova {
namespace metrics {
namespace {

using KeyPtr = boost::intrusive_ptr<MetricKey>;
using Unit = UnitCounterT<uint64_t>;
using Latency = LatencyCounterT<latency_aggregators>;
using Simple = SimpleUnitCounterT<uint64_t>;

class MetricTest : public ::testing::Test {
 protected:
  KeyPtr root_{new MetricKey("/")};
};

// The type code of the key's value, without creating one.
uint64_t ValueCode(MetricKey& key) {
  // The factory is the probe: it runs when the key has no value, sets the flag and hands back a
  // null pointer. The flag is tested before value is touched, so an empty key gives ~0 and no null
  // pointer is followed.
  bool created = false;
  auto value = key.get_or_create_value([&created] {
    created = true;
    return boost::intrusive_ptr<MetricValue>();
  });
  return created ? ~0ULL : value->type_code();
}

TEST_F(MetricTest, WithoutTagsTheValueLivesOnTheKey) {
  KeyPtr k = root_->key("k");
  Metric<Unit> handle(k);
  handle->update(5);
  EXPECT_EQ(handle.key(), k);
  EXPECT_EQ(k->value_string(true), "v~last: 5, s~num: 1, s~min: 5, s~max: 5");
}

TEST_F(MetricTest, TagsPutTheValueOnAnInstanceAndAZeroCounterOnTheKey) {
  KeyPtr k = root_->key("k");
  Metric<Latency> handle(k, tags("ep", "10.0.0.1/24"));
  handle->update(12);
  // The slash in the tag value turns into a backslash in the instance name. The lookup with the
  // plain slash below still finds this key, so instance() maps names the same way.
  EXPECT_EQ(handle.key()->name(), "ep=10.0.0.1\\24");
  EXPECT_TRUE(handle.key()->is_instance());
  EXPECT_EQ(root_->key("k")->instance("ep=10.0.0.1/24"), handle.key());
  EXPECT_EQ(ValueCode(*k), Latency::kTypeCode);
  // The update of 12 went to the instance, so the counter on the key shows zeros. C2 B5 is the
  // micro sign in UTF-8.
  EXPECT_EQ(k->value_string(true),
            "units: \xC2\xB5s, s~last: 0, s~num: 0, s~min: 0, s~max: 0, s~sum: 0, s~avg: 0");
}

TEST_F(MetricTest, HandlesOfOneTypeAndTagsShareOneCounter) {
  tags t("ep", "a");
  Metric<Unit> first(root_->key("k"), t);
  Metric<Unit> second(root_->key("k"), t);
  Metric<Unit> untagged(root_->key("k"));
  EXPECT_EQ(first.counter(), second.counter());
  EXPECT_NE(first.counter(), untagged.counter());
  ++*first;
  ++*second;
  EXPECT_EQ(first->string(true), "v~last: 2, s~num: 2, s~min: 1, s~max: 2");
}

TEST_F(MetricTest, HandleKeepsKeyAndValueAlive) {
  MetricKey* raw;
  {
    Metric<Unit> handle(root_->key("a/b"));
    raw = handle.key().get();
    EXPECT_EQ(kova::testing::KeyCount(*raw), 1);
    // One of the two references is the temporary returned by this expression; the test itself
    // holds no other on "a", only the handle's on "b".
    EXPECT_EQ(kova::testing::KeyCount(*root_->key("a")), 2);
    root_->sweep_released_subkeys();
    EXPECT_EQ(handle.key()->name(), "b");
  }
  // A key with no references stays in memory until the sweep, so raw may still be read here but
  // not after the next line.
  EXPECT_EQ(kova::testing::KeyCount(*raw), 0);
  root_->sweep_released_subkeys();
  MetricKey::subkey_map left;
  root_->subkeys(&left);
  EXPECT_TRUE(left.empty());
}

// A value of another class that claims the code of UnitCounterT.
struct SameCodeValue : MetricValue {
  // With the code of UnitCounterT in a different class, this value shows that equal codes alone do
  // not let a handle in.
  SameCodeValue() : MetricValue(Unit::kTypeCode) {}
  std::string string(bool) override { return "impostor"; }
  void serialize_impl(Serializer&, bool) const override {}
};

struct MismatchCase {
  const char* name;
  std::function<void(MetricKey&)> hold;   // puts the first value on the key
  std::function<void(KeyPtr)> make;       // builds the handle of another type
  // The code found on the key comes first, then the one the handle wanted: a MetricString with
  // code 6 under a Unit handle gives "6 != 6442450944".
  const char* message;
};

class MetricMismatchTest : public MetricTest, public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(MetricMismatchTest, AnotherTypeIsRefusedAndTheValueStays) {
  const MismatchCase& c = GetParam();
  KeyPtr k = root_->key("k");
  c.hold(*k);
  uint64_t before = ValueCode(*k);
  kova::testing::LogCapture capture;
  try {
    c.make(k);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
  auto line = capture.FindTag("errorCode:MXLIB200");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, c.message);
  EXPECT_EQ(line->level, log_level::kError);
  EXPECT_EQ(line->component, "kova-metrics");
  EXPECT_EQ(ValueCode(*k), before);
  MetricKey::subkey_map children;
  k->subkeys(&children);
  EXPECT_TRUE(children.empty());  // with tags, nothing was made on the instance
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MetricMismatchTest,
    ::testing::Values(
        MismatchCase{"simple_on_latency", [](MetricKey& k) { Metric<Latency> h(&k); },
                     [](KeyPtr k) { Metric<Simple> h(k); }, "Metric: wrong value type (57982058496 != 0)"},
        MismatchCase{"unit_on_string", [](MetricKey& k) { k.reset_value(new MetricString("s")); },
                     [](KeyPtr k) { Metric<Unit> h(k); }, "Metric: wrong value type (6 != 6442450944)"},
        MismatchCase{"tagged_rate_on_frequency", [](MetricKey& k) { Metric<FrequencyCounter> h(&k); },
                     [](KeyPtr k) { Metric<RateCounter> h(k, tags("ep", "a")); },
                     "Metric: wrong value type (139586437120 != 103079215104)"},
        MismatchCase{"same_code_other_class", [](MetricKey& k) { k.reset_value(new SameCodeValue()); },
                     [](KeyPtr k) { Metric<Unit> h(k); }, "Metric: wrong value type (6442450944 != 6442450944)"}),
    [](const ::testing::TestParamInfo<MismatchCase>& info) { return std::string(info.param.name); });

TEST_F(MetricTest, TaggedInstanceOfAnotherTypeIsRefused) {
  KeyPtr k = root_->key("k");
  k->instance("ep=a")->reset_value(new MetricString());
  kova::testing::LogCapture capture;
  EXPECT_THROW(Metric<Unit>(k, tags("ep", "a")), std::runtime_error);
  EXPECT_EQ(ValueCode(*k), Unit::kTypeCode);  // the plain key passed and got its counter
}

TEST(TagsTest, Text) {
  struct {
    tags list;
    const char* text;
  } cases[] = {
      {tags(), ""},
      {tags("", ""), "="},
      {tags("ep", "a"), "ep=a"},
      {tags("ep", "a").add("pr", "1"), "ep=a,pr=1"},
      {tags("k", "a/b,c=d"), "k=a/b,c=d"},  // nothing is escaped
  };
  for (const auto& c : cases) EXPECT_EQ(c.list.to_string(), c.text);
}

TEST(MetricStringTest, CurrentAndPreviousTexts) {
  MetricString s("start");
  EXPECT_EQ(s.string(true), "start");
  EXPECT_EQ(s.string(false), "");
  s.update("one");
  s += "+two";
  EXPECT_EQ(s.current(), "one+two");
  // collect() copies the current text to the previous one and leaves the current in place, while
  // reset() below clears the current alone.
  s.collect();
  EXPECT_EQ(s.previous(), "one+two");
  EXPECT_EQ(s.current(), "one+two");
  s.reset();
  EXPECT_EQ(s.current(), "");
  EXPECT_EQ(s.string(false), "one+two");
}

TEST(LatencyStopwatchTest, EachScopeRecordsItsWholeMicroseconds) {
  KeyPtr root(new MetricKey("/"));
  Metric<Latency> handle(root->key("t"));
  {
    LatencyStopwatchT<Latency> watch(handle);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The short scope is bracketed by readings of our own: a loaded machine may stretch it.
  const auto short_start = std::chrono::steady_clock::now();
  { LatencyStopwatchT<Latency> watch(*handle); }
  const auto short_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - short_start);
  BasicSerializer serializer;
  handle->serialize(serializer, true);
  const MetricData& d = serializer.data();
  EXPECT_EQ(*d.sample_num, 2u);
  // sleep_for never returns early, so the first scope records at least 2000 microseconds.
  EXPECT_GE(d.sample_min_max->max, 2000u);
  // The short scope lies between our two readings, and cutting to whole microseconds keeps that
  // order, so its record cannot exceed short_us.
  EXPECT_LE(d.sample_min_max->min, static_cast<uint64_t>(short_us.count()));
  EXPECT_EQ(*d.sample_last, d.sample_min_max->min);  // the second, short scope came last
}

}  // namespace
}  // namespace metrics
}  // namespace kova
