// The tracing layer's ids, span records and tracer: id generation, attribute replacement and
// copying, parent and link rules, the simple processor, and spans outliving their provider.
#include "wft/trace/tracer.h"

#include <cstring>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "wft/log.h"

#include "wft/trace/tests/recording_exporter.h"
#include "wft/trace/span_processor.h"

namespace kova {
namespace wft {
namespace trace {
namespace {

std::shared_ptr<const Resource> TestResource() {
  AttributeList attributes;
  attributes.Set("service.name", AttributeValue("svc"));
  return Resource::Create(attributes, "");
}

// Members are initialised in the order they are declared, and each one uses those above it, so
// they must not be reordered. Destruction runs backwards: the provider shuts the processor down
// while the processor and the log still exist.
struct SimplePipeline {
  std::shared_ptr<ExportLog> log = std::make_shared<ExportLog>();
  std::shared_ptr<SpanProcessor> processor =
      std::make_shared<SimpleSpanProcessor>(std::make_unique<RecordingExporter>(log));
  std::unique_ptr<TracerProvider> provider = std::make_unique<TracerProvider>(processor, TestResource());
  std::shared_ptr<Tracer> tracer = provider->GetTracer("lib", "1.2", "");
};

// With 64-bit span ids, the chance that 100000 random draws contain a repeat is about 3 in 10
// billion, so a repeat points to the generator and not to bad luck.
TEST(TraceIdsTest, GeneratedIdsAreNonZeroAndDistinct) {
  RandomIdGenerator ids;
  std::set<TraceId> traces;
  std::set<SpanId> spans;
  constexpr int kCount = 100000;
  for (int i = 0; i < kCount; ++i) {
    TraceId t = ids.NewTraceId();
    SpanId s = ids.NewSpanId();
    ASSERT_FALSE(IsZero(t));
    ASSERT_FALSE(IsZero(s));
    traces.insert(t);
    spans.insert(s);
  }
  EXPECT_EQ(traces.size(), size_t{kCount});
  EXPECT_EQ(spans.size(), size_t{kCount});
}

TEST(TracerTest, AttributesReplaceInPlaceAndOwnTheirStrings) {
  SimplePipeline p;
  auto span = p.tracer->StartSpan("op", {{"first", AttributeValue(int64_t{1})}}, {}, {});
  char buffer[16];
  std::strcpy(buffer, "original");
  span->SetAttribute("text", AttributeValue(static_cast<const char*>(buffer)));
  std::string view_source = "viewed";
  span->SetAttribute("view", AttributeValue(std::string_view(view_source)));
  std::string_view items[] = {"a", "b"};
  span->SetAttribute("list", AttributeValue(AttributeArray<std::string_view>(items, 2)));
  // Setting "first" again must overwrite slot 0 and not append, which is why four entries are
  // expected below and not five.
  span->SetAttribute("first", AttributeValue(int64_t{2}));
  span->AddEvent("ev", std::chrono::system_clock::now(), {{"k", AttributeValue(static_cast<const char*>(buffer))}});
  // The sources are overwritten while the span is still open, so an attribute that kept a pointer
  // or a view would show the new text. "XXXXXX" is as long as "viewed", so the string reuses its
  // storage and a stale view would read the X's.
  std::strcpy(buffer, "clobbered");
  view_source.assign("XXXXXX");
  span->End();

  ASSERT_EQ(p.log->SpanCount(), 1u);
  const SpanData& data = p.log->spans[0];
  const auto& entries = data.attributes.entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].first, "first");
  EXPECT_EQ(std::get<int64_t>(entries[0].second), 2);
  EXPECT_EQ(std::get<std::string>(entries[1].second), "original");
  EXPECT_EQ(std::get<std::string>(entries[2].second), "viewed");
  EXPECT_EQ(std::get<std::vector<std::string>>(entries[3].second), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(data.events.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*data.events[0].attributes.Find("k")), "original");
  EXPECT_EQ(data.scope->name, "lib");
  EXPECT_EQ(data.scope->version, "1.2");
  EXPECT_EQ(data.scope->resource->ServiceName(), "svc");
}

// Covers a usable parent, no parent, and a parent without a span id. Only the first may pass on
// its trace id; the other two must start traces of their own.
TEST(TracerTest, ParentAndLinks) {
  SimplePipeline p;
  SpanContext parent;
  parent.trace_id[15] = 7;
  parent.span_id[7] = 9;
  // The parent is unsampled and remote, so the checks on the child show that neither property is
  // inherited.
  parent.flags = 0;
  parent.remote = true;
  SpanContext no_span = parent;
  // A trace id with a zero span id is refused as a parent, yet the same context is kept when given
  // as a link.
  no_span.span_id = SpanId{};

  auto child = p.tracer->StartSpan("child", {}, {no_span}, StartSpanOptions{parent});
  auto root = p.tracer->StartSpan("root", {}, {}, {});
  auto orphan = p.tracer->StartSpan("orphan", {}, {}, StartSpanOptions{no_span});
  EXPECT_EQ(child->GetContext().trace_id, parent.trace_id);
  EXPECT_NE(child->GetContext().span_id, parent.span_id);
  EXPECT_EQ(child->GetContext().flags, kTraceFlagsSampled);  // every span is sampled
  EXPECT_FALSE(child->GetContext().remote);
  EXPECT_NE(root->GetContext().trace_id, parent.trace_id);
  EXPECT_NE(orphan->GetContext().trace_id, parent.trace_id);
  // The simple processor exports as each span ends, so this order fixes the log's indexes: 0 is
  // child, 1 is root and 2 is orphan.
  child->End();
  root->End();
  orphan->End();

  ASSERT_EQ(p.log->SpanCount(), 3u);
  EXPECT_EQ(p.log->spans[0].parent_span_id, parent.span_id);
  ASSERT_EQ(p.log->spans[0].links.size(), 1u);
  EXPECT_EQ(p.log->spans[0].links[0].trace_id, parent.trace_id);
  EXPECT_TRUE(IsZero(p.log->spans[1].parent_span_id));
  EXPECT_TRUE(IsZero(p.log->spans[2].parent_span_id));
  EXPECT_GE(p.log->spans[0].end_time, p.log->spans[0].start_time);
}

TEST(TracerTest, SimpleProcessorExportsAtEndOnTheEndingThread) {
  SimplePipeline p;
  auto span = p.tracer->StartSpan("op", {}, {}, {});
  std::thread::id ender;
  // The span is started on the test's thread but ended on this one, so the recorded thread id
  // tells the two apart. The join makes ender readable afterwards.
  std::thread t([&] {
    ender = std::this_thread::get_id();
    span->End();
    EXPECT_EQ(p.log->SpanCount(), 1u);  // before End returns
  });
  t.join();
  ASSERT_EQ(p.log->threads.size(), 1u);
  EXPECT_EQ(p.log->threads[0], ender);
  span->End();  // a second End does nothing
  EXPECT_EQ(p.log->SpanCount(), 1u);
}

// Fails by exception instead of returning kFailure, which the processor has to catch.
class ThrowingExporter : public SpanExporter {
 public:
  ExportResult Export(const std::vector<std::unique_ptr<SpanData>>&) override { throw std::runtime_error("boom"); }
  bool Shutdown(std::chrono::microseconds) override { return true; }
};

TEST(TracerTest, AThrowingExporterFailsTheExportOnly) {
  kova::testing::LogCapture capture;
  kova::testing::ScopedLogLevel level(library_log_level, 6);
  auto processor = std::make_shared<SimpleSpanProcessor>(std::make_unique<ThrowingExporter>());
  TracerProvider provider(processor, TestResource());
  auto tracer = provider.GetTracer("lib", "1", "");
  // End also runs from the span's destructor, where an escaping exception would terminate the
  // process, so the processor must contain it.
  EXPECT_NO_THROW(tracer->StartSpan("op", {}, {}, {})->End());
  auto line = capture.FindText("Workflow trace export failed: boom");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->tag, kErrorTag);
}

TEST(TracerTest, SpanOutlivingItsProviderIsCountedAsDropped) {
  SimplePipeline p;
  // The span shares ownership of the processor, so ending it after the provider is gone still
  // reaches a live object.
  auto open = p.tracer->StartSpan("late", {}, {}, {});
  auto dropped_by_destructor = p.tracer->StartSpan("unended", {}, {}, {});
  dropped_by_destructor.reset();  // destroyed open: ended, so exported
  EXPECT_EQ(p.log->SpanCount(), 1u);
  // Destroying the provider shuts down the processor and, through it, the exporter, as the log's
  // flag confirms.
  p.provider.reset();
  EXPECT_TRUE(p.log->shut_down);
  open->End();
  EXPECT_EQ(p.log->SpanCount(), 1u);
  // Only "late" counts as dropped; "unended" was exported before the shutdown.
  EXPECT_EQ(p.processor->DroppedSpans(), 1u);
}

}  // namespace
}  // namespace trace
}  // namespace wft
}  // namespace kova
