// The tracer and spans over the tracing layer, observed through libkova-wft alone: the Jaeger
// endpoint text, the factories of a type without a pipeline, and with the standard-output
// pipeline (its text captured in-process) the id mapping both ways, the parent, flag, remote
// and link rules of both factories, tags and events; a span printed at End in a child process.
#include "wft/otel_trace.h"

#include <sched.h>
#include <unistd.h>

#include <iostream>
#include <system_error>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/network_namespace.h"
#include "testing/wft/fixed_ids.h"
#include "wft/otel_ids.h"
#include "wft/otel_span.h"

namespace kova {
namespace wft {
namespace {

using testing::ScopedOTelIds;

TraceConfig Config(uint32_t type) {
  TraceConfig config;
  config.enabled = true;
  config.tracer_type = type;
  return config;
}

// Standard output into a string for the object's lifetime.
class CoutCapture {
 public:
  CoutCapture() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(saved_); }
  std::string Text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* saved_;
};

TraceInfo Info(uint64_t high, uint64_t low, uint64_t span, uint8_t flags = 1) {
  TraceInfo info;
  info.trace_id_high = high;
  info.trace_id_low = low;
  info.span_id = span;
  info.flags = flags;
  return info;
}

std::string Hex(uint64_t word) {
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(word));
  return text;
}

TEST(OTelTraceTest, JaegerEndpointText) {
  EXPECT_EQ(OTelTrace::JaegerEndpoint(0x0A010203), "10.1.2.3:14268/api/traces");
  EXPECT_EQ(OTelTrace::JaegerEndpoint(0x7F000001), "127.0.0.1:14268/api/traces");
  EXPECT_EQ(OTelTrace::JaegerEndpoint(0xFFFFFFFF), "255.255.255.255:14268/api/traces");
}

TEST(OTelTraceTest, TypeWithoutPipelineStartsNothing) {
  OTelTrace tracer("svc", Config(7));
  EXPECT_EQ(tracer.StartSpan_(TraceInfo(), "a"), nullptr);
  EXPECT_EQ(tracer.StartSpan_(Info(1, 2, 3), "b", {Info(1, 2, 3)}), nullptr);
  EXPECT_EQ(tracer.parent_trace_tag_, "parent-traceID");
  size_t depth = WorkflowTrace::ThreadStackDepth();
  tracer.StartRootSpan("root");
  EXPECT_EQ(WorkflowTrace::ThreadStackDepth(), depth);
}

TEST(OTelTraceTest, IdMappingBothWays) {
  const struct {
    OTelTraceIdBytes trace;
    OTelSpanIdBytes span;
    uint64_t high, low, span_word;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}, {0, 0, 0, 0, 0, 0, 0, 5}, 1, 2, 5},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10},
       {0x80, 0, 0, 0, 0, 0, 0, 0},
       0x0123456789abcdefull, 0xfedcba9876543210ull, 0x8000000000000000ull},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0},
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       ~0ull, 0, ~0ull},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0}, {0, 0, 0, 0, 0, 1, 0, 0}, 0, 0x1000, 0x10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.high << ":" << c.low);
    uint64_t high = 0, low = 0;
    OTelTraceIdToWords(c.trace, &high, &low);
    EXPECT_EQ(high, c.high);
    EXPECT_EQ(low, c.low);
    EXPECT_EQ(OTelTraceIdFromWords(c.high, c.low), c.trace);
    EXPECT_EQ(OTelSpanIdToWord(c.span), c.span_word);
    EXPECT_EQ(OTelSpanIdFromWord(c.span_word), c.span);

    // Library ids to words: a root span drawn with the injected ids.
    ScopedOTelIds ids({c.trace}, {c.span});
    CoutCapture out;
    OTelTrace tracer("svc", Config(STDOUT));
    std::unique_ptr<WorkflowSpan> root(tracer.StartSpan_(TraceInfo(), "root"));
    ASSERT_NE(root, nullptr);
    uint64_t words[2] = {0, 0};
    root->GetTraceID_(words);
    EXPECT_EQ(words[0], c.high);
    EXPECT_EQ(words[1], c.low);
    EXPECT_EQ(root->GetSpanID_(), c.span_word);

    // Words to library ids: a child of a context with these words, in the exported text.
    std::unique_ptr<WorkflowSpan> child(tracer.StartSpan_(Info(c.high, c.low, c.span_word), "child"));
    child->GetTraceID_(words);
    EXPECT_EQ(words[0], c.high);
    EXPECT_EQ(words[1], c.low);
    child->End_();
    EXPECT_NE(out.Text().find("trace_id " + Hex(c.high) + Hex(c.low) + " span_id "), std::string::npos) << out.Text();
    EXPECT_NE(out.Text().find("parent_span_id " + Hex(c.span_word) + "\n"), std::string::npos) << out.Text();
  }
}

TEST(OTelTraceTest, SingleParentFactoryRules) {
  CoutCapture out;
  OTelTrace tracer("svc", Config(STDOUT));
  // Span id 0: a new trace although the trace id is set.
  std::unique_ptr<WorkflowSpan> fresh(tracer.StartSpan_(Info(5, 6, 0), "fresh"));
  uint64_t words[2];
  fresh->GetTraceID_(words);
  EXPECT_FALSE(words[0] == 5 && words[1] == 6);
  EXPECT_NE(fresh->GetSpanID_(), 0u);
  fresh->End_();
  EXPECT_EQ(out.Text().find("  parent "), std::string::npos);
  EXPECT_NE(out.Text().find("parent_span_id 0000000000000000"), std::string::npos);

  // With a span id: info's trace, flags and the remote mark.
  for (uint8_t flags : {uint8_t{0}, uint8_t{1}}) {
    std::unique_ptr<WorkflowSpan> child(tracer.StartSpan_(Info(5, 6, 7, flags), "continued"));
    child->GetTraceID_(words);
    EXPECT_EQ(words[0], 5u);
    EXPECT_EQ(words[1], 6u);
    EXPECT_NE(child->GetSpanID_(), 7u);
    child->End_();
    EXPECT_NE(out.Text().find("parent_span_id 0000000000000007\n  start"), std::string::npos);
    EXPECT_NE(out.Text().find("  parent flags " + std::to_string(flags) + " remote 1\n"), std::string::npos)
        << out.Text();
  }
}

TEST(OTelTraceTest, LinkFactoryRules) {
  CoutCapture out;
  OTelTrace tracer("svc", Config(STDOUT));
  TraceInfo primary = Info(1, 2, 3, 0);
  std::list<TraceInfo> parents = {
      Info(0, 0, 9),      // zero trace id: skipped
      primary,            // the primary parent: skipped
      Info(1, 2, 4),      // another span of the same trace: linked
      Info(0, 8, 0),      // zero span id, non-zero trace id: linked
      Info(0xa, 0xb, 0xc, 0),
  };
  std::unique_ptr<WorkflowSpan> span(tracer.StartSpan_(primary, "batch", parents));
  ASSERT_NE(span, nullptr);
  span->End_();
  std::string text = out.Text();
  EXPECT_NE(text.find("parent_span_id 0000000000000003\n"), std::string::npos);
  EXPECT_NE(text.find("  parent flags 0 remote 1\n"), std::string::npos);
  std::string expected_links = "  link " + Hex(1) + Hex(2) + " " + Hex(4) + " flags 1 remote 0\n" +
                               "  link " + Hex(0) + Hex(8) + " " + Hex(0) + " flags 1 remote 0\n" +
                               "  link " + Hex(0xa) + Hex(0xb) + " " + Hex(0xc) + " flags 1 remote 0\n";
  EXPECT_NE(text.find(expected_links + "end span\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(Hex(9)), std::string::npos);
}

TEST(OTelTraceTest, TagsAndEvents) {
  CoutCapture out;
  OTelTrace tracer("svc", Config(STDOUT));
  std::unique_ptr<WorkflowSpan> span(tracer.StartSpan_(TraceInfo(), "tagged"));
  std::string value = "first";
  span->SetTag_("key", AttributeValue(std::string_view(value)));
  span->SetTag_("key", AttributeValue(int64_t{42}));
  span->AddEvent_("happened", "detail", AttributeValue("yes"));
  value = "gone";
  span->End_();
  std::string text = out.Text();
  EXPECT_NE(text.find("  attribute key = 42\n  event happened at "), std::string::npos) << text;
  EXPECT_NE(text.find(" [detail = yes]\n"), std::string::npos);
  EXPECT_NE(text.find("  scope global-tracer 1.7.0  service svc\n"), std::string::npos);
}

TEST(OTelTraceTest, StandardOutputShowsTheSpanAtEnd) {
  auto result = testing::RunInChild([] {
    OTelTrace tracer("svc", Config(STDOUT));
    tracer.StartRootSpan("printed");
    tracer.FinishSpan();
    std::cout << "after-end" << std::endl;
  });
  ASSERT_TRUE(result.ExitedWith(0)) << result.output;
  size_t span = result.output.find("span printed\n");
  ASSERT_NE(span, std::string::npos) << result.output;
  EXPECT_LT(span, result.output.find("after-end"));
}

}  // namespace
}  // namespace wft
}  // namespace kova

namespace kova {
namespace wft {
namespace {

TEST(OTelTraceTest, ConstructorThrowsWhenTheUdpSocketCannotBeOpened) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  auto result = testing::RunInChild([] {
    // A network namespace whose loopback stays down: the exporter's socket cannot reach
    // 127.0.0.1, so opening its transport fails.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    for (uint32_t type : {uint32_t{LOCAL}, uint32_t{GULVANE}}) {
      EXPECT_THROW(OTelTrace("svc", Config(type)), std::system_error);
    }
    TraceConfig other = Config(STDOUT);
    EXPECT_NO_THROW(OTelTrace("svc", other));
    if (::testing::Test::HasFailure()) _exit(1);
  });
  EXPECT_TRUE(result.ExitedWith(0)) << result.output;
}

}  // namespace
}  // namespace wft
}  // namespace kova
