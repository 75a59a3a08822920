// Operations on the current spans: the tag-key checks, tags, events and baggage on a frame of
// two spans with and without a context, the id and context getters, and the span context the
// configuration database carries. Facade cases run in a forked child with the test tracer.
#include "wft/workflow_util.h"

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/wft/facade_fixture.h"
#include "testing/wft/test_tracer.h"
#include "wft/detail/span_context_fields.h"
#include "wft/log.h"

namespace kova {
namespace wft {
namespace {

using testing::CurrentTestTracer;
using testing::InChild;
using testing::SpanRecord;
using testing::TracerHook;

TraceConfig Enabled() {
  TraceConfig config;
  config.enabled = true;
  return config;
}

TraceInfo Context(uint64_t high, uint64_t low, uint64_t span) {
  TraceInfo info;
  info.trace_id_high = high;
  info.trace_id_low = low;
  info.span_id = span;
  return info;
}

// The level is built after the capture and destroyed before it, so the threshold of 6 holds only
// while there is a capture to take the lines.
struct Logs {
  kova::testing::LogCapture capture;
  kova::testing::ScopedLogLevel level{library_log_level, 6};
};

TEST(SpanTagKeyTest, LengthLimits) {
  Logs logs;
  // The accepted range is 1 to 128 characters with both ends included, and an accepted key logs
  // nothing.
  EXPECT_TRUE(WorkflowUtil::ValidateSpanTag("k"));
  EXPECT_TRUE(WorkflowUtil::ValidateSpanTag(std::string(128, 'k')));
  EXPECT_EQ(logs.capture.Count(), 0u);
  // An empty key is refused silently. Only the over-long key is reported, which is why the count
  // is still 0 here.
  EXPECT_FALSE(WorkflowUtil::ValidateSpanTag(""));
  EXPECT_EQ(logs.capture.Count(), 0u);
  EXPECT_FALSE(WorkflowUtil::ValidateSpanTag(std::string(129, 'k')));
  auto line = logs.capture.FindText("Wrong key length 129, expected no longer than 128");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log_level::kError);
  EXPECT_EQ(line->tag, kErrorTag);

  // Without this the line about length 129 would still be counted by the zero checks below.
  logs.capture.Clear();
  // An empty list has no key that could fail, so it is valid.
  EXPECT_TRUE(WorkflowUtil::ValidateSpanTagList({}));
  EXPECT_TRUE(WorkflowUtil::ValidateSpanTagList({{"a", AttributeValue(1)}, {"b", AttributeValue(true)}}));
  // One bad key refuses the whole list, even though "a" comes first and is good.
  EXPECT_FALSE(WorkflowUtil::ValidateSpanTagList({{"a", AttributeValue(1)}, {"", AttributeValue(2)}}));
  EXPECT_EQ(logs.capture.Count(), 0u);
  // The first bad key ends the check: the long key after the empty one is never looked at.
  EXPECT_FALSE(WorkflowUtil::ValidateSpanTagList({{"", AttributeValue(2)}, {std::string(200, 'x'), AttributeValue(1)}}));
  EXPECT_EQ(logs.capture.Count(), 0u);
}

// A frame of two spans: a multi-parent scope over two valid parents.
class FrameOfTwo {
 public:
  // The last argument is false, so each parent gets a span of its own: the first span descends
  // from 30, the second from 60. The scope opens in the initializer list, so the frame is already
  // current when the body asks for its ids.
  FrameOfTwo() : scope_(std::list<TraceInfo>{Context(1, 2, 30), Context(4, 5, 60)}, "two.op", false) {
    std::list<uint64_t> ids;
    WorkflowUtil::GetCurSpanIDList(&ids);
    ids_.assign(ids.begin(), ids.end());
  }
  const std::vector<uint64_t>& ids() const { return ids_; }
  // Returns a copy taken at the time of the call, so it has to be fetched after the operations
  // under test. The index must be below ids().size().
  SpanRecord Record(size_t i) const { return *CurrentTestTracer()->journal()->Find(ids_[i]); }

 private:
  // Declared before ids_, so the frame stays open for the whole life of the object and closes in
  // its destructor.
  WorkflowUtil scope_;
  std::vector<uint64_t> ids_;
};

TEST(CurrentSpanTest, FormsWithoutAContextActOnTheWholeFrame) {
  EXPECT_TRUE(InChild([] {
    Logs logs;
    // The hook has to be in place before Init, because Init creates the tracer.
    TracerHook hook;
    WorkflowUtil::Init(Enabled(), "svc");
    FrameOfTwo frame;
    ASSERT_EQ(frame.ids().size(), 2u);
    // With two spans in the frame, the single-id getter answers with the first.
    EXPECT_EQ(WorkflowUtil::GetCurSpanID(), frame.ids()[0]);

    // The number is recorded as the text "7" on both spans.
    WorkflowUtil::SetCurSpanTag("k", AttributeValue(int64_t{7}));
    WorkflowUtil::SetCurSpanTag(std::string(129, 'k'), AttributeValue(1));  // refused
    WorkflowUtil::SetCurSpanTag("", AttributeValue(1));                    // refused
    WorkflowUtil::SetCurSpanTagList({});                                   // nothing
    // A list is applied whole or not at all: "x" is valid but is dropped together with the empty
    // key, so it is missing from the tags counted below.
    WorkflowUtil::SetCurSpanTagList({{"x", AttributeValue(1)}, {"", AttributeValue(2)}});  // nothing
    WorkflowUtil::SetCurSpanTagList({{"a", AttributeValue("one")}, {"b", AttributeValue(true)}});
    WorkflowUtil::SetCurSpanLog("step", AttributeValue("started"));
    WorkflowUtil::SetCurSpanLog("", AttributeValue("never"));
    WorkflowUtil::SetCurSpanBaggage("bk", "bv");
    WorkflowUtil::SetCurSpanBaggage("", "never");
    // For a repeated key the later value wins, so l1 ends as "v2". Together with bk that makes two
    // baggage items.
    WorkflowUtil::SetCurSpanBaggageList({{"l1", "v1"}, {"l1", "v2"}});
    WorkflowUtil::SetCurSpanBaggageList({});
    // The key is checked once per call, not once per span, so a frame of two spans still gives one
    // line.
    EXPECT_EQ(logs.capture.CountText("Wrong key length 129"), 1u);

    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      SpanRecord r = frame.Record(i);
      // k comes from the single setter, a and b from the accepted list. The three refused calls
      // leave no trace, and the tags keep the order in which they were set.
      ASSERT_EQ(r.tags.size(), 3u);
      EXPECT_EQ(r.tags[0].key, "k");
      EXPECT_EQ(r.tags[0].text, "7");
      EXPECT_EQ(r.tags[1].key, "a");
      EXPECT_EQ(r.tags[1].text, "one");
      EXPECT_EQ(r.tags[2].key, "b");
      EXPECT_EQ(r.tags[2].text, "true");
      ASSERT_EQ(r.events.size(), 1u);
      // The event name is fixed. The key and value given to SetCurSpanLog become the attribute of
      // that event.
      EXPECT_EQ(r.events[0].name, "event");
      EXPECT_EQ(r.events[0].attribute.key, "step");
      EXPECT_EQ(r.events[0].attribute.text, "started");
    }
    std::list<TraceInfo> infos;
    ASSERT_TRUE(WorkflowUtil::GetCurTraceInfoList(&infos));
    ASSERT_EQ(infos.size(), 2u);
    for (const TraceInfo& info : infos) {
      EXPECT_EQ(info.baggage.size(), 2u);
      EXPECT_EQ(info.baggage.at("bk"), "bv");
      EXPECT_EQ(info.baggage.at("l1"), "v2");
    }
    EXPECT_EQ(infos.front().span_id, frame.ids()[0]);
    // Parent ids 30 and 60 show that the list follows the order of the parents given to the scope.
    EXPECT_EQ(infos.front().parent_span_id, 30u);
    EXPECT_EQ(infos.back().span_id, frame.ids()[1]);
    EXPECT_EQ(infos.back().parent_span_id, 60u);
    EXPECT_EQ(WorkflowUtil::GetCurSpanBaggage("bk"), "bv");
    // A missing key and an empty key both read as an empty string, so the result does not tell a
    // caller whether the item exists.
    EXPECT_EQ(WorkflowUtil::GetCurSpanBaggage("missing"), "");
    EXPECT_EQ(WorkflowUtil::GetCurSpanBaggage(""), "");

    // The list getters append and report the list, not what they added.
    std::list<uint64_t> ids{99};
    EXPECT_TRUE(WorkflowUtil::GetCurSpanIDList(&ids));
    EXPECT_EQ(ids, (std::list<uint64_t>{99, frame.ids()[0], frame.ids()[1]}));
    EXPECT_FALSE(WorkflowUtil::GetCurSpanIDList(nullptr));
    EXPECT_FALSE(WorkflowUtil::GetCurTraceInfoList(nullptr));
    EXPECT_FALSE(WorkflowUtil::GetCurTraceInfo(nullptr));
  }));
}

TEST(CurrentSpanTest, FormsWithAContextActOnTheSpanDescendingFromIt) {
  EXPECT_TRUE(InChild([] {
    TracerHook hook;
    WorkflowUtil::Init(Enabled(), "svc");
    FrameOfTwo frame;
    ASSERT_EQ(frame.ids().size(), 2u);
    // GetCurSpan(info) finds the span whose parent info is: the second span's parent context.
    TraceInfo second = Context(4, 5, 60);
    // No span in the frame has this parent, so every call aimed at it must change nothing. A
    // fallback to the whole frame would show up as tags and events on the first span.
    TraceInfo unknown = Context(8, 8, 8);

    for (const TraceInfo* target : {&second, &unknown}) {
      WorkflowUtil::SetCurSpanTag(*target, "k", AttributeValue(1));
      WorkflowUtil::SetCurSpanTagList(*target, {{"a", AttributeValue(2)}});
      WorkflowUtil::SetCurSpanTagList(*target, {{"a", AttributeValue(2)}, {"", AttributeValue(3)}});
      WorkflowUtil::SetCurSpanLog(*target, "step", AttributeValue("x"));
      WorkflowUtil::SetCurSpanBaggage(*target, "bk", "bv");
      WorkflowUtil::SetCurSpanBaggageList(*target, {{"l", "v"}});
    }
    EXPECT_TRUE(frame.Record(0).tags.empty());
    EXPECT_TRUE(frame.Record(0).events.empty());
    SpanRecord r = frame.Record(1);
    // One k and one a: the list with the empty key added nothing, and neither did the round with
    // the unknown context.
    ASSERT_EQ(r.tags.size(), 2u);
    EXPECT_EQ(r.tags[0].key, "k");
    EXPECT_EQ(r.tags[1].key, "a");
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].name, "event");

    TraceInfo out;
    ASSERT_TRUE(WorkflowUtil::GetCurTraceInfo(second, &out));
    // The result describes the span itself and not the context passed in: it has its own id but
    // stays in trace 4/5 of its parent.
    EXPECT_EQ(out.span_id, frame.ids()[1]);
    EXPECT_EQ(out.trace_id_high, 4u);
    EXPECT_EQ(out.trace_id_low, 5u);
    EXPECT_EQ(out.baggage.size(), 2u);
    EXPECT_EQ(WorkflowUtil::GetCurSpanBaggage(second, "l"), "v");
    EXPECT_EQ(WorkflowUtil::GetCurSpanBaggage(second, "bk"), "bv");
    EXPECT_EQ(WorkflowUtil::GetCurSpanBaggage("bk"), "");  // the first span got none
    // Known values in the output show that a failed lookup leaves it as it was.
    TraceInfo untouched = Context(3, 3, 3);
    out = untouched;
    EXPECT_FALSE(WorkflowUtil::GetCurTraceInfo(unknown, &out));
    EXPECT_EQ(out.span_id, 3u);
    EXPECT_EQ(WorkflowUtil::GetCurSpanBaggage(unknown, "bk"), "");
  }));
}

TEST(CurrentSpanTest, WithoutATracerOrASpanNothingHappens) {
  EXPECT_TRUE(InChild([] {
    TracerHook hook;
    // The entry 5 tells the two answers below apart: without a tracer the result is false in spite
    // of it, with a tracer but no span it is true because of it.
    std::list<uint64_t> ids{5};
    std::list<TraceInfo> infos;
    TraceInfo out;
    EXPECT_FALSE(WorkflowUtil::GetCurSpanIDList(&ids));  // no tracer: not applied
    EXPECT_FALSE(WorkflowUtil::GetCurTraceInfoList(&infos));
    EXPECT_FALSE(WorkflowUtil::GetCurTraceInfo(&out));
    WorkflowUtil::Init(Enabled(), "svc");
    // Id 0 means that no span is current.
    EXPECT_EQ(WorkflowUtil::GetCurSpanID(), 0u);
    EXPECT_TRUE(WorkflowUtil::GetCurSpanIDList(&ids));  // applied: the list was not empty
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_FALSE(WorkflowUtil::GetCurTraceInfoList(&infos));
    EXPECT_FALSE(WorkflowUtil::GetCurTraceInfo(&out));
    WorkflowUtil::SetCurSpanTag("k", AttributeValue(1));
    WorkflowUtil::SetCurSpanLog("k", AttributeValue(1));
    // Setters without a frame are dropped and do not open a span to hold their data.
    EXPECT_EQ(CurrentTestTracer()->journal()->Records().size(), 0u);
  }));
}

TEST(SpanContextFieldsTest, TraceInfoFromTheDatabaseContext) {
  detail::SpanContextFields fields;
  fields.trace_id_low = 5;
  fields.trace_id_high = 6;
  fields.span_id = 7;
  fields.parent_span_id = 8;
  // Key "a" occurs twice. The later item overwrites the earlier one, so three items give two
  // baggage entries.
  fields.items = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
  TraceInfo info = detail::TraceInfoFromSpanContext(fields);
  EXPECT_EQ(info.trace_id_low, 5u);
  EXPECT_EQ(info.trace_id_high, 6u);
  EXPECT_EQ(info.span_id, 7u);
  EXPECT_EQ(info.parent_span_id, 8u);
  EXPECT_EQ(info.flags, 1u);  // no flags field
  EXPECT_EQ(info.baggage.size(), 2u);
  EXPECT_EQ(info.baggage.at("a"), "3");
  EXPECT_EQ(info.baggage.at("b"), "2");

  // Only the low byte of the flags is kept: 0x1FF becomes 0xFF and 0x100 becomes 0. A flags field
  // set to 0 stays 0, unlike an absent one, which gives 1.
  const std::pair<uint32_t, uint8_t> flags[] = {{0, 0}, {1, 1}, {0x1FF, 0xFF}, {0x100, 0}};
  for (const auto& f : flags) {
    fields.flags = f.first;
    EXPECT_EQ(detail::TraceInfoFromSpanContext(fields).flags, f.second) << f.first;
  }
}

}  // namespace
}  // namespace wft
}  // namespace kova
