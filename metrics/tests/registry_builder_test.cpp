/*
 * Feeds the same settings as XML and as JSON to a MetricRegistryBuilder and compares the options,
 * publishers, monitors and log records that result. The configuration cases sit in one table that
 * two parameterized tests walk: parse the text, start the log capture, call from_config, run the
 * case's check. The later tests mostly build real registries, through build() or the implicit
 * conversion, and follow publishers from the builder into the registry. Recording publishers write
 * into a shared RecordingLog, so passes and destructions can still be counted once the publisher
 * itself is gone.
 */
#include "metrics/metric_registry.h"

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/ptr_container/exception.hpp>
#include <gtest/gtest.h>

#include "common/process_identity.h"
#include "metrics/detail/root_namespace.h"
#include "metrics/log.h"
#include "metrics/log_publisher.h"
#include "metrics/text_publisher.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/log_capture.h"
#include "testing/metrics/key_data.h"
#include "testing/metrics/recording_publisher.h"

namespace kova {
namespace metrics {
namespace {

using boost::property_tree::ptree;
using ::kova::testing::LogCapture;
using ::kova::testing::ScopedLogLevel;

// An XML document needs a single root element, so the fragment is wrapped in one and the subtree
// below it is returned. trim_whitespace turns a value such as ' 30 ' into '30' before the builder
// reads it.
ptree FromXml(const std::string& text) {
  std::istringstream in("<metrics>" + text + "</metrics>");
  ptree tree;
  boost::property_tree::read_xml(in, tree, boost::property_tree::xml_parser::trim_whitespace);
  return tree.get_child("metrics");
}

// The parser keeps scalars as plain strings, so 30 and "30" give the same tree. Repeated names
// stay separate children in their order, which the lists of path entries depend on.
ptree FromJson(const std::string& text) {
  std::istringstream in("{" + text + "}");
  ptree tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

// Names the dynamic type of each publisher in list order, so a test can compare kinds and order at
// once. A type outside the three listed, such as RecordingPublisher, comes out as 'other'.
std::vector<std::string> PublisherKinds(const MetricRegistryBuilder& builder) {
  std::vector<std::string> kinds;
  for (const Publisher& publisher : builder.publishers()) {
    const char* kind = dynamic_cast<const LogPublisher*>(&publisher)    ? "LogPublisher"
                       : dynamic_cast<const TextPublisher*>(&publisher) ? "TextPublisher"
                       : dynamic_cast<const NoopPublisher*>(&publisher) ? "NoopPublisher"
                                                                        : "other";
    kinds.push_back(kind);
  }
  return kinds;
}

// One configuration in two notations with a single check for both, so xml and json have to
// describe the same settings; a change to one needs the same change in the other.
struct ConfigCase {
  const char* name;
  const char* xml;
  const char* json;
  std::function<void(const MetricRegistryBuilder&, const LogCapture&)> check;
};

class BuilderConfigTest : public ::testing::TestWithParam<ConfigCase> {
 protected:
  testing::ManualTimerFactory timers_;
};

const ConfigCase kConfigCases[] = {
    {"NoKeys", "<other>1</other>", R"("other": "1")",
     [](const MetricRegistryBuilder& b, const LogCapture& log) {
       EXPECT_EQ(b.options().root_namespace, "/kova");
       EXPECT_EQ(b.options().report_interval_sec, 60);
       EXPECT_FALSE(b.options().report_at_shutdown);
       EXPECT_TRUE(b.options().use_aligned_timers);
       EXPECT_TRUE(b.publishers().empty());
       EXPECT_TRUE(b.monitors().empty());
       EXPECT_EQ(log.Count(), 0u);
     }},
    {"AllKeys",
     "<root_namespace>/x/y</root_namespace><report_interval_sec> 30 </report_interval_sec>"
     "<report_at_shutdown>true</report_at_shutdown><use_aligned_timers>false</use_aligned_timers>",
     R"("root_namespace": "/x/y", "report_interval_sec": 30, "report_at_shutdown": true,
        "use_aligned_timers": false)",
     [](const MetricRegistryBuilder& b, const LogCapture&) {
       EXPECT_EQ(b.options().root_namespace, "/x/y");
       EXPECT_EQ(b.options().report_interval_sec, 30);
       EXPECT_TRUE(b.options().report_at_shutdown);
       EXPECT_FALSE(b.options().use_aligned_timers);
     }},
    {"UnreadableValuesKeepDefaults",
     "<report_interval_sec>30s</report_interval_sec><report_at_shutdown>yes</report_at_shutdown>"
     "<use_aligned_timers>0</use_aligned_timers>",
     R"("report_interval_sec": "30s", "report_at_shutdown": "yes", "use_aligned_timers": "0")",
     [](const MetricRegistryBuilder& b, const LogCapture& log) {
       // '30s' starts with a number but has text left over, so the whole value is refused and the
       // default of 60 stays, not 30.
       EXPECT_EQ(b.options().report_interval_sec, 60);
       EXPECT_FALSE(b.options().report_at_shutdown);
       // Unlike the two values before it, '0' can be read as a boolean: it gives false, whereas
       // the default would be true.
       EXPECT_FALSE(b.options().use_aligned_timers);
       EXPECT_EQ(log.Count(), 0u);
     }},
    {"NotANumber", "<report_interval_sec>abc</report_interval_sec><report_at_shutdown>1</report_at_shutdown>",
     R"("report_interval_sec": "abc", "report_at_shutdown": "1")",
     [](const MetricRegistryBuilder& b, const LogCapture&) {
       EXPECT_EQ(b.options().report_interval_sec, 60);
       EXPECT_TRUE(b.options().report_at_shutdown);
     }},
    {"Publishers",
     "<publishers><log><level>5</level></log><rpc><endpoint>x</endpoint></rpc>"
     "<text><store><path>/tmp/kova-builder-test-store</path></store><file><filename>m.txt</filename></file></text>"
     "<foo/></publishers>",
     R"("publishers": {"log": {"level": "5"}, "rpc": {"endpoint": "x"},
        "text": {"store": {"path": "/tmp/kova-builder-test-store"}, "file": {"filename": "m.txt"}},
        "foo": ""})",
     [](const MetricRegistryBuilder& b, const LogCapture& log) {
       EXPECT_EQ(PublisherKinds(b), (std::vector<std::string>{"LogPublisher", "TextPublisher"}));
       EXPECT_EQ(dynamic_cast<const LogPublisher&>(b.publishers()[0]).options().level, kova::log_level::kDebug);
       EXPECT_EQ(log.CountText("Metrics: unsupported publisher 'foo' in configuration"), 1u);
       // The rpc entry yields neither a publisher nor a record, while foo yields one warning. That
       // leaves one record in total.
       EXPECT_EQ(log.CountText("rpc"), 0u);
       EXPECT_EQ(log.Count(), 1u);
     }},
    {"Monitors",
     "<monitors><file-system><path>/</path><other>x</other><path></path><path>/var/log</path></file-system>"
     "<system-info/><disk/></monitors>",
     R"("monitors": {"file-system": {"path": "/", "other": "x", "path": "", "path": "/var/log"},
        "system-info": "", "disk": ""})",
     [](const MetricRegistryBuilder& b, const LogCapture& log) {
       // The accepted paths are joined to the monitor's name with colons: '/' and '/var/log' give
       // 'file-system:/:/var/log'. The child that is not a path and the path without text are left
       // out.
       EXPECT_EQ(b.monitors(), (std::vector<std::string>{"file-system:/:/var/log", "system-info", "disk"}));
       EXPECT_EQ(log.Count(), 0u);  // the registry warns about "disk"
     }},
    {"FileSystemWithoutPaths", "<monitors><file-system><other>/</other></file-system></monitors>",
     R"("monitors": {"file-system": {"other": "/"}})",
     [](const MetricRegistryBuilder& b, const LogCapture&) {
       // With no usable path the entry is still passed on as the bare name; judging it is left to
       // the registry.
       EXPECT_EQ(b.monitors(), (std::vector<std::string>{"file-system"}));
     }},
    {"FileSystemPathWithColon", "<monitors><file-system><path>/a:b</path><path>/tmp</path></file-system></monitors>",
     R"("monitors": {"file-system": {"path": "/a:b", "path": "/tmp"}})",
     [](const MetricRegistryBuilder& b, const LogCapture& log) {
       // The colon separates paths inside an entry, so '/a:b' would read back as two paths. It is
       // dropped with a warning, and '/tmp' after it is still taken.
       EXPECT_EQ(b.monitors(), (std::vector<std::string>{"file-system:/tmp"}));
       auto warning = log.FindText("Metrics: unsupported file-system path '/a:b' in configuration");
       ASSERT_TRUE(warning);
       EXPECT_EQ(warning->level, kova::log_level::kWarning);
     }},
};

TEST_P(BuilderConfigTest, FromXml) {
  MetricRegistryBuilder builder(timers_);
  ptree tree = FromXml(GetParam().xml);
  LogCapture capture;
  builder.from_config(tree);
  GetParam().check(builder, capture);
}

TEST_P(BuilderConfigTest, FromJson) {
  MetricRegistryBuilder builder(timers_);
  ptree tree = FromJson(GetParam().json);
  LogCapture capture;
  builder.from_config(tree);
  GetParam().check(builder, capture);
}

INSTANTIATE_TEST_SUITE_P(Cases, BuilderConfigTest, ::testing::ValuesIn(kConfigCases),
                         [](const ::testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

// The prefix is removed once and only at the very start: 'lt-lt-x' becomes 'lt-x', and 'bolt-x'
// stays as it is although it contains 'lt-'.
TEST(RootNamespaceTest, StripsOneLeadingLtPrefixOnly) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"lt-agentd", "agentd"}, {"bolt-x", "bolt-x"}, {"lt-lt-x", "lt-x"}, {"agent", "agent"},
      {"lt-", ""},             {"xlt-", "xlt-"},     {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::StripLtPrefix(c.name), c.expected) << c.name;
}

// A key that is present but empty differs from an absent one: the first gives '/kova/' plus the
// stripped process name, the second plain '/kova'.
TEST(RootNamespaceTest, EmptyValueTakesTheProcessName) {
  ptree tree;
  tree.put("root_namespace", "");
  EXPECT_EQ(MetricRegistryOptions(tree).root_namespace, "/kova/" + detail::StripLtPrefix(current_process_name()));
  EXPECT_EQ(MetricRegistryOptions(ptree()).root_namespace, "/kova");
}

// --- building ------------------------------------------------------------------------------

class BuilderTest : public ::testing::Test {
 protected:
  testing::ManualTimerFactory timers_;
  LogCapture capture_;
};

// The announcement depends on whether options were given, not on their values. Default options
// passed to set_options and an empty tree passed to from_config both count as given, so both
// suppress it.
TEST_F(BuilderTest, DefaultsAreAnnouncedOnlyWithoutOptions) {
  {
    MetricRegistryBuilder builder(timers_);
    std::unique_ptr<MetricRegistry> registry(builder.build());
    ASSERT_TRUE(registry);
    EXPECT_EQ(capture_.CountText("Metrics: using default settings for Registry"), 1u);
  }
  capture_.Clear();
  {
    MetricRegistryBuilder builder(timers_);
    builder.set_options(MetricRegistryOptions());
    std::unique_ptr<MetricRegistry> registry(builder.build());
    EXPECT_EQ(capture_.CountText("Metrics: using default settings for Registry"), 0u);
  }
  {
    MetricRegistryBuilder builder(timers_);
    builder.from_config(ptree());
    MetricRegistry registry = builder;
    EXPECT_EQ(capture_.CountText("Metrics: using default settings for Registry"), 0u);
  }
}

TEST_F(BuilderTest, WithoutPublishersTheRegistryGetsOneNoop) {
  MetricRegistryBuilder builder(timers_);
  MetricRegistry registry = builder;
  EXPECT_EQ(capture_.CountText("Metrics: using default noop publisher for Registry"), 1u);
  EXPECT_TRUE(capture_.FindText("Metrics: configured to report to noop"));
  EXPECT_TRUE(builder.publishers().empty());  // handed over
}

// The builder takes the raw pointers and the registry takes them over in the same order, so
// ownership moves twice. One Report reaches both publishers once.
TEST_F(BuilderTest, PublishersPassToTheRegistryInOrder) {
  auto first = std::make_shared<testing::RecordingLog>();
  auto second = std::make_shared<testing::RecordingLog>();
  MetricRegistryBuilder builder(timers_);
  builder.add_publisher(new testing::RecordingPublisher(first, "one"))
      .add_publisher(new testing::RecordingPublisher(second, "two"));
  std::unique_ptr<MetricRegistry> registry(builder.build());
  EXPECT_EQ(capture_.CountText("Metrics: using default noop publisher for Registry"), 0u);
  EXPECT_TRUE(capture_.FindText("Metrics: configured to report to one, two"));
  EXPECT_TRUE(builder.publishers().empty());
  registry->Report();
  EXPECT_EQ(first->passes(), 1);
  EXPECT_EQ(second->passes(), 1);
  // This is the only handle, so resetting it destroys the registry and its publishers; the two
  // logs live on because the test shares them.
  registry.reset();
  EXPECT_EQ(first->destroyed(), 1);
  EXPECT_EQ(second->destroyed(), 1);
}

TEST_F(BuilderTest, BuilderDestroyedWithoutConversionDeletesItsPublishers) {
  auto log = std::make_shared<testing::RecordingLog>();
  {
    MetricRegistryBuilder builder(timers_);
    // Declared after the builder, so it is destroyed first, and the builder then deletes its
    // publisher without a registry having been made.
    boost::asio::io_context io;
    builder.set_io_service(io).add_publisher(new testing::RecordingPublisher(log));
  }
  EXPECT_EQ(log->destroyed(), 1);
}

TEST_F(BuilderTest, NullPublishersAreRefused) {
  MetricRegistryBuilder builder(timers_);
  try {
    builder.add_publisher(nullptr);
    FAIL() << "no exception";
  } catch (const boost::bad_pointer& e) {
    // The message is that of Boost's pointer container, whose push_back refuses null before it
    // stores anything, hence the empty list below.
    EXPECT_STREQ(e.what(), "Null pointer in 'push_back()'");
  }
  EXPECT_TRUE(builder.publishers().empty());

  MetricRegistry registry;
  auto log = std::make_shared<testing::RecordingLog>();
  registry.add(new testing::RecordingPublisher(log));
  EXPECT_TRUE(capture_.FindText("Metrics: configured to report to recording"));
  EXPECT_THROW(registry.add(nullptr), boost::bad_pointer);
}

TEST_F(BuilderTest, TextPublisherWithoutStoreOrFileThrowsAndKeepsEarlierOnes) {
  for (const char* text : {"<text><file><filename>m.txt</filename></file></text>",
                           "<text><store><path>/tmp/x</path></store></text>"}) {
    MetricRegistryBuilder builder(timers_);
    ptree tree = FromXml(std::string("<publishers><log/><noop/>") + text + "<log/></publishers>");
    EXPECT_THROW(builder.from_config(tree), boost::property_tree::ptree_bad_path);
    // Entries are handled in order and nothing is rolled back: log and noop were already added,
    // and the log entry after the text publisher is not reached.
    EXPECT_EQ(PublisherKinds(builder), (std::vector<std::string>{"LogPublisher", "NoopPublisher"}));
  }
}

TEST_F(BuilderTest, EarlierPublishersAndMonitorsStayAheadOfTheConfigured) {
  auto log = std::make_shared<testing::RecordingLog>();
  MetricRegistryBuilder builder(timers_);
  builder.add_publisher(new testing::RecordingPublisher(log));
  // Each from_config call appends to the publishers and monitors already there, so calling it
  // again does not replace earlier entries.
  builder.from_config(FromXml("<publishers><noop/></publishers><monitors><a/></monitors>"));
  builder.from_config(FromXml("<publishers><log/></publishers><monitors><b/></monitors>"));
  EXPECT_EQ(PublisherKinds(builder), (std::vector<std::string>{"other", "NoopPublisher", "LogPublisher"}));
  EXPECT_EQ(builder.monitors(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(BuilderTest, ConfiguredMonitorsReachTheRegistry) {
  MetricRegistryBuilder builder(timers_);
  builder.from_config(FromXml("<monitors><system-info/><file-system><path>/</path></file-system><disk/></monitors>"));
  MetricRegistry registry = builder;
  EXPECT_EQ(capture_.CountText("Metrics: unsupported monitors 'disk' in configuration"), 1u);
  // ClosedData reads a finished window, so one cycle has to run before the monitors' values can be
  // looked at.
  registry.Report();
  boost::intrusive_ptr<MetricKey> info = registry.key("/kova/system/info/uptime");
  boost::intrusive_ptr<MetricKey> fs = registry.key("/kova/system/fs/capacity");
  EXPECT_GT(testing::ClosedData(*info).value_last.value_or(0), 0u);
  EXPECT_GT(testing::ClosedData(*fs).value_last.value_or(0), 0u);
}

}  // namespace
}  // namespace metrics
}  // namespace kova
