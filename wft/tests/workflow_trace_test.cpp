// The per-thread span stack: every start form against the frames it leaves, the current-span
// searches, finishing frames and the counter dump.
#include "wft/workflow_trace.h"

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/wft/test_tracer.h"
#include "wft/detail/parent_trace_id.h"
#include "wft/log.h"
#include "wft/span_tags.h"

namespace kova {
namespace wft {
namespace {

using testing::InnermostFrame;
using testing::TestTracer;
using Make = TestTracer::Make;

// The parent span id and the baggage keep their defaults, so a test that needs them sets them on
// the result. The default flags of 1 show up again in the expected log texts as "flags 1".
TraceInfo Context(uint64_t high, uint64_t low, uint64_t span, uint8_t flags = 1) {
  TraceInfo info;
  info.trace_id_high = high;
  info.trace_id_low = low;
  info.span_id = span;
  info.flags = flags;
  return info;
}

// The parent text written from its definition: each word's bytes from the least significant on.
std::string ExpectedParentText(const TraceInfo& info) {
  std::string text;
  // The high word comes first and each word is written low byte first. For the pair 255, 4096 the
  // words are 0xff and 0x1000, which gives ff00000000000000 followed by 0010000000000000.
  for (uint64_t word : {info.trace_id_high, info.trace_id_low}) {
    for (int i = 0; i < 8; ++i) {
      // Two hex digits and the terminating zero. The mask below keeps the value at 0xff or less,
      // so "%02x" writes exactly two digits and nothing is cut off.
      char byte[3];
      std::snprintf(byte, sizeof(byte), "%02x", static_cast<unsigned>((word >> (8 * i)) & 0xff));
      text += byte;
    }
  }
  return text;
}

// The stack under test belongs to the thread and not to a tracer, so frames left by one test would
// be counted in the next test's depth. TearDown therefore clears it, and does so while tracer_
// still exists, because GoogleTest destroys the fixture only afterwards.
class WorkflowTraceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    testing::ClearThreadStack();
    // The hook is a process-wide variable. Left set, it would go on failing parent conversions in
    // the tests that run later.
    detail::parent_trace_id_fault_hook = nullptr;
  }

  size_t Depth() const { return WorkflowTrace::ThreadStackDepth(); }
  // Looks the span up by its id in the journal of tracer_, so it suits only spans made by that
  // tracer. A missing record fails the test through EXPECT, because ASSERT cannot be used in a
  // function that returns a value; the default record then lets the caller carry on.
  testing::SpanRecord Record(const std::shared_ptr<WorkflowSpan>& span) const {
    auto record = tracer_.journal()->Find(span->GetSpanID_());
    EXPECT_TRUE(record);
    return record ? *record : testing::SpanRecord();
  }
  // Keeps repeated keys and their recorded order. The batch tests depend on both, since they
  // expect one tag with the same key for each parent.
  std::vector<testing::RecordedAttribute> Tags(const std::shared_ptr<WorkflowSpan>& span, const std::string& key) {
    std::vector<testing::RecordedAttribute> tags;
    for (const auto& tag : Record(span).tags) {
      if (tag.key == key) tags.push_back(tag);
    }
    return tags;
  }

  TestTracer tracer_;
};

TEST_F(WorkflowTraceTest, StartSpanMakesAChildOfTheContext) {
  // Flags 0 differs from the helper's default of 1, so the flags check below shows that the value
  // was taken from the parent.
  TraceInfo parent = Context(7, 8, 99, 0);
  // The context's own parent must not be passed on: the new span's parent is 99, the span id of
  // the context, and not 55.
  parent.parent_span_id = 55;
  parent.baggage["k"] = "v";
  tracer_.StartSpan(parent, "continue");

  ASSERT_EQ(Depth(), 1u);
  auto frame = InnermostFrame(tracer_);
  ASSERT_EQ(frame.size(), 1u);
  const TraceInfo& info = frame[0]->info_;
  EXPECT_EQ(info.trace_id_high, 7u);
  EXPECT_EQ(info.trace_id_low, 8u);
  EXPECT_EQ(info.parent_span_id, 99u);
  EXPECT_EQ(info.span_id, 1001u);
  EXPECT_EQ(info.flags, 0);
  EXPECT_EQ(info.baggage, parent.baggage);
  ASSERT_EQ(tracer_.Calls().size(), 1u);
  EXPECT_EQ(tracer_.Calls()[0].name, "continue");
  // The factory is handed the parent context as it stands. The child's own id, 1001, is filled in
  // afterwards from the span that was made.
  EXPECT_EQ(tracer_.Calls()[0].info.span_id, 99u);
  EXPECT_FALSE(tracer_.Calls()[0].link_form);
  EXPECT_TRUE(Tags(frame[0], TAG_WORKFLOW).empty()) << "no workflow in the baggage";

  // From here on the factory returns no span. The depth stays at 1 because the earlier "continue"
  // frame is left alone and no second one is added.
  tracer_.set_make(Make::kNull);
  tracer_.StartSpan(parent, "refused");
  EXPECT_EQ(Depth(), 1u) << "a null factory pushes nothing";
}

TEST_F(WorkflowTraceTest, WorkflowTagFollowsTheBaggage) {
  TraceInfo parent = Context(1, 2, 3);
  // Set only on the outermost context. The two child starts take no context, so their spans can
  // carry the tag only by inheriting the baggage from the frame beneath.
  parent.baggage[TAG_WORKFLOW] = "PortAttachOp";
  tracer_.StartSpan(parent, "attach");
  tracer_.StartChildSpan("inner");
  tracer_.StartChildSpan("innermost");
  ASSERT_EQ(Depth(), 3u);
  // The ids are handed out in order of creation, so 1001 is "attach", 1002 is "inner" and 1003 is
  // "innermost".
  for (uint64_t id : {1001, 1002, 1003}) {
    auto record = tracer_.journal()->Find(id);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->tags.size(), 1u) << id;
    EXPECT_EQ(record->tags[0].key, "workflow");
    EXPECT_EQ(record->tags[0].kind, 7u) << "a string view";
    EXPECT_EQ(record->tags[0].text, "PortAttachOp");
  }
  TraceInfo empty_workflow = Context(1, 2, 3);
  empty_workflow.baggage[TAG_WORKFLOW] = "";
  tracer_.StartSpan(empty_workflow, "untagged");
  EXPECT_TRUE(Record(tracer_.GetCurSpan()).tags.empty());
}

// A context can be a parent when its span id is not zero and at least one half of its trace id is
// not zero. The contexts below break one of these rules each or satisfy them with a single half.
TEST_F(WorkflowTraceTest, ListFormSkipsContextsThatCannotBeParents) {
  const TraceInfo no_trace = Context(0, 0, 5);
  const TraceInfo no_span = Context(1, 1, 0);
  const TraceInfo high_only = Context(3, 0, 30);
  const TraceInfo low_only = Context(0, 4, 40);
  const struct {
    const char* what;
    std::list<TraceInfo> infos;
    std::vector<uint64_t> parents;  // of the pushed frame's spans, in order; empty: nothing pushed
  } cases[] = {
      {"empty", {}, {}},
      {"none valid", {no_trace, no_span, Context(0, 0, 0)}, {}},
      {"one valid among invalid", {no_trace, high_only, no_span}, {30}},
      {"several valid in order", {low_only, no_span, high_only}, {40, 30}},
  };
  for (const auto& c : cases) {
    // The last argument, false, asks for one span per valid parent, all in one frame. With
    // low_only, no_span and high_only the frame holds two spans, with parents 40 and 30 in that
    // order.
    tracer_.StartSpan(c.infos, "list", false);
    if (c.parents.empty()) {
      EXPECT_EQ(Depth(), 0u) << c.what;
      // Nothing was pushed for this case, so there is no frame to finish.
      continue;
    }
    ASSERT_EQ(Depth(), 1u) << c.what;
    auto frame = InnermostFrame(tracer_);
    ASSERT_EQ(frame.size(), c.parents.size()) << c.what;
    for (size_t i = 0; i < frame.size(); ++i) {
      EXPECT_EQ(frame[i]->info_.parent_span_id, c.parents[i]) << c.what;
      EXPECT_FALSE(Record(frame[i]).link_form) << c.what;
    }
    // Brings the stack back to depth 0, which the checks of the next case count from.
    tracer_.FinishSpan();
  }
  // Scripts only the first creation as refused; later ones go back to the normal mode. The span
  // for parent 40 is lost, and the frame is still pushed with the one for parent 30.
  tracer_.Script({Make::kNull});
  tracer_.StartSpan(std::list<TraceInfo>{low_only, high_only}, "first refused", false);
  ASSERT_EQ(InnermostFrame(tracer_).size(), 1u);
  EXPECT_EQ(InnermostFrame(tracer_)[0]->info_.parent_span_id, 30u);
}

// Unlike the list form, a batch start pushes a frame even when there is no span to put in it. The
// frame then holds a single null pointer, so the matching FinishSpan removes this frame and not
// one that belongs to an outer caller.
TEST_F(WorkflowTraceTest, BatchWithoutASpanPushesOneEmptyPointer) {
  const struct {
    const char* what;
    std::list<TraceInfo> infos;
    Make make;
  } cases[] = {
      {"empty list", {}, Make::kCounting},
      {"no valid parent", {Context(0, 0, 1), Context(1, 2, 0)}, Make::kCounting},
      {"factory refuses every parent", {Context(1, 2, 3), Context(4, 5, 6)}, Make::kNull},
  };
  for (const auto& c : cases) {
    tracer_.set_make(c.make);
    tracer_.StartBatchSpan(c.infos, "batch");
    ASSERT_EQ(Depth(), 1u) << c.what;
    const auto& frame = tracer_.GetCurSpanList();
    ASSERT_EQ(frame.size(), 1u) << c.what;
    EXPECT_EQ(frame.front(), nullptr) << c.what;
    EXPECT_EQ(tracer_.GetCurSpan(), nullptr) << c.what;
    // A null entry in the innermost frame is skipped when children are made. That leaves no child
    // at all, and no frame is pushed for it.
    tracer_.StartChildSpan("under nothing");
    EXPECT_EQ(Depth(), 1u) << c.what << ": an empty pointer has no children";
    // Finishing must cope with the null pointer: the frame is popped and no span is ended.
    tracer_.FinishSpan();
    EXPECT_EQ(Depth(), 0u) << c.what;
  }
  EXPECT_TRUE(tracer_.journal()->Records().empty()) << "nothing was made, so nothing ended";
}

TEST_F(WorkflowTraceTest, BatchSpanRecordsEveryValidParent) {
  const TraceInfo invalid = Context(0, 0, 9);
  const TraceInfo first = Context(1, 2, 10);
  const TraceInfo second = Context(255, 4096, 20);
  const TraceInfo third = Context(0x0123456789abcdefULL, 0xfedcba9876543210ULL, 30);
  // Five contexts, of which three can be parents. One invalid context stands first and one in the
  // middle, so neither the choice of the primary parent nor the tags can go by position alone.
  const std::list<TraceInfo> infos = {invalid, first, Context(5, 5, 0), second, third};
  {
    kova::testing::LogCapture logs;
    kova::testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
    // With true as the last argument the list start takes the batch path: one span for the whole
    // list in place of one per parent.
    tracer_.StartSpan(infos, "multi", true);
    EXPECT_TRUE(logs.FindText("StartSpan batch"));
    EXPECT_TRUE(logs.FindText("Batch span multi with parent traceID " + ExpectedParentText(third)));
  }
  ASSERT_EQ(Depth(), 1u);
  auto span = tracer_.GetCurSpan();
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(span->info_.parent_span_id, 10u) << "the first valid parent is the primary one";
  EXPECT_EQ(span->info_.trace_id_low, 2u);
  const auto record = Record(span);
  EXPECT_TRUE(record.link_form);
  // The links count all five contexts, the two invalid ones included, while the tags below cover
  // only the three valid parents.
  EXPECT_EQ(record.links.size(), infos.size()) << "the link form gets the whole list";

  const auto tags = Tags(span, "parent-traceID");
  ASSERT_EQ(tags.size(), 3u) << "once per valid parent";
  const TraceInfo* parents[] = {&first, &second, &third};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tags[i].text, ExpectedParentText(*parents[i])) << i;
    EXPECT_EQ(tags[i].kind, 7u) << "a string view";
  }
  // These two texts are spelled out by hand, so a mistake in ExpectedParentText cannot hide the
  // same mistake in the tags. In 4096, which is 0x1000, the 0x10 lies in the second byte and so
  // comes after one "00".
  EXPECT_EQ(tags[0].text, "0100000000000000" "0200000000000000");
  EXPECT_EQ(tags[1].text, "ff00000000000000" "0010000000000000");
  EXPECT_EQ(tracer_.parent_trace_tag_, "parent-traceID");
}

// The first valid parent for which the factory makes a span becomes the primary one. Parent 11 is
// refused, the all-zero context is passed over without a call, and 22 succeeds.
TEST_F(WorkflowTraceTest, BatchPassesARefusedPrimaryParentToTheNext) {
  tracer_.Script({Make::kNull});
  const std::list<TraceInfo> infos = {Context(1, 1, 11), Context(0, 0, 0), Context(2, 2, 22), Context(3, 3, 33)};
  tracer_.StartBatchSpan(infos, "batch");
  auto span = tracer_.GetCurSpan();
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(span->info_.parent_span_id, 22u);
  EXPECT_EQ(span->info_.trace_id_high, 2u);
  const auto calls = tracer_.Calls();
  // Parent 33 causes no third call. Once a span exists, the remaining valid parents are only
  // recorded on it as tags.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].info.span_id, 11u);
  EXPECT_EQ(calls[1].info.span_id, 22u);
  EXPECT_TRUE(calls[1].link_form);
  const auto tags = Tags(span, "parent-traceID");
  ASSERT_EQ(tags.size(), 2u) << "the refused parent is not recorded";
  EXPECT_EQ(tags.back().text, ExpectedParentText(Context(3, 3, 33)));
}

TEST_F(WorkflowTraceTest, UnrenderableParentIsLoggedAndSkipped) {
  // Makes the conversion to text fail for each parent whose low trace word is 2, which here is
  // only the first context.
  detail::parent_trace_id_fault_hook = [](const TraceInfo& info) { return info.trace_id_low == 2; };
  const TraceInfo broken = Context(1, 2, 10);
  kova::testing::LogCapture logs;
  tracer_.StartBatchSpan({broken, Context(3, 4, 20)}, "batch");
  auto error = logs.FindTag("errorCode:WFTEC000");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->level, log_level::kError);
  EXPECT_EQ(error->component, "wft");
  EXPECT_EQ(error->text, "Failed to convert traceID to UUID traceID 1:2 spanID 10 pspanID 0 flags 1");
  auto span = tracer_.GetCurSpan();
  ASSERT_NE(span, nullptr);
  // A failed conversion costs the span one tag and nothing else: parent 10 stays primary, and the
  // loop goes on to tag parent 20.
  EXPECT_EQ(span->info_.parent_span_id, 10u) << "the span itself still started from it";
  const auto tags = Tags(span, "parent-traceID");
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].text, ExpectedParentText(Context(3, 4, 20)));
}

TEST_F(WorkflowTraceTest, RootSpanTakesTheIdsItsSpanReports) {
  // The trace id is set on the test tracer and not passed to StartRootSpan, so finding it in info_
  // shows that it was read back from the new span.
  tracer_.set_root_trace_id(0x11, 0x22);
  tracer_.set_next_span_id(77);
  tracer_.StartRootSpan("root");
  ASSERT_EQ(Depth(), 1u);
  const TraceInfo& info = tracer_.GetCurSpan()->info_;
  EXPECT_EQ(info.trace_id_high, 0x11u);
  EXPECT_EQ(info.trace_id_low, 0x22u);
  EXPECT_EQ(info.span_id, 77u);
  EXPECT_EQ(info.parent_span_id, 0u);
  EXPECT_EQ(info.flags, 0);
  EXPECT_TRUE(info.baggage.empty());
  // Comparing the debug texts covers the fields they print in one step and shows that no id was
  // made up before the call.
  EXPECT_EQ(tracer_.Calls()[0].info.GetTraceInfoDebugStr(), TraceInfo().GetTraceInfoDebugStr())
      << "the factory gets a default context";

  tracer_.set_make(Make::kNull);
  tracer_.StartRootSpan("refused");
  EXPECT_EQ(Depth(), 1u);
}

TEST_F(WorkflowTraceTest, ChildSpansOfEverySpanOfTheInnermostFrame) {
  // Without a frame there is no parent to start from. The factory is not even called, and the
  // stack stays empty.
  tracer_.StartChildSpan("orphan");
  EXPECT_EQ(Depth(), 0u);
  EXPECT_TRUE(tracer_.Calls().empty());

  TraceInfo left = Context(1, 1, 100);
  left.baggage["side"] = "left";
  // The two parents differ in trace, flags and baggage, so a child that was paired with the wrong
  // parent would fail the loop below.
  TraceInfo right = Context(2, 2, 200, 0);
  right.baggage["side"] = "right";
  tracer_.StartSpan({left, right}, "parallel", false);
  const auto parents = InnermostFrame(tracer_);
  ASSERT_EQ(parents.size(), 2u);

  tracer_.StartChildSpan("child");
  ASSERT_EQ(Depth(), 2u);
  const auto children = InnermostFrame(tracer_);
  ASSERT_EQ(children.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(children[i]->info_.parent_span_id, parents[i]->info_.span_id) << i;
    EXPECT_EQ(children[i]->info_.trace_id_high, parents[i]->info_.trace_id_high) << i;
    EXPECT_EQ(children[i]->info_.flags, parents[i]->info_.flags) << i;
    EXPECT_EQ(children[i]->info_.baggage, parents[i]->info_.baggage) << i;
    // The factory receives the parent's context, so the span id it saw is that of the parent and
    // not that of the child.
    EXPECT_EQ(Record(children[i]).factory_info.span_id, parents[i]->info_.span_id) << i;
  }
  // Refuses only the child of the first span. The new frame has one entry instead of two, and its
  // parent is the second span of the frame below.
  tracer_.Script({Make::kNull});
  tracer_.StartChildSpan("one refused");
  ASSERT_EQ(InnermostFrame(tracer_).size(), 1u);
  EXPECT_EQ(InnermostFrame(tracer_)[0]->info_.parent_span_id, children[1]->info_.span_id);
}

TEST_F(WorkflowTraceTest, CurrentSpanOfAContext) {
  const uint64_t kTrace = 0x77;
  tracer_.set_next_span_id(10);
  tracer_.StartSpan(Context(0, kTrace, 9), "A");  // A: span 10, parent 9
  tracer_.StartChildSpan("B");                     // B: 11, parent 10
  tracer_.StartChildSpan("C");                     // C: 12, parent 11
  ASSERT_EQ(Depth(), 3u);
  const auto c = tracer_.GetCurSpan();
  ASSERT_EQ(c->info_.span_id, 12u);

  // A context with a span id finds the innermost span that descends from it within the same trace.
  // For span 10 the chain is B with parent 10, then C with parent 11, so the result is C and not
  // the direct child B.
  const struct {
    const char* what;
    TraceInfo info;
    bool finds_c;
  } cases[] = {
      {"span 10", Context(0, kTrace, 10), true},
      {"span 11", Context(0, kTrace, 11), true},
      {"span 12 has no child here", Context(0, kTrace, 12), false},
      {"span 9 reaches C through A", Context(0, kTrace, 9), true},
      {"another trace", Context(1, kTrace, 10), false},
      {"span id 0: the current span", Context(5, 5, 0), true},
  };
  for (const auto& tc : cases) {
    auto found = tracer_.GetCurSpan(tc.info);
    EXPECT_EQ(found, tc.finds_c ? c : nullptr) << tc.what;
  }

  // The two forms of the search part ways here. A search by span id goes on below the null entry
  // and still reaches C, while span id 0 asks for the current span and gets the null pointer of
  // the top frame.
  tracer_.StartBatchSpan({}, "empty");  // a frame holding an empty pointer on top
  EXPECT_EQ(tracer_.GetCurSpan(Context(0, kTrace, 10)), c) << "the empty pointer is passed over";
  EXPECT_EQ(tracer_.GetCurSpan(Context(0, kTrace, 0)), nullptr) << "span id 0 looks at the top frame only";
  testing::ClearThreadStack();
  EXPECT_EQ(tracer_.GetCurSpan(Context(0, kTrace, 10)), nullptr);
}

TEST_F(WorkflowTraceTest, EmptyFrameIsOneProcessWideObject) {
  // The address is what matters in this test. With no frame open, the call returns a reference to
  // one shared empty list, so the reference stays valid across tracers and threads.
  const auto* empty = &tracer_.GetCurSpanList();
  EXPECT_TRUE(empty->empty());
  TestTracer other;
  EXPECT_EQ(&other.GetCurSpanList(), empty);
  tracer_.StartRootSpan("root");
  EXPECT_NE(&tracer_.GetCurSpanList(), empty);
  EXPECT_EQ(tracer_.GetCurSpanList().size(), 1u);
  tracer_.FinishSpan();
  EXPECT_EQ(&tracer_.GetCurSpanList(), empty);
  const WorkflowTrace::SpanFrame* on_thread = nullptr;
  // The new thread has a stack of its own with no frames, yet it must see the same object. The
  // join comes before the comparison, so the pointer is written by the time it is read.
  std::thread([&] { on_thread = &other.GetCurSpanList(); }).join();
  EXPECT_EQ(on_thread, empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(WorkflowTraceTest, FinishSpanEndsTheInnermostFrameInOrder) {
  tracer_.FinishSpan();  // an empty stack: nothing happens
  EXPECT_EQ(Depth(), 0u);

  tracer_.StartRootSpan("outer");
  tracer_.StartSpan({Context(1, 1, 1), Context(2, 2, 2)}, "pair", false);
  // A weak pointer watches the first span without keeping it alive, while the shared pointer below
  // does hold the second. Together they tell apart ending a span and releasing it.
  std::weak_ptr<WorkflowSpan> first = InnermostFrame(tracer_)[0];
  std::shared_ptr<WorkflowSpan> held = InnermostFrame(tracer_)[1];
  {
    kova::testing::LogCapture logs;
    kova::testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
    tracer_.FinishSpan();
    EXPECT_EQ(logs.CountText("Finish span: traceID 1:1 spanID 1002 pspanID 1 flags 1"), 1u);
    EXPECT_EQ(logs.CountText("Finish span: traceID 2:2 spanID 1003 pspanID 2 flags 1"), 1u);
  }
  ASSERT_EQ(Depth(), 1u);
  const auto outer = tracer_.journal()->Find(1001);
  const auto a = tracer_.journal()->Find(1002);
  const auto b = tracer_.journal()->Find(1003);
  // Only the innermost frame was finished, so the outer span 1001 has not been ended yet.
  EXPECT_EQ(outer->end_count, 0);
  EXPECT_EQ(a->end_count, 1);
  EXPECT_EQ(b->end_count, 1);
  // Spans of one frame are ended from front to back, here 1002 before 1003.
  EXPECT_LT(a->end_sequence, b->end_sequence);
  EXPECT_TRUE(first.expired()) << "released with the frame";
  EXPECT_TRUE(a->destroyed);
  EXPECT_FALSE(b->destroyed) << "a further reference keeps it";
  held.reset();
  // The record is looked up again after the last reference is dropped. The span is destroyed now,
  // and its end count stays at 1, so destruction does not end it a second time.
  EXPECT_TRUE(tracer_.journal()->Find(1003)->destroyed);
  EXPECT_EQ(tracer_.journal()->Find(1003)->end_count, 1);

  WorkflowTrace::FinishInnermostFrame();  // the static twin, without a tracer object
  EXPECT_EQ(Depth(), 0u);
  EXPECT_EQ(tracer_.journal()->Find(1001)->end_count, 1);
}

// An exception from End_ reaches the caller of FinishSpan, but the frame must be gone by then. If
// it stayed, the next FinishSpan would meet the same span again and the outer frame could not be
// finished.
TEST_F(WorkflowTraceTest, FrameIsPoppedWhenEndThrows) {
  struct ThrowingSpan : WorkflowSpan {
    void End_() override { throw std::runtime_error("end failed"); }
  };
  struct ThrowingTracer : WorkflowTrace {
    WorkflowSpan* StartSpan_(TraceInfo, const std::string&) override { return new ThrowingSpan(); }
  } throwing;
  tracer_.StartRootSpan("outer");
  // Both tracers push onto the same thread stack, so the failing frame lies on top of one made by
  // tracer_.
  throwing.StartRootSpan("inner");
  ASSERT_EQ(Depth(), 2u);
  EXPECT_THROW(throwing.FinishSpan(), std::runtime_error);
  EXPECT_EQ(Depth(), 1u) << "the failed frame is gone, the outer one stays";
  EXPECT_EQ(tracer_.GetCurSpan()->info_.span_id, 1001u);
}

// The factories of the base class make no span, so root, list and child starts push nothing. The
// batch start is the exception, since it pushes its null entry in any case.
TEST_F(WorkflowTraceTest, BaseTracerTracesNothing) {
  WorkflowTrace base;
  EXPECT_EQ(base.parent_trace_tag_, "parent-traceID");
  base.StartRootSpan("root");
  base.StartSpan(Context(1, 1, 1), "continue");
  base.StartSpan({Context(1, 1, 1)}, "list", false);
  EXPECT_EQ(Depth(), 0u);
  // Gives the child start below a real parent. Without it the unchanged depth would prove only
  // that there was no frame to start from.
  tracer_.StartRootSpan("real");
  base.StartChildSpan("child");
  EXPECT_EQ(Depth(), 1u);
  base.StartBatchSpan({Context(1, 1, 1)}, "batch");
  ASSERT_EQ(Depth(), 2u);
  EXPECT_EQ(base.GetCurSpanList().size(), 1u);
  EXPECT_EQ(base.GetCurSpan(), nullptr);
}

TEST_F(WorkflowTraceTest, FactoriesGetTheirOwnCopyOfTheContext) {
  // This factory changes the context before passing it on. The new span must still get parent 3
  // and the baggage, which means they are taken from the caller's context and not from what the
  // factory did to its argument.
  struct Rewriting : TestTracer {
    WorkflowSpan* StartSpan_(TraceInfo info, const std::string& name) override {
      info.span_id = 0;
      info.baggage.clear();
      return TestTracer::StartSpan_(info, name);
    }
  } tracer;
  TraceInfo parent = Context(1, 2, 3);
  parent.baggage["k"] = "v";
  tracer.StartSpan(parent, "s");
  EXPECT_EQ(tracer.GetCurSpan()->info_.parent_span_id, 3u);
  EXPECT_EQ(tracer.GetCurSpan()->info_.baggage.at("k"), "v");
  EXPECT_EQ(parent.span_id, 3u);
}

TEST(WorkflowStatsTest, DumpStatsPrintsChildThenRoot) {
  auto set = [](WorkflowStats& s, uint64_t base) {
    s.total_req_num = base + 1;
    s.start_span_err_num = base + 2;
    s.no_parent_err_num = base + 3;
    s.invalid_trace_ctx_err_num = base + 4;
    s.sample_out_num = base + 5;
    s.batch_span_num = base + 6;
    s.low_trace_lvl_num = base + 7;
  };
  // The counters are static and shared by the whole process, so their values are kept here and put
  // back at the end of the test.
  const WorkflowStats saved_child = WorkflowTrace::child_wf_stats_;
  const WorkflowStats saved_root = WorkflowTrace::root_wf_stats_;
  set(WorkflowTrace::child_wf_stats_, 10);
  set(WorkflowTrace::root_wf_stats_, 18446744073709551600ULL);
  kova::testing::LogCapture logs;
  WorkflowTrace::DumpStats();
  const auto messages = logs.Messages();
  ASSERT_EQ(messages.size(), 2u);
  // With base 10 the seven counters hold 11 to 17. Each has its own value, so two counters swapped
  // in the message would show.
  EXPECT_EQ(messages[0].text,
            "Dump child span stats: total_req_num(11), start_span_err_num(12), no_parent_err_num(13), "
            "invalid_trace_ctx_err_num(14), sample_out_num(15), batch_span_num(16), low_trace_lvl_num(17)");
  // The base is 2^64 - 16, so adding up to 7 stays below the largest 64-bit value without
  // wrapping. The results are far above the signed range and would come out negative if they were
  // printed as signed numbers.
  EXPECT_EQ(messages[1].text,
            "Dump root span stats: total_req_num(18446744073709551601), start_span_err_num(18446744073709551602), "
            "no_parent_err_num(18446744073709551603), invalid_trace_ctx_err_num(18446744073709551604), "
            "sample_out_num(18446744073709551605), batch_span_num(18446744073709551606), "
            "low_trace_lvl_num(18446744073709551607)");
  for (const auto& m : messages) {
    EXPECT_EQ(m.level, log_level::kInfo);
    EXPECT_EQ(m.component, "wft");
  }
  const WorkflowStats copy = WorkflowTrace::root_wf_stats_;
  EXPECT_EQ(copy.low_trace_lvl_num.load(), 18446744073709551607ULL) << "a copy loads every counter";
  EXPECT_EQ(copy.total_req_num.load(), 18446744073709551601ULL);
  WorkflowTrace::child_wf_stats_ = saved_child;
  WorkflowTrace::root_wf_stats_ = saved_root;
  EXPECT_EQ(WorkflowTrace::service_name_, "kova-service");
}

}  // namespace
}  // namespace wft
}  // namespace kova
