// The text exporter: the block of a span with attributes, events and links, and nothing
// written after Shutdown.
#include "wft/trace/stdout_exporter.h"

#include <sstream>

#include <gtest/gtest.h>

namespace kova {
namespace wft {
namespace trace {
namespace {

// Gives each kind of line in the text block something to print. The ids are small so that the zero
// padding of the hex output is visible.
std::unique_ptr<SpanData> SampleSpan() {
  auto span = std::make_unique<SpanData>();
  span->name = "op";
  span->context.trace_id = TraceIdFromWords(1, 2);
  span->context.span_id = SpanIdFromWord(0xabcdef);
  span->parent_span_id = SpanIdFromWord(5);
  // The parent's full context is kept beside parent_span_id and feeds the "parent flags 0 remote
  // 1" line. Its flags are left at their default, which prints as 0.
  span->parent.trace_id = span->context.trace_id;
  span->parent.span_id = span->parent_span_id;
  span->parent.remote = true;
  // Start and end are 2000 microseconds apart, which equals the duration of 2000000 nanoseconds.
  // The expected text prints the times in microseconds but the duration in nanoseconds.
  span->start_time = std::chrono::system_clock::time_point(std::chrono::microseconds(1000));
  span->end_time = std::chrono::system_clock::time_point(std::chrono::microseconds(3000));
  span->duration = std::chrono::nanoseconds(2000000);
  span->attributes.Set("flag", AttributeValue(true));
  int64_t numbers[] = {1, -2};
  span->attributes.Set("numbers", AttributeValue(AttributeArray<int64_t>(numbers, 2)));
  span->events.push_back({"ev", span->start_time, {}});
  span->events[0].attributes.Set("k", AttributeValue("v"));
  SpanContext link;
  // A zero high word must still print as sixteen zeros, keeping the trace id at 32 digits.
  link.trace_id = TraceIdFromWords(0, 9);
  link.span_id = SpanIdFromWord(8);
  link.flags = 1;
  span->links.push_back(link);
  auto scope = std::make_shared<InstrumentationScope>();
  scope->name = "tracer";
  scope->version = "1.0";
  AttributeList resource;
  resource.Set("service.name", AttributeValue("svc"));
  scope->resource = Resource::Create(resource, "");
  span->scope = scope;
  return span;
}

TEST(StdoutSpanExporterTest, WritesOneBlockPerSpan) {
  std::ostringstream out;
  StdoutSpanExporter exporter(out);
  std::vector<std::unique_ptr<SpanData>> spans;
  spans.push_back(SampleSpan());
  EXPECT_EQ(exporter.Export(spans), ExportResult::kSuccess);
  // The whole text is compared, so the order of the lines, the indentation and the spacing are all
  // part of what is checked.
  EXPECT_EQ(out.str(),
            "span op\n"
            "  trace_id 00000000000000010000000000000002 span_id 0000000000abcdef parent_span_id 0000000000000005\n"
            "  start 1000 end 3000 duration 2000000\n"
            "  parent flags 0 remote 1\n"
            "  scope tracer 1.0  service svc\n"
            "  attribute flag = true\n"
            "  attribute numbers = [1, -2]\n"
            "  event ev at 1000 [k = v]\n"
            "  link 00000000000000000000000000000009 0000000000000008 flags 1 remote 0\n"
            "end span\n");
}

TEST(StdoutSpanExporterTest, NothingAfterShutdown) {
  std::ostringstream out;
  StdoutSpanExporter exporter(out);
  EXPECT_TRUE(exporter.Shutdown(std::chrono::microseconds(0)));
  // The same span that prints a full block in the test above is used here, so an empty stream can
  // only come from the shutdown.
  std::vector<std::unique_ptr<SpanData>> spans;
  spans.push_back(SampleSpan());
  EXPECT_EQ(exporter.Export(spans), ExportResult::kFailure);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace trace
}  // namespace wft
}  // namespace kova
