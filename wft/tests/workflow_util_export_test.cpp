// The facade with a LOCAL tracer exporting to the span sink, inside a private network
// namespace: every scope kind as decoded spans (parents, traces, references), and the current-
// span operations on a frame of two spans as decoded tags and events.
#include "wft/workflow_util.h"

#include <algorithm>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/network_namespace.h"
#include "testing/wft/span_sink.h"

namespace kova {
namespace wft {
namespace {

using boost::property_tree::ptree;
using kova::testing::InPrivateNetwork;
using kova::testing::SpanSink;
using kova::testing::TagValue;

// Numbers as the sink prints them (read as text: the numeric ptree reader draws a false
// maybe-uninitialized warning from GCC in sanitizer builds).
int64_t Int(const ptree& node, const char* key) { return std::stoll(node.get<std::string>(key)); }

TraceConfig Local(uint32_t queue) {
  TraceConfig config;
  config.enabled = true;
  config.tracer_type = LOCAL;
  config.max_queue_size = queue;
  return config;
}

TraceInfo Context(uint64_t high, uint64_t low, uint64_t span) {
  TraceInfo info;
  info.trace_id_high = high;
  info.trace_id_low = low;
  info.span_id = span;
  return info;
}

// Returns copies in the order of the input, and an empty vector when nothing matches, so callers
// check the size before they index.
std::vector<ptree> Named(const std::vector<ptree>& spans, const std::string& name) {
  std::vector<ptree> found;
  for (const auto& s : spans) {
    if (s.get<std::string>("operationName") == name) found.push_back(s);
  }
  return found;
}

// Ids are unsigned 64-bit values but are compared as signed numbers, so an id with the top bit set
// has to turn negative here too: the largest id becomes -1.
int64_t Id(uint64_t id) { return static_cast<int64_t>(id); }

TEST(FacadeExportTest, ScopesOfEveryKindAsDecodedSpans) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    SpanSink sink;
    WorkflowUtil::Init(Local(100), "facade-service");
    ASSERT_TRUE(WorkflowUtil::GetTrace());
    uint64_t root_id = 0, child_id = 0;
    {
      WorkflowUtil root("root.op", true);
      // Read before the child opens, because the getter reports the innermost frame.
      root_id = WorkflowUtil::GetCurSpanID();
      WorkflowUtil child("child.op", INFO);
      child_id = WorkflowUtil::GetCurSpanID();
      WorkflowUtil skipped("debug.op", DEBUG);  // above the level: no span
    }
    { WorkflowUtil continued(Context(5, 6, 7), "continued.op"); }
    { WorkflowUtil fresh(Context(5, 6, 0), "fresh.op"); }
    // The middle parent has a span id but a zero trace id, so it is not valid. The other two give
    // two spans in the one-per-parent form and one span in the batch form.
    const std::list<TraceInfo> parents{Context(1, 2, 3), Context(0, 0, 4), Context(8, 9, 10)};
    { WorkflowUtil each(parents, "each.op", false); }
    { WorkflowUtil batch(parents, "batch.op", true); }
    WorkflowUtil::Destroy("facade-service");  // the released tracer exports its queue
    // Seven spans are due: root, child, continued and fresh give one each, each.op gives two and
    // batch.op one. The debug scope adds none.
    ASSERT_TRUE(sink.WaitForSpans(7)) << sink.Output();
    auto spans = sink.Spans();
    ASSERT_EQ(spans.size(), 7u);
    // The service name in every exported batch is the one given to Init.
    for (const auto& r : sink.Records()) EXPECT_EQ(r.get<std::string>("batch.process.serviceName"), "facade-service");

    auto root = Named(spans, "root.op"), child = Named(spans, "child.op");
    ASSERT_EQ(root.size(), 1u);
    ASSERT_EQ(child.size(), 1u);
    EXPECT_EQ(Int(root[0], "spanId"), Id(root_id));
    EXPECT_EQ(Int(root[0], "parentSpanId"), 0);
    EXPECT_EQ(Int(child[0], "spanId"), Id(child_id));
    EXPECT_EQ(Int(child[0], "parentSpanId"), Id(root_id));
    // A child takes both words of the trace id from its enclosing span.
    EXPECT_EQ(Int(child[0], "traceIdLow"), Int(root[0], "traceIdLow"));
    EXPECT_EQ(Int(child[0], "traceIdHigh"), Int(root[0], "traceIdHigh"));
    EXPECT_TRUE(Named(spans, "debug.op").empty());

    auto continued = Named(spans, "continued.op");
    ASSERT_EQ(continued.size(), 1u);
    EXPECT_EQ(Int(continued[0], "traceIdHigh"), 5);
    EXPECT_EQ(Int(continued[0], "traceIdLow"), 6);
    EXPECT_EQ(Int(continued[0], "parentSpanId"), 7);
    auto fresh = Named(spans, "fresh.op");
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(Int(fresh[0], "parentSpanId"), 0);
    // A context without a span id is not continued: the span has no parent and starts a trace
    // other than 5/6.
    EXPECT_FALSE(Int(fresh[0], "traceIdHigh") == 5 && Int(fresh[0], "traceIdLow") == 6);

    auto each = Named(spans, "each.op");
    ASSERT_EQ(each.size(), 2u);  // the parent with a zero trace id is skipped
    // Sorted so that the check does not depend on the order in which the two spans arrive.
    std::vector<int64_t> each_parents{Int(each[0], "parentSpanId"), Int(each[1], "parentSpanId")};
    std::sort(each_parents.begin(), each_parents.end());
    EXPECT_EQ(each_parents, (std::vector<int64_t>{3, 10}));
    auto batch = Named(spans, "batch.op");
    ASSERT_EQ(batch.size(), 1u);
    // The batch span belongs to the trace of the first valid parent, 1/2, and has that parent's
    // span 3 as its own parent.
    EXPECT_EQ(Int(batch[0], "traceIdLow"), 2);
    EXPECT_EQ(Int(batch[0], "parentSpanId"), 3);
  }));
}

TEST(FacadeExportTest, CurrentSpanOperationsOnAFrameOfTwoSpans) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  EXPECT_TRUE(InPrivateNetwork([] {
    SpanSink sink;
    WorkflowUtil::Init(Local(100), "facade-service");
    {
      // The inner block closes this scope before Destroy, so both spans have ended by the time the
      // tracer is released.
      WorkflowUtil frame(std::list<TraceInfo>{Context(1, 2, 3), Context(4, 5, 6)}, "frame.op", false);
      WorkflowUtil::SetCurSpanTag("both", AttributeValue(int64_t{11}));
      WorkflowUtil::SetCurSpanTag(std::string(129, 'k'), AttributeValue(1));
      // The empty key refuses the whole list, so "list" must not reach the sink either.
      WorkflowUtil::SetCurSpanTagList({{"list", AttributeValue("x")}, {"", AttributeValue(1)}});
      WorkflowUtil::SetCurSpanLog("step", AttributeValue("started"));
      // The context names the parent, not the span: it selects the span that was started from
      // 4/5/6 and leaves the other alone.
      WorkflowUtil::SetCurSpanTag(Context(4, 5, 6), "second", AttributeValue(true));
      WorkflowUtil::SetCurSpanLog(Context(4, 5, 6), "only", AttributeValue("second"));
    }
    WorkflowUtil::Destroy("facade-service");
    ASSERT_TRUE(sink.WaitForSpans(2)) << sink.Output();
    auto spans = sink.Spans();
    ASSERT_EQ(spans.size(), 2u);
    for (const auto& s : spans) {
      // The spans are told apart by parent id, so their order in the export does not matter.
      const bool second = Int(s, "parentSpanId") == 6;
      SCOPED_TRACE(second ? "second" : "first");
      const ptree& tags = s.get_child("tags");
      EXPECT_EQ(TagValue(tags, "both"), "11");
      // An empty TagValue here means that the span has no such tag.
      EXPECT_EQ(TagValue(tags, std::string(129, 'k')), "");
      EXPECT_EQ(TagValue(tags, "list"), "");
      EXPECT_EQ(TagValue(tags, "second"), second ? "true" : "");
      const ptree& logs = s.get_child("logs");
      // The call without a context logs once on both spans, and the call with one adds a second
      // log to the second span only.
      ASSERT_EQ(logs.size(), second ? 2u : 1u);
      auto log = logs.begin();
      // An exported log has the fixed name under the field "event" and the caller's key as a
      // further field.
      EXPECT_EQ(TagValue(log->second.get_child("fields"), "event"), "event");
      EXPECT_EQ(TagValue(log->second.get_child("fields"), "step"), "started");
      if (second) {
        // Logs keep the order of the calls, so "only" follows "step".
        ++log;
        EXPECT_EQ(TagValue(log->second.get_child("fields"), "event"), "event");
        EXPECT_EQ(TagValue(log->second.get_child("fields"), "only"), "second");
      }
    }
  }));
}

}  // namespace
}  // namespace wft
}  // namespace kova
