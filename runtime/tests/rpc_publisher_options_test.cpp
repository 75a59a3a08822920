// Options of an "rpc" publisher entry, one table of trees read as XML and as JSON.
#include "runtime/rpc_publisher_options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "metrics/log.h"
#include "testing/log_capture.h"

namespace kova {
namespace metrics {
namespace {

using boost::property_tree::ptree;
using Tags = std::vector<std::pair<std::string, std::string>>;

// The test compares this text literally. Only the row that expects two skipped tags proves the
// wording: if the warning were reworded, the rows that expect 0 would still pass.
const char kSkipped[] = "Metrics: RpcPublisher: Options - skipping tag 'tag' - no key/value";

// Repeated elements become sibling nodes in document order, and attributes land under an
// "<xmlattr>" child. Without the trim flag, the blanks in " 12 " reach the options just as they do
// from JSON. Malformed text or a missing "rpc" element throws, so a broken row fails the test
// instead of passing unnoticed.
ptree FromXml(const std::string& text) {
  std::istringstream in(text);
  ptree tree;
  boost::property_tree::read_xml(in, tree);
  return tree.get_child("rpc");
}

// The JSON parser keeps duplicate member names as siblings in order, which is what lets two "tag"
// members stand for two XML elements. It stores scalars as text, so numbers are still parsed by
// the options code.
ptree FromJson(const std::string& text) {
  std::istringstream in(text);
  ptree tree;
  boost::property_tree::read_json(in, tree);
  return tree.get_child("rpc");
}

// A row writes the same entry twice, once per format, and holds one set of expectations for both.
// A new row therefore needs both texts to describe the same tree, including "<xmlattr>" in the
// JSON where the XML uses attributes.
struct Case {
  const char* name;
  const char* xml;
  const char* json;
  const char* app;
  // This shows just the number of tags, so their keys, values and order are checked through the
  // next field.
  std::string text;  // to_string()
  Tags tags;
  size_t skipped;  // warnings for tags without key or value
};

// The count after "tags:" includes the tags that are added on top of the configured ones: zone and
// app from the entry plus source and the automatic app give 4. A configured source takes the place
// of the automatic one, which gives 2. A configured app does not, so "app" can occur twice.
const Case kCases[] = {
    {"empty entry", "<rpc/>", R"({"rpc": {}})", "/kova",
     "{ endpoint:'tcp://127.0.0.1:4554', max_report_queue_size:5, tags:2 report_flush_interval:360}",
     {{"source", ""}, {"app", "kova"}}, 0},
    {"numbers and endpoint",
     "<rpc><endpoint>unix:///run/collector.sock</endpoint><max_report_queue_size> 12 </max_report_queue_size>"
     "<report_flush_interval>-3</report_flush_interval></rpc>",
     R"({"rpc": {"endpoint": "unix:///run/collector.sock", "max_report_queue_size": " 12 ",
        "report_flush_interval": "-3"}})",
     "/kova",
     "{ endpoint:'unix:///run/collector.sock', max_report_queue_size:12, tags:2 report_flush_interval:-3}",
     {{"source", ""}, {"app", "kova"}}, 0},
    {"malformed numbers keep the defaults",
     "<rpc><max_report_queue_size>abc</max_report_queue_size><report_flush_interval>x</report_flush_interval></rpc>",
     R"({"rpc": {"max_report_queue_size": "abc", "report_flush_interval": "x"}})", "/kova",
     "{ endpoint:'tcp://127.0.0.1:4554', max_report_queue_size:5, tags:2 report_flush_interval:360}",
     {{"source", ""}, {"app", "kova"}}, 0},
    {"a negative queue size is not a whole unsigned number",
     "<rpc><max_report_queue_size>-1</max_report_queue_size><report_flush_interval>7 8</report_flush_interval></rpc>",
     R"({"rpc": {"max_report_queue_size": "-1", "report_flush_interval": "7 8"}})", "/kova",
     "{ endpoint:'tcp://127.0.0.1:4554', max_report_queue_size:5, tags:2 report_flush_interval:360}",
     {{"source", ""}, {"app", "kova"}}, 0},
    {"garbage endpoint is kept as text", "<rpc><endpoint>garbage</endpoint></rpc>",
     R"({"rpc": {"endpoint": "garbage"}})", "/kova",
     "{ endpoint:'garbage', max_report_queue_size:5, tags:2 report_flush_interval:360}",
     {{"source", ""}, {"app", "kova"}}, 0},
    {"configured tags keep document order, then source, then app",
     "<rpc><tags><tag><key>zone</key><value>b</value></tag><tag><key>app</key><value>mine</value></tag>"
     "<other><key>x</key><value>y</value></other></tags></rpc>",
     R"({"rpc": {"tags": {"tag": {"key": "zone", "value": "b"}, "tag": {"key": "app", "value": "mine"},
        "other": {"key": "x", "value": "y"}}}})",
     "/kova", "{ endpoint:'tcp://127.0.0.1:4554', max_report_queue_size:5, tags:4 report_flush_interval:360}",
     {{"zone", "b"}, {"app", "mine"}, {"source", ""}, {"app", "kova"}}, 0},
    {"attributes, children and both (the attribute wins)",
     R"(<rpc><tags><tag key="a1" value="v1"/><tag><key>c1</key><value>w1</value></tag>)"
     R"(<tag key="both" value="attr"><key>child</key><value>child</value></tag></tags></rpc>)",
     R"({"rpc": {"tags": {"tag": {"<xmlattr>": {"key": "a1", "value": "v1"}}, "tag": {"key": "c1", "value": "w1"},
        "tag": {"<xmlattr>": {"key": "both", "value": "attr"}, "key": "child", "value": "child"}}}})",
     "/kova", "{ endpoint:'tcp://127.0.0.1:4554', max_report_queue_size:5, tags:5 report_flush_interval:360}",
     {{"a1", "v1"}, {"c1", "w1"}, {"both", "attr"}, {"source", ""}, {"app", "kova"}}, 0},
    {"a configured source suppresses the host name",
     "<rpc><tags><tag><key>source</key><value>node-7</value></tag></tags></rpc>",
     R"({"rpc": {"tags": {"tag": {"key": "source", "value": "node-7"}}}})", "/kova",
     "{ endpoint:'tcp://127.0.0.1:4554', max_report_queue_size:5, tags:2 report_flush_interval:360}",
     {{"source", "node-7"}, {"app", "kova"}}, 0},
    {"an empty source and a tag without key are skipped",
     "<rpc><tags><tag><key>source</key><value></value></tag><tag><value>v</value></tag></tags></rpc>",
     R"({"rpc": {"tags": {"tag": {"key": "source", "value": ""}, "tag": {"value": "v"}}}})", "/kova",
     "{ endpoint:'tcp://127.0.0.1:4554', max_report_queue_size:5, tags:2 report_flush_interval:360}",
     {{"source", ""}, {"app", "kova"}}, 2},
    {"root namespace of separators only", "<rpc/>", R"({"rpc": {}})", "///",
     "{ endpoint:'tcp://127.0.0.1:4554', max_report_queue_size:5, tags:2 report_flush_interval:360}",
     {{"source", ""}, {"app", ""}}, 0},
    {"a slash inside the root namespace stays", "<rpc/>", R"({"rpc": {}})", "/a/b/",
     "{ endpoint:'tcp://127.0.0.1:4554', max_report_queue_size:5, tags:2 report_flush_interval:360}",
     {{"source", ""}, {"app", "a/b"}}, 0},
};

TEST(RpcPublisherOptionsTest, TreesAsXmlAndJson) {
  for (const Case& c : kCases) {
    for (int encoding = 0; encoding < 2; ++encoding) {
      SCOPED_TRACE(std::string(c.name) + (encoding == 0 ? " (XML)" : " (JSON)"));
      // The level and the capture must be in place before the options are built, because the
      // constructor itself logs the skipped tags and the added app tag. Both are renewed for each
      // encoding, so one run's messages don't count in the next.
      testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
      testing::LogCapture log;
      const ptree tree = encoding == 0 ? FromXml(c.xml) : FromJson(c.json);
      RpcPublisherOptions options(tree, c.app);
      EXPECT_EQ(c.text, options.to_string());
      EXPECT_EQ(c.tags, options.tags);
      EXPECT_EQ(c.skipped, log.CountText(kSkipped));
      auto added = log.FindText("Metrics: RpcPublisher - adding tag app=");
      // This is an ASSERT because the lines below dereference the result.
      ASSERT_TRUE(added.has_value());
      EXPECT_EQ(log_level::kInfo, added->level);
      EXPECT_EQ("kova-metrics", added->component);
      // Using back() relies on each row listing the automatic app tag last. For "/a/b/" the
      // expected message ends in app='a/b', and for "///" it ends in app=''.
      EXPECT_EQ(std::string("Metrics: RpcPublisher - adding tag app='") + c.tags.back().second + "'", added->text);
    }
  }
}

// Without a configuration tree not even source and app are present; those come from the
// constructor that takes a tree and a root namespace.
TEST(RpcPublisherOptionsTest, DefaultsHaveNoTagsAndTheFixedBackOff) {
  RpcPublisherOptions options;
  EXPECT_EQ("tcp://127.0.0.1:4554", options.endpoint.uri);
  EXPECT_STREQ("tcp://127.0.0.1:4554", METRICS_COLLECTOR_ENDPOINT);
  EXPECT_TRUE(options.tags.empty());
  // NextDelay moves the policy on to its next step, so the sequence is drawn from a copy and the
  // options stay as built.
  kova::RetryPolicy retry = options.retry;
  std::vector<long> delays;
  for (int i = 0; i < 10; ++i) delays.push_back(static_cast<long>(retry.NextDelay().count()));
  // The delay doubles from 5000, reaching 640000 at the eighth call. The ninth would be 1280000
  // and is cut to 900000, and the tenth shows that it stays there.
  EXPECT_EQ((std::vector<long>{5000, 10000, 20000, 40000, 80000, 160000, 320000, 640000, 900000, 900000}), delays);
}

}  // namespace
}  // namespace metrics
}  // namespace kova
