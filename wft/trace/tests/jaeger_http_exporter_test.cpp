// The Jaeger HTTP exporter against the span sink's HTTP side, inside a private network
// namespace: POST path, content type and a body that decodes as a binary-protocol Batch; a 500
// answer, a connection closed unanswered or a closed port fails the export without a retry, later exports are still tried;
// nothing is sent after Shutdown.
#include "wft/trace/jaeger_http_exporter.h"

#include <gtest/gtest.h>

#include "testing/network_namespace.h"
#include "testing/wft/span_sink.h"

namespace kova {
namespace wft {
namespace trace {
namespace {

using kova::testing::InPrivateNetwork;
using kova::testing::SpanSink;
using kova::testing::SpanSinkOptions;
using kova::testing::TagValue;

// Builds a batch of one span for a single Export call. The service name goes on the scope's
// resource, not on the span, because the test expects it in the process part of the batch. Start
// time and duration are not set, and no test here reads them.
std::vector<std::unique_ptr<SpanData>> OneSpan(const std::string& name) {
  AttributeList attributes;
  attributes.Set("service.name", AttributeValue("http-svc"));
  auto scope = std::make_shared<InstrumentationScope>();
  scope->name = "global-tracer";
  scope->version = "1.7.0";
  scope->resource = Resource::Create(attributes, "");
  auto span = std::make_unique<SpanData>();
  span->name = name;
  span->context.trace_id = TraceIdFromWords(11, 12);
  span->context.span_id = SpanIdFromWord(13);
  span->scope = scope;
  span->attributes.Set("k", AttributeValue(int32_t{7}));
  std::vector<std::unique_ptr<SpanData>> spans;
  spans.push_back(std::move(span));
  return spans;
}

JaegerHttpExporterOptions Collector() {
  JaegerHttpExporterOptions options;
  options.endpoint = "127.0.0.1:14268/api/traces";
  return options;
}

TEST(JaegerHttpExporterTest, PostsABinaryBatch) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    SpanSinkOptions options;
    options.udp = false;
    options.http = true;
    SpanSink sink(options);
    JaegerHttpExporter exporter(Collector());
    EXPECT_EQ(exporter.url(), "http://127.0.0.1:14268/api/traces");
    EXPECT_EQ(exporter.Export(OneSpan("posted")), ExportResult::kSuccess);
    // The ASSERT guards the at(0) below: if no record arrives, it leaves the lambda at once.
    ASSERT_TRUE(sink.WaitForRecords(1));
    auto record = sink.Records().at(0);
    EXPECT_EQ(record.get<std::string>("path"), "/api/traces");
    EXPECT_EQ(record.get<std::string>("content_type"), "application/vnd.apache.thrift.binary");
    EXPECT_EQ(record.get<std::string>("batch.process.serviceName"), "http-svc");
    const auto& span = record.get_child("batch.spans").begin()->second;
    EXPECT_EQ(span.get<std::string>("operationName"), "posted");
    EXPECT_EQ(span.get<int64_t>("traceIdHigh"), 11);
    EXPECT_EQ(span.get<int64_t>("traceIdLow"), 12);
    EXPECT_EQ(span.get<int64_t>("spanId"), 13);
    // The attribute was set as an int32 7, while TagValue hands back the decoded value as text.
    EXPECT_EQ(TagValue(span.get_child("tags"), "k"), "7");
  }));
}

TEST(JaegerHttpExporterTest, ErrorAnswersAndClosedPortsFailWithoutRetry) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    {
      // This exporter must run before the sink is created, since the sink would open the port. The
      // three-second bound catches an export that hangs or keeps trying to connect.
      JaegerHttpExporter exporter(Collector());  // nothing listens yet
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(exporter.Export(OneSpan("refused")), ExportResult::kFailure);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    SpanSinkOptions options;
    options.udp = false;
    options.http = true;
    // One answer per POST, in order: 500 for "first", 0 for "closed", where the connection closes
    // with no answer, and 202 for "second". The later "marker" POST is the fourth, past the end of
    // this list, and is still expected to succeed.
    options.statuses = "500,0,202";
    SpanSink sink(options);
    JaegerHttpExporter exporter(Collector());
    EXPECT_EQ(exporter.Export(OneSpan("first")), ExportResult::kFailure);
    // Waiting after each export, failed ones included, shows that the request did reach the sink
    // and the failure came from the answer.
    ASSERT_TRUE(sink.WaitForRecords(1));
    EXPECT_EQ(exporter.Export(OneSpan("closed")), ExportResult::kFailure);
    ASSERT_TRUE(sink.WaitForRecords(2));
    EXPECT_EQ(exporter.Export(OneSpan("second")), ExportResult::kSuccess);
    ASSERT_TRUE(sink.WaitForRecords(3));
    auto records = sink.Records();
    // A retry of "first" would have used up the next status and added a record, shifting the names
    // checked below.
    ASSERT_EQ(records.size(), 3u);  // no failed POST was repeated
    EXPECT_EQ(records[0].get<int>("status"), 500);
    EXPECT_EQ(records[1].get<int>("status"), 0);
    EXPECT_EQ(records[0].get_child("batch.spans").begin()->second.get<std::string>("operationName"), "first");
    EXPECT_EQ(records[1].get_child("batch.spans").begin()->second.get<std::string>("operationName"), "closed");
    EXPECT_EQ(records[2].get_child("batch.spans").begin()->second.get<std::string>("operationName"), "second");

    EXPECT_TRUE(exporter.Shutdown(std::chrono::microseconds(0)));
    EXPECT_EQ(exporter.Export(OneSpan("after-shutdown")), ExportResult::kFailure);
    // That nothing was sent cannot be waited for, so a second exporter posts a marker afterwards.
    // Had the stopped exporter posted, "after-shutdown" would sit at index 3 and the count would
    // exceed four.
    JaegerHttpExporter marker(Collector());
    EXPECT_EQ(marker.Export(OneSpan("marker")), ExportResult::kSuccess);
    ASSERT_TRUE(sink.WaitForRecords(4));
    records = sink.Records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[3].get_child("batch.spans").begin()->second.get<std::string>("operationName"), "marker");
  }));
}

}  // namespace
}  // namespace trace
}  // namespace wft
}  // namespace kova
