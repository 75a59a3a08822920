// The RPC publisher's reports: the tree against the registry, parseReportValue, the report tags,
// the flush interval and the registration from the configuration; shipped in-process to the
// recording collector and once across two processes.
#include "runtime/rpc_publisher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/json_parser.hpp>

#include "metrics/counters.h"
#include "metrics/log.h"
#include "metrics/metric.h"
#include "rpc/log.h"
#include "runtime/registry_post_init_configure.h"
#include "runtime/tests/rpc_publisher_test_support.h"
#include "testing/log_capture.h"
#include "testing/network_namespace.h"
#include "testing/outside_program.h"

namespace kova {
namespace metrics {
namespace {

using ::ostrim::kova::metrics::MetricKeyMsg;
using ::ostrim::kova::metrics::MetricsReportMsg;
using ::ostrim::kova::metrics::MetricValueMsg;
using testing::Child;
using testing::Children;
using testing::TagValue;

// Asks the system's own command, so the expected source tag doesn't come from the code under test.
// A name longer than the buffer is put together from several reads, and the trailing line break is
// removed because the tag has none. If the command can't be started, the result is empty.
std::string HostNameOfTheMachine() {
  FILE* pipe = ::popen("hostname", "r");
  if (pipe == nullptr) return "";
  char buffer[256] = {0};
  std::string out;
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Names of the fields a message has set, in declaration order.
std::vector<std::string> SetFields(const google::protobuf::Message& message) {
  // ListFields leaves out unset singular fields and empty repeated ones, so comparing the names
  // shows both what was filled and what was left alone. A field explicitly set to 0 is still
  // listed, as the "type" check further down relies on.
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  message.GetReflection()->ListFields(message, &fields);
  std::vector<std::string> names;
  for (const auto* field : fields) names.push_back(field->name());
  return names;
}

// ---------------------------------------------------------------------------------------------
// parseReportValue

TEST(ParseReportValueTest, InstanceTagItems) {
  struct Case {
    const char* tags;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  // Items are split at commas and then at their first '='. An item survives with a key of at least
  // two characters and a non-empty value. In "ab=1,c=2,=3,x" just ab=1 passes: c is too short,
  // "=3" has no key and x has no '='. In "xy==2" the second '=' belongs to the value.
  const Case cases[] = {
      {"ab=1,c=2,=3,x", {{"ab", "1"}}},
      {"op=read", {{"op", "read"}}},
      {"key=", {}},
      {"=value", {}},
      {"a=1", {}},
      {"xy", {}},
      {",,xy=1,,", {{"xy", "1"}}},
      {"xy==2", {{"xy", "=2"}}},
      {"abc=d=e,zz=2", {{"abc", "d=e"}, {"zz", "2"}}},
      {"ab=1,", {{"ab", "1"}}},
      {",", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tags);
    MetricData data;
    data.type = 7;
    data.tags = c.tags;
    // A fresh message for each row, since tags are a repeated field and those of an earlier row
    // could otherwise show up in this one.
    MetricValueMsg value;
    parseReportValue(data, value);
    std::vector<std::pair<std::string, std::string>> got;
    // Copied in message order, so the comparison also checks that tags keep the order of the
    // string.
    for (const auto& tag : value.tags()) got.emplace_back(tag.key(), tag.value());
    EXPECT_EQ(c.expected, got);
  }
}

// The aggregates get different numbers, so two fields swapped in the conversion show up as a wrong
// value and not as a lucky match.
TEST(ParseReportValueTest, EveryAggregateLandsInItsField) {
  MetricData data;
  // This needs 36 bits. Cut to 32 bits it would become 0x80000000, so the check below also guards
  // the width of the type field.
  data.type = 0xd80000000ULL;
  data.epoch = std::chrono::milliseconds(1234);
  // The second escape ends before the s, which is no hex digit. The bytes must come through
  // unchanged.
  data.units = "\xC2\xB5s";
  data.str = "s~num: 8";
  data.value_last = 1;
  data.sample_last = 2;
  data.value_num = 3;
  data.value_min_max = aggregation::value_min_max{4, 5};
  data.value_sum = 6.5;
  data.value_avg = 7.5;
  data.sample_num = 8;
  data.sample_min_max = aggregation::sample_min_max{9, 10};
  data.sample_sum = 11.5;
  data.sample_avg = 12.5;
  data.sample_rate = 13.5;
  data.sample_frequency = 14.5;
  // This aggregate has two members, and sample_twa is expected to carry the average. With 99 in
  // last_value, a mix-up would read 99 instead of 15.5.
  aggregation::sample_time_weighted_avg twa;
  twa.last_value = 99;
  twa.average = 15.5;
  data.sample_time_weighted_avg = twa;
  data.sample_data_p90 = 16.5;
  data.sample_p95_data = 17.5;
  data.sample_data_p99 = 18.5;
  MetricValueMsg value;
  parseReportValue(data, value);
  EXPECT_EQ(0xd80000000ULL, value.type());
  EXPECT_EQ(1234u, value.timestamp());
  EXPECT_EQ("\xC2\xB5s", value.units());
  EXPECT_EQ("s~num: 8", value.text());
  EXPECT_DOUBLE_EQ(1, value.value_last());
  EXPECT_DOUBLE_EQ(2, value.sample_last());
  EXPECT_EQ(3u, value.value_num());
  EXPECT_DOUBLE_EQ(4, value.value_min());
  EXPECT_DOUBLE_EQ(5, value.value_max());
  EXPECT_DOUBLE_EQ(6.5, value.value_sum());
  EXPECT_DOUBLE_EQ(7.5, value.value_avg());
  EXPECT_EQ(8u, value.sample_num());
  EXPECT_DOUBLE_EQ(9, value.sample_min());
  EXPECT_DOUBLE_EQ(10, value.sample_max());
  EXPECT_DOUBLE_EQ(11.5, value.sample_sum());
  EXPECT_DOUBLE_EQ(12.5, value.sample_avg());
  EXPECT_DOUBLE_EQ(13.5, value.sample_rate());
  EXPECT_DOUBLE_EQ(14.5, value.sample_freq());
  EXPECT_DOUBLE_EQ(15.5, value.sample_twa());
  EXPECT_DOUBLE_EQ(16.5, value.sample_p90());
  EXPECT_DOUBLE_EQ(17.5, value.sample_p95());
  EXPECT_DOUBLE_EQ(18.5, value.sample_p99());
  // The message has these fields, but no aggregate set above belongs to them. They must stay
  // absent and not be sent as zero, which a receiver could take for a measurement.
  for (bool present : {value.has_value_rate(), value.has_value_freq(), value.has_value_p50(), value.has_sample_p50(),
                       value.has_sample_p75()}) {
    EXPECT_FALSE(present) << "never filled";
  }
  // Unsigned values beyond 2^53 keep their magnitude as doubles.
  data.value_last = 0xFFFFFFFFFFFFFFFFULL;
  // The same message is filled a second time, so the new value has to replace the 1 from before. A
  // double can't hold 2^64 - 1 exactly; the result and the literal both round to 2^64. A detour
  // through a signed integer would give -1 instead.
  parseReportValue(data, value);
  EXPECT_DOUBLE_EQ(18446744073709551615.0, value.value_last());
}

// The type is written even when it is 0, while an aggregate, text or timestamp that the record
// lacks leaves no trace in the message.
TEST(ParseReportValueTest, OnlyWhatTheRecordHolds) {
  MetricData data;
  data.type = 0;
  MetricValueMsg value;
  parseReportValue(data, value);
  EXPECT_EQ((std::vector<std::string>{"type"}), SetFields(value));
}

// Takes one real counter through the whole path: create it under the key, record a single sample,
// serialize it and convert the serializer's record. The resulting type must equal the counter's
// own kTypeCode. The returned names show which aggregates that counter kind ships.
template <class T>
std::vector<std::string> FieldsOf(MetricKey& root, const std::string& name, uint64_t sample) {
  Metric<T> metric(root.key(name));
  metric->update(sample);
  BasicSerializer serializer;
  metric.value()->serialize(serializer, true);
  MetricValueMsg value;
  parseReportValue(serializer.data(), value);
  EXPECT_EQ(T::kTypeCode, value.type()) << name;
  return SetFields(value);
}

// The lists are exact, so an aggregate that appears in or vanishes from a counter kind fails here.
// Of the five kinds, latency is the one that sends units. No list contains tags because the
// metrics are created without instance tags. Each kind uses its own name, as they share one root.
TEST(ParseReportValueTest, CounterKindsOfTheMetricsLibrary) {
  boost::intrusive_ptr<MetricKey> root(new MetricKey("/"));
  EXPECT_EQ((std::vector<std::string>{"type", "timestamp", "text", "value_last", "sample_num", "sample_min",
                                      "sample_max"}),
            FieldsOf<UnitCounterT<uint64_t>>(*root, "unit", 5));
  EXPECT_EQ((std::vector<std::string>{"type", "timestamp", "units", "text", "sample_last", "sample_num", "sample_min",
                                      "sample_max", "sample_avg", "sample_sum"}),
            FieldsOf<LatencyCounterT<latency_aggregators>>(*root, "latency", 5));
  EXPECT_EQ((std::vector<std::string>{"type", "timestamp", "text", "sample_num", "sample_freq"}),
            FieldsOf<FrequencyCounter>(*root, "frequency", 1));
  EXPECT_EQ((std::vector<std::string>{"type", "timestamp", "text", "sample_sum", "sample_rate"}),
            FieldsOf<RateCounter>(*root, "rate", 5));
  EXPECT_EQ((std::vector<std::string>{"type", "timestamp", "text", "value_last"}),
            FieldsOf<SimpleUnitCounterT<uint64_t>>(*root, "simple", 5));
}

// ---------------------------------------------------------------------------------------------
// Shipping in-process: a publisher over its own RPC stack and registry, the recording collector
// over another stack, a UNIX path between them.

class ShippingTest : public ::testing::Test {
 protected:
  // Members are initialized in the order of their declaration, not of this list: the directory has
  // to exist before the endpoint is formed from it, and the endpoint and server stack before the
  // collector uses them.
  ShippingTest() : endpoint_("unix://" + dir_.File("collector.sock")), collector_(*server_.provider, endpoint_) {}

  ~ShippingTest() override {
    // Calls end while the publisher lives; only then does the registry drop it.
    client_.provider->Shutdown();
    // Both drains run while the registry still holds the publisher, so callbacks of the calls
    // ended by the shutdown find it alive.
    client_.DrainInternal();
    client_.DrainUser();
    registry_.reset();
  }

  // Works on a copy of the entry and fills in the collector's endpoint when the entry names none,
  // so a test can pass just the settings it cares about. The root namespace comes from the
  // registry, which keeps the app tag in step with the reported tree. The registry takes over the
  // publisher, so the returned pointer is good until the registry is reset.
  RpcPublisher* AddPublisher(const boost::property_tree::ptree& entry = boost::property_tree::ptree()) {
    boost::property_tree::ptree tree = entry;
    if (!tree.get_optional<std::string>("endpoint")) tree.put("endpoint", endpoint_);
    RpcPublisherOptions options(tree, registry_->options().root_namespace);
    auto* publisher = new RpcPublisher(client_.timers, *client_.provider, options);
    registry_->add(publisher);
    return publisher;
  }

  // Reports until the collector has `count` reports (the first ones may go to the queue while
  // the stub is on its way).
  void ReportUntil(size_t count) {
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          // Checking first avoids sending one more report once enough have arrived. The collector
          // may still end up with more than `count`, because queued reports can arrive together,
          // so callers rely on a minimum.
          if (collector_.report_count() >= count) return true;
          registry_->Report();
          return collector_.report_count() >= count;
        },
        std::chrono::seconds(30)));
  }

  // The order of these members matters. They are destroyed in reverse, so the client side goes
  // before the collector, the collector before the stack it runs on, and the directory with the
  // socket last.
  testing::TempDir dir_;
  const std::string endpoint_;
  testing::ProviderStack server_;
  testing::RecordingCollector collector_;
  testing::ProviderStack client_;
  std::unique_ptr<MetricRegistry> registry_ = testing::QuietRegistry(client_.timers);
};

TEST_F(ShippingTest, TheTreeMirrorsTheRegistry) {
  // Keys are given relative to the root namespace, so "a/level" is looked up below as "/", then
  // "kova", "a" and "level".
  Metric<UnitCounterT<uint64_t>> level(registry_->key("a/level"));
  level->update(7);
  boost::intrusive_ptr<MetricKey> novalue_key = registry_->key("a/novalue");  // a key lives while referenced
  // Two metrics on the same key with different tags are separate instances of it. They are updated
  // before the publisher is added, so the first report already contains them.
  Metric<LatencyCounterT<latency_aggregators>> read(registry_->key("b/latency"), tags("op", "read"));
  Metric<LatencyCounterT<latency_aggregators>> write(registry_->key("b/latency"), tags("op", "write").add("z", "x"));
  read->update(10);
  write->update(20);
  AddPublisher();
  ReportUntil(1);
  // A copy of the report, because the Child pointers used through the rest of the test point into
  // it.
  const MetricsReportMsg report = collector_.reports().front().report;

  ASSERT_TRUE(report.has_root());
  EXPECT_EQ("/", report.root().name());
  EXPECT_FALSE(report.root().has_value());
  const MetricKeyMsg* kova = Child(report.root(), "kova");
  ASSERT_NE(nullptr, kova);
  EXPECT_FALSE(kova->has_value());
  const MetricKeyMsg* a = Child(*kova, "a");
  ASSERT_NE(nullptr, a);
  const MetricKeyMsg* level_msg = Child(*a, "level");
  ASSERT_NE(nullptr, level_msg);
  ASSERT_TRUE(level_msg->has_value());
  EXPECT_EQ(UnitCounterT<uint64_t>::kTypeCode, level_msg->value().type());
  EXPECT_DOUBLE_EQ(7, level_msg->value().value_last());
  const MetricKeyMsg* novalue = Child(*a, "novalue");
  ASSERT_NE(nullptr, novalue) << "a key without a value is still in the tree";
  EXPECT_FALSE(novalue->has_value());
  EXPECT_EQ(0, novalue->subkeys_size());

  const MetricKeyMsg* b = Child(*kova, "b");
  ASSERT_NE(nullptr, b);
  // One untagged node for the key itself and one for each tagged instance. All three sit side by
  // side under "b" and none is nested in another.
  auto latencies = Children(*b, "latency");
  ASSERT_EQ(3u, latencies.size()) << "the key and its two instances as siblings";
  std::vector<std::vector<std::pair<std::string, std::string>>> instance_tags;
  for (const auto* latency : latencies) {
    ASSERT_TRUE(latency->has_value());
    EXPECT_EQ(0, latency->subkeys_size());
    std::vector<std::pair<std::string, std::string>> tags_of;
    for (const auto& tag : latency->value().tags()) tags_of.emplace_back(tag.key(), tag.value());
    // The untagged node gives an empty list and is left out, so three nodes yield two entries.
    if (!tags_of.empty()) instance_tags.push_back(tags_of);
  }
  // Sorted because the test doesn't rely on the order in which instances are reported.
  std::sort(instance_tags.begin(), instance_tags.end());
  // "z=x" has a one-character key: dropped.
  EXPECT_EQ((std::vector<std::vector<std::pair<std::string, std::string>>>{{{"op", "read"}}, {{"op", "write"}}}),
            instance_tags);

  // The report tags: source (the host name), then app (the root namespace trimmed).
  ASSERT_EQ(2, report.tags_size());
  EXPECT_EQ("source", report.tags(0).key());
  // The options leave source empty, as their own test shows, and the host name takes its place by
  // the time a report is sent.
  EXPECT_EQ(HostNameOfTheMachine(), report.tags(0).value());
  EXPECT_EQ("app", report.tags(1).key());
  EXPECT_EQ("kova", report.tags(1).value());
}

// The value contains a slash and a blank, to show that a configured source isn't trimmed the way
// the root namespace is. Three reports are needed for the second half: if tags piled up in a
// reused message, the second report would carry 4 instead of 2.
TEST_F(ShippingTest, ConfiguredSourceIsSentUnchangedAndReportsRepeatTheirTags) {
  boost::property_tree::ptree entry;
  // The dots in the path create nested nodes, and the second put reuses the same "tag" node, so
  // both lines describe one tag.
  entry.put("tags.tag.key", "source");
  entry.put("tags.tag.value", "rack-4/node 2");
  AddPublisher(entry);
  ReportUntil(3);
  for (const auto& received : collector_.reports()) {
    ASSERT_EQ(2, received.report.tags_size()) << "a reused report starts with fresh tags";
    EXPECT_EQ("rack-4/node 2", TagValue(received.report, "source"));
    EXPECT_EQ("kova", TagValue(received.report, "app"));
  }
}

TEST_F(ShippingTest, FlushIntervalReplacesTheReport) {
  struct Case {
    const char* interval;
    int reports;
    size_t flushes;
  };
  // An interval of n lets n reports pass and flushes on the next one. With 2, the third and sixth
  // of 7 reports are flushes, which makes 2. Zero and negative intervals flush on each report,
  // giving 4 of 4 and 3 of 3.
  for (const Case& c : {Case{"0", 4, 4}, Case{"2", 7, 2}, Case{"-5", 3, 3}}) {
    SCOPED_TRACE(c.interval);
    testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
    testing::LogCapture log;
    boost::property_tree::ptree entry;
    entry.put("report_flush_interval", c.interval);
    // With no queue and a socket path where this test starts no collector, delivery plays no part;
    // flushes are counted from the log alone.
    entry.put("max_report_queue_size", "0");
    entry.put("endpoint", "unix://" + dir_.File("nobody.sock"));
    // Each row gets its own registry and publisher, so the count towards the next flush starts
    // from zero.
    std::unique_ptr<MetricRegistry> registry = testing::QuietRegistry(client_.timers);
    registry->add(new RpcPublisher(client_.timers, *client_.provider,
                                   RpcPublisherOptions(entry, registry->options().root_namespace)));
    for (int i = 0; i < c.reports; ++i) {
      registry->Report();
      // Integer division gives the flushes due so far: for interval 2, reports 1 to 5 yield 0, 0,
      // 1, 1, 1 and report 6 yields 2. Intervals of zero or less take the other branch, since -5 +
      // 1 would make the divisor negative. Checking after each report also catches a flush that
      // comes at the wrong moment but leaves the total right.
      const size_t expected_so_far = std::stoi(c.interval) <= 0 ? i + 1 : (i + 1) / (std::stoi(c.interval) + 1);
      EXPECT_EQ(expected_so_far, log.CountText("Metrics: RpcPublisher - flashing report")) << "after report " << i + 1;
    }
    EXPECT_EQ(c.flushes, log.CountText("Metrics: RpcPublisher - flashing report"));
    registry.reset();
  }
}

// Both publishers ask for the collector by service name over the same RPC stack, so they meet at
// one collector; each keeps its own options and tags.
TEST_F(ShippingTest, TwoRpcEntriesGiveTwoIndependentPublishers) {
  // The two "rpc" members share a name, and the property tree keeps both. The entries of other
  // kinds around them must not hide the second one. Different queue sizes and "which" tags tell
  // the two publishers apart in the log and at the collector.
  std::istringstream json(R"({"metrics": {"publishers": {
      "log": "", "rpc": {"endpoint": ")" + endpoint_ + R"(", "max_report_queue_size": "3",
                         "tags": {"tag": {"key": "which", "value": "one"}}},
      "noop": "", "rpc": {"endpoint": ")" + endpoint_ + R"(", "max_report_queue_size": "4",
                          "tags": {"tag": {"key": "which", "value": "two"}}}
  }}})");
  boost::property_tree::ptree config;
  boost::property_tree::read_json(json, config);
  testing::LogCapture log;
  testing::ScopedLogLevel level(library_log_level, log_level::kInfo);
  RegistryPostInitConfigure(*registry_, client_.timers, *client_.provider, config);
  EXPECT_EQ(2u, log.CountText("Metrics: RpcPublisher - configured with"));
  // Three tags are the configured "which" plus source and app.
  EXPECT_EQ(1u, log.CountText("max_report_queue_size:3, tags:3"));
  EXPECT_EQ(1u, log.CountText("max_report_queue_size:4, tags:3"));
  std::map<std::string, int> seen;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        registry_->Report();
        // reports() includes what earlier rounds already counted, so the tally is rebuilt from
        // zero on each poll.
        seen.clear();
        for (const auto& received : collector_.reports()) ++seen[TagValue(received.report, "which")];
        return seen["one"] >= 2 && seen["two"] >= 2;
      },
      std::chrono::seconds(30)));
  std::set<int> calls;
  // At least two reports per publisher have arrived by now, so two distinct calls mean that
  // neither publisher opened a new call for each report.
  for (const auto& received : collector_.reports()) calls.insert(received.call);
  EXPECT_EQ(2u, calls.size()) << "one call per publisher";
  EXPECT_EQ(2u, seen.size());
}

TEST(RegistrationTest, OnlyRpcEntriesUnderMetricsAndPublishers) {
  struct Case {
    const char* json;
    size_t publishers;
  };
  // An entry counts when it is named "rpc" and sits under "publishers" inside "metrics". The third
  // row has the right entry at the wrong level and must give 0.
  const Case cases[] = {
      {R"({})", 0},
      {R"({"metrics": {"report_interval_sec": "5"}})", 0},
      {R"({"publishers": {"rpc": ""}})", 0},
      {R"({"metrics": {"publishers": {"log": "", "noop": "", "text": ""}}})", 0},
      {R"({"metrics": {"publishers": {"log": "", "rpc": {"endpoint": "kova://collector-id"}}}})", 1},
  };
  testing::ManualRpcStack stack;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    testing::ScopedLogLevel metrics_level(library_log_level, log_level::kTrace);
    // The RPC library has a log level of its own. If it stayed higher, the check for no
    // ConnectionKeeper messages could pass merely because they were filtered out.
    testing::ScopedLogLevel rpc_level(rpc::library_log_level, log_level::kTrace);
    testing::LogCapture log;
    std::istringstream json(c.json);
    boost::property_tree::ptree config;
    boost::property_tree::read_json(json, config);
    std::unique_ptr<MetricRegistry> registry = testing::QuietRegistry(stack.manual);
    RegistryPostInitConfigure(*registry, stack.manual, *stack.provider, config);
    // Drained before counting, so that messages from work the configuration has queued are in the
    // log.
    stack.Drain();
    EXPECT_EQ(c.publishers, log.CountText("Metrics: RpcPublisher - configured with"));
    if (c.publishers == 1) {
      // An endpoint id: no keeper, the stub still asked for by service name.
      EXPECT_EQ(0u, log.CountText("ConnectionKeeper["));
      EXPECT_EQ(1u, log.CountText("Metrics: RpcPublisher - requesting new stub (cookie:0)"));
      EXPECT_LE(1u, log.CountText(
                        "RpcStubCreator[MetricsCollector, service://ostrim.kova.metrics.MetricsCollector, "
                        "metrics-rpc-publisher]"));
    }
    stack.provider->Shutdown();
    stack.Drain();
    registry.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// The host name of a machine without one, in a UTS namespace of its own.

TEST(HostNameTest, EmptyHostNameIsReportedAsUnknown) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(testing::InPrivateNetwork([] {
    // Set before the publisher exists, so the name is empty at whatever moment the publisher reads
    // it.
    ASSERT_EQ(0, ::sethostname("", 0));
    testing::ManualRpcStack stack;
    std::unique_ptr<MetricRegistry> registry = testing::QuietRegistry(stack.manual);
    boost::property_tree::ptree entry;
    entry.put("endpoint", "kova://nobody");
    auto* publisher = new RpcPublisher(stack.manual, *stack.provider, RpcPublisherOptions(entry, "/kova"));
    std::vector<MetricsReportMsg> built;
    // The hook receives the finished report inside the process, so the tags can be checked with no
    // collector at the endpoint. It has to be set before the Report call below.
    RpcPublisherTestAccess::Impl(*publisher).set_report_hook(
        [&built](const MetricsReportMsg& report) { built.push_back(report); });
    registry->add(publisher);
    registry->Report();
    ASSERT_EQ(1u, built.size());
    EXPECT_EQ("unknown", TagValue(built[0], "source"));
    stack.provider->Shutdown();
    stack.Drain();
    // The publisher's hook refers to `built`, which is declared after the registry and would be
    // destroyed before it. Resetting here drops the publisher while the vector still exists.
    registry.reset();
  }));
}

// ---------------------------------------------------------------------------------------------
// Across two processes: the collector is a program of its own.

TEST(TwoProcessesTest, ReportsReachACollectorProgram) {
  testing::TempDir dir;
  const std::string path = dir.File("collector.sock");
  testing::OutsideProgram collector({KOVA_RECORDING_COLLECTOR, "unix://" + path});
  // Both waits come before the client starts, so its first connection attempt finds a listening
  // program.
  ASSERT_TRUE(collector.WaitForOutput("listening")) << collector.Output();
  ASSERT_TRUE(collector.WaitForUnixSocket(path));
  testing::ProviderStack client;
  std::unique_ptr<MetricRegistry> registry = testing::QuietRegistry(client.timers);
  Metric<UnitCounterT<uint64_t>> level(registry->key("program/level"));
  level->update(1234);
  boost::property_tree::ptree entry;
  entry.put("endpoint", "unix://" + path);
  registry->add(new RpcPublisher(client.timers, *client.provider, RpcPublisherOptions(entry, "/kova")));
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        registry->Report();
        // The blank after the 1 keeps this from matching "report 10" or later numbers.
        return collector.Output().find("report 1 ") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << collector.Output();
  // One snapshot for all that follows, because the positions found in it wouldn't have to fit a
  // later, longer output.
  const std::string output = collector.Output();
  // The 9 is the length of "report 1 ", so start points at the first hex digit. The digits run up
  // to the end of that line.
  const size_t start = output.find("report 1 ") + 9;
  const std::string hex = output.substr(start, output.find('\n', start) - start);
  std::string bytes;
  // Two digits make one byte, so "0a" becomes 10. The bound i + 1 < size keeps the loop from
  // reading half a pair.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  MetricsReportMsg report;
  ASSERT_TRUE(report.ParseFromString(bytes));
  const MetricKeyMsg* kova = Child(report.root(), "kova");
  ASSERT_NE(nullptr, kova);
  const MetricKeyMsg* program = Child(*kova, "program");
  ASSERT_NE(nullptr, program);
  const MetricKeyMsg* level_msg = Child(*program, "level");
  ASSERT_NE(nullptr, level_msg);
  // The value 1234 set in this process has passed through serialization, the socket and the other
  // program's output.
  EXPECT_DOUBLE_EQ(1234, level_msg->value().value_last());
  EXPECT_EQ(HostNameOfTheMachine(), TagValue(report, "source"));
  // The same closing order as in the ShippingTest destructor: calls end and their callbacks run
  // before the registry lets the publisher go.
  client.provider->Shutdown();
  client.DrainInternal();
  client.DrainUser();
  registry.reset();
}

}  // namespace
}  // namespace metrics
}  // namespace kova
