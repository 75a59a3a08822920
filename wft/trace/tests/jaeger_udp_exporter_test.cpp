// The Jaeger UDP exporter against an independent decoder (the span sink, Python code generated
// from the Jaeger IDL), inside a private network namespace: the emitBatch envelope, the process,
// span fields, tag types, logs and references; splitting into datagrams; an oversized span;
// nothing sent after Shutdown or when nothing listens.
#include "wft/trace/jaeger_udp_exporter.h"

#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/network_namespace.h"
#include "testing/wft/span_sink.h"
#include "wft/log.h"
#include "wft/trace/batch_span_processor.h"
#include "wft/trace/tracer.h"

namespace kova {
namespace wft {
namespace trace {
namespace {

using boost::property_tree::ptree;
using kova::testing::InPrivateNetwork;
using kova::testing::SpanSink;
using kova::testing::SpanSinkOptions;
using kova::testing::TagValue;

// The scope's name and version come back as the otel.library.* tags of each span, and the resource
// supplies the process part of the batch.
std::shared_ptr<const InstrumentationScope> TestScope() {
  AttributeList attributes;
  attributes.Set("service.name", AttributeValue("svc"));
  auto scope = std::make_shared<InstrumentationScope>();
  scope->name = "global-tracer";
  scope->version = "1.7.0";
  scope->resource = Resource::Create(attributes, "");
  return scope;
}

// Fills in the fields that must be known exactly for the decoded values to be compared. The caller
// picks the span id, and adds the parent, attributes, events and links it needs before handing the
// span to an exporter.
std::unique_ptr<SpanData> MakeSpan(const std::string& name, uint64_t span_word,
                                   std::shared_ptr<const InstrumentationScope> scope) {
  auto span = std::make_unique<SpanData>();
  span->name = name;
  // The top bit is set on purpose: the wire field is a signed 64-bit integer, so this high word
  // has to arrive as -9223372036854775807 with its bits unchanged.
  span->context.trace_id = TraceIdFromWords(0x8000000000000001ull, 2);
  span->context.span_id = SpanIdFromWord(span_word);
  span->context.flags = 1;
  span->scope = std::move(scope);
  // Start and duration are whole microseconds, the unit the decoded startTime and duration are
  // compared in, so no rounding enters the checks.
  span->start_time = std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000000000));
  span->duration = std::chrono::microseconds(1234);
  return span;
}

TEST(JaegerUdpExporterTest, DatagramDecodesAsEmitBatchWithAllFields) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    SpanSink sink;
    JaegerUdpExporter exporter({});
    auto scope = TestScope();
    // This span id also has its top bit set, and is compared below as a negative int64.
    auto span = MakeSpan("op", 0xfedcba9876543210ull, scope);
    span->parent_span_id = SpanIdFromWord(77);
    span->attributes.Set("b", AttributeValue(true));
    span->attributes.Set("i32", AttributeValue(int32_t{-5}));
    // -6000000000 does not fit in 32 bits, so a narrowing anywhere on the way would change it.
    span->attributes.Set("i64", AttributeValue(int64_t{-6000000000}));
    span->attributes.Set("u32", AttributeValue(uint32_t{4000000000u}));
    // 9223372036854775807 is the largest value a signed 64-bit tag can hold, so it must stay a
    // long. The next attribute is two higher, no longer fits, and is expected as a string with its
    // digits intact.
    span->attributes.Set("u64max", AttributeValue(uint64_t{9223372036854775807ull}));
    span->attributes.Set("u64big", AttributeValue(uint64_t{9223372036854775809ull}));
    span->attributes.Set("d", AttributeValue(2.5));
    span->attributes.Set("s", AttributeValue("text"));
    int64_t items[] = {1, 2, 3};
    span->attributes.Set("arr", AttributeValue(AttributeArray<int64_t>(items, 3)));
    SpanEvent event{"ev", std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000000500)), {}};
    event.attributes.Set("k", AttributeValue("v"));
    span->events.push_back(event);
    SpanContext link;
    link.trace_id = TraceIdFromWords(3, 4);
    link.span_id = SpanIdFromWord(5);
    span->links.push_back(link);
    std::vector<std::unique_ptr<SpanData>> spans;
    spans.push_back(std::move(span));
    ASSERT_EQ(exporter.Export(spans), ExportResult::kSuccess);
    // The export succeeds once the datagram is sent, so the sink needs time to receive and decode
    // it. Its output is printed on failure to show why nothing was decoded.
    ASSERT_TRUE(sink.WaitForSpans(1)) << sink.Output();

    auto records = sink.Records();
    ASSERT_EQ(records.size(), 1u);
    const ptree& r = records[0];
    EXPECT_EQ(r.get<std::string>("name"), "emitBatch");
    EXPECT_EQ(r.get<int>("type"), 4);  // oneway
    EXPECT_EQ(r.get<int>("seqid"), 0);
    EXPECT_EQ(r.get<std::string>("batch.process.serviceName"), "svc");
    const ptree& ptags = r.get_child("batch.process.tags");
    EXPECT_EQ(TagValue(ptags, "telemetry.sdk.language"), "cpp");
    EXPECT_EQ(TagValue(ptags, "telemetry.sdk.name"), "kova-wft");
    // The version is only checked for being present, so a new release does not break the test.
    EXPECT_FALSE(TagValue(ptags, "telemetry.sdk.version").empty());
    // service.name becomes the process's serviceName and must not appear a second time as a tag.
    // The count is what tells a missing tag from an empty one.
    int service_tags = 0;
    TagValue(ptags, "service.name", &service_tags);
    EXPECT_EQ(service_tags, 0);

    const ptree& s = r.get_child("batch.spans").begin()->second;
    EXPECT_EQ(s.get<int64_t>("traceIdHigh"), static_cast<int64_t>(0x8000000000000001ull));
    EXPECT_EQ(s.get<int64_t>("traceIdLow"), 2);
    EXPECT_EQ(s.get<int64_t>("spanId"), static_cast<int64_t>(0xfedcba9876543210ull));
    EXPECT_EQ(s.get<int64_t>("parentSpanId"), 77);
    EXPECT_EQ(s.get<std::string>("operationName"), "op");
    EXPECT_EQ(s.get<int>("flags"), 1);
    EXPECT_EQ(s.get<int64_t>("startTime"), 1700000000000000);
    EXPECT_EQ(s.get<int64_t>("duration"), 1234);

    const ptree& tags = s.get_child("tags");
    // The type column is the decoded vType: 0 for string, 1 for double, 2 for bool and 3 for long.
    // The integer attributes that fit all share type 3, whatever their width or sign in the
    // source.
    const struct {
      const char* key;
      int type;
      const char* value;
    } expected[] = {
        {"b", 2, "true"},   {"i32", 3, "-5"},          {"i64", 3, "-6000000000"},
        {"u32", 3, "4000000000"}, {"u64max", 3, "9223372036854775807"},
        {"u64big", 0, "9223372036854775809"}, {"d", 1, "2.5"}, {"s", 0, "text"},
        {"otel.library.name", 0, "global-tracer"}, {"otel.library.version", 0, "1.7.0"},
    };
    for (const auto& e : expected) {
      SCOPED_TRACE(e.key);
      int count = 0;
      EXPECT_EQ(TagValue(tags, e.key, &count), e.value);
      // A count of one rules out a tag written twice, which comparing the value alone could miss.
      EXPECT_EQ(count, 1);
      for (const auto& item : tags) {
        if (item.second.get<std::string>("key") == e.key) {
          EXPECT_EQ(item.second.get<int>("vType"), e.type);
        }
      }
    }
    // An array attribute has no tag type of its own: it is sent as one tag per element under the
    // same key. Hence the vector, which checks the element order too, and the absence of "arr"
    // from the table above.
    std::vector<std::string> arr;
    for (const auto& item : tags) {
      if (item.second.get<std::string>("key") == "arr") arr.push_back(item.second.get<std::string>("vLong"));
    }
    EXPECT_EQ(arr, (std::vector<std::string>{"1", "2", "3"}));

    const ptree& log = s.get_child("logs").begin()->second;
    EXPECT_EQ(log.get<int64_t>("timestamp"), 1700000000000500);
    // The event's name travels as the first field, under the key "event", and the event's own
    // attributes follow it. The iterator steps through the fields in that order.
    auto field = log.get_child("fields").begin();
    EXPECT_EQ(field->second.get<std::string>("key"), "event");
    EXPECT_EQ(field->second.get<std::string>("vStr"), "ev");
    ++field;
    EXPECT_EQ(field->second.get<std::string>("key"), "k");
    EXPECT_EQ(field->second.get<std::string>("vStr"), "v");

    // The first reference must be the span link. The parent, 77, was already found in
    // parentSpanId, so a parent reference placed ahead of the link would fail here.
    const ptree& ref = s.get_child("references").begin()->second;
    EXPECT_EQ(ref.get<int>("refType"), 1);  // FOLLOWS_FROM
    EXPECT_EQ(ref.get<int64_t>("traceIdHigh"), 3);
    EXPECT_EQ(ref.get<int64_t>("traceIdLow"), 4);
    EXPECT_EQ(ref.get<int64_t>("spanId"), 5);
  }));
}

// Sends 5000 spans through the whole path from tracer to batch processor to exporter, then
// compares the ids received with the ids started. This covers loss, repeats and the size of each
// datagram together.
TEST(JaegerUdpExporterTest, ManySpansArriveOnceInBoundedDatagrams) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    SpanSinkOptions options;
    // Brief records list the span ids under batch.span_ids, which is all this test reads from the
    // spans.
    options.brief = true;
    SpanSink sink(options);
    constexpr size_t kSpans = 5000;
    auto exporter = std::make_unique<JaegerUdpExporter>(JaegerUdpExporterOptions{});
    // Ownership moves to the processor below, so this plain pointer is valid only while the
    // processor lives. Both the local shared pointer and the provider hold it until the lambda
    // ends.
    auto* udp = exporter.get();
    auto processor = std::make_shared<BatchSpanProcessor>(std::move(exporter),
                                                          BatchSpanProcessorOptions{kSpans, std::chrono::milliseconds(5000), kSpans});
    TracerProvider provider(processor, TestScope()->resource);
    auto tracer = provider.GetTracer("global-tracer", "1.7.0", "");
    std::set<int64_t> started;
    for (size_t i = 0; i < kSpans; ++i) {
      auto span = tracer->StartSpan("span-with-a-name", {{"index", AttributeValue(int64_t(i))}}, {}, {});
      // The id is converted to the signed form the sink reports, so that both sets can be compared
      // directly. It is read before End, while the span is still open.
      started.insert(static_cast<int64_t>(SpanIdWord(span->GetContext().span_id)));
      span->End();
    }
    // The twenty-second wait leaves ample room beyond the five-second interval given to the
    // processor. The provider is still alive here, so the spans must arrive without a shutdown to
    // push them out.
    ASSERT_TRUE(sink.WaitForSpans(kSpans, std::chrono::seconds(20))) << sink.Records().size();
    // A multiset keeps repeated ids, so its size exposes a span sent twice. The set built from it
    // afterwards shows that the ids are the right ones.
    std::multiset<int64_t> received;
    size_t datagrams = 0;
    for (const auto& record : sink.Records()) {
      ++datagrams;
      EXPECT_LE(record.get<size_t>("size"), 65000u);
      for (const auto& id : record.get_child("batch.span_ids")) received.insert(id.second.get_value<int64_t>());
    }
    EXPECT_EQ(received.size(), kSpans);
    EXPECT_EQ(std::set<int64_t>(received.begin(), received.end()), started);
    EXPECT_GT(datagrams, 1u);
    // The exporter's own count must match what arrived, so it neither counts datagrams that were
    // not sent nor misses any that were.
    EXPECT_EQ(udp->datagrams_sent(), datagrams);
  }));
}

// Places the span that cannot fit between two small ones, to show that dropping it affects neither
// what was gathered before it nor what follows.
TEST(JaegerUdpExporterTest, OversizedSpanIsDroppedAndTheOthersSent) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    kova::testing::LogCapture capture;
    kova::testing::ScopedLogLevel level(library_log_level, 6);
    SpanSink sink;
    JaegerUdpExporter exporter({});
    auto scope = TestScope();
    std::vector<std::unique_ptr<SpanData>> spans;
    spans.push_back(MakeSpan("before", 1, scope));
    spans.push_back(MakeSpan("huge", 2, scope));
    // 70000 bytes in one attribute exceed the largest UDP payload over IPv4, 65507 bytes, so
    // splitting the batch between spans cannot help.
    std::string big(70000, 'x');
    // back() is still the "huge" span here, because "after" is pushed only on the next line.
    spans.back()->attributes.Set("blob", AttributeValue(std::string_view(big)));
    spans.push_back(MakeSpan("after", 3, scope));
    // The result is left unchecked: the test is about which spans arrive and what is logged.
    exporter.Export(spans);
    ASSERT_TRUE(sink.WaitForSpans(2));
    std::vector<std::string> names;
    for (const auto& s : sink.Spans()) names.push_back(s.get<std::string>("operationName"));
    EXPECT_EQ(names, (std::vector<std::string>{"before", "after"}));
    auto line = capture.FindTag(kErrorTag);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, log_level::kError);
    // rfind with position 0 matches only at the start, which makes this a prefix test. The byte
    // count between the prefix and the text checked next is left open.
    EXPECT_EQ(line->text.rfind("Jaeger UDP export: span huge dropped, ", 0), 0u) << line->text;
    EXPECT_NE(line->text.find(" bytes over the datagram limit"), std::string::npos);
  }));
}

TEST(JaegerUdpExporterTest, NothingAfterShutdownAndNoListenerIsHarmless) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    auto scope = TestScope();
    {
      // Nobody listens: exports may fail (port unreachable), nothing crashes.
      JaegerUdpExporter exporter({});
      // With UDP, the refusal of one datagram may be reported only on a later send, so a single
      // export could miss that path.
      for (int i = 0; i < 3; ++i) {
        std::vector<std::unique_ptr<SpanData>> spans;
        spans.push_back(MakeSpan("unheard", 1, scope));
        exporter.Export(spans);
      }
    }
    SpanSink sink;
    // Both exporters aim at the same sink, but only one is shut down, so the sink's silence about
    // the first cannot be blamed on the network.
    JaegerUdpExporter stopped({});
    JaegerUdpExporter marker({});
    EXPECT_TRUE(stopped.Shutdown(std::chrono::microseconds(0)));
    std::vector<std::unique_ptr<SpanData>> spans;
    spans.push_back(MakeSpan("after-shutdown", 1, scope));
    EXPECT_EQ(stopped.Export(spans), ExportResult::kFailure);
    spans.clear();
    spans.push_back(MakeSpan("marker", 2, scope));
    EXPECT_EQ(marker.Export(spans), ExportResult::kSuccess);
    // The marker is sent after the refused export. Once it has arrived, the sink holding exactly
    // one span shows that the stopped exporter sent nothing before it.
    ASSERT_TRUE(sink.WaitForSpans(1));
    auto received = sink.Spans();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].get<std::string>("operationName"), "marker");
    EXPECT_EQ(stopped.datagrams_sent(), 0u);
  }));
}

}  // namespace
}  // namespace trace
}  // namespace wft
}  // namespace kova
