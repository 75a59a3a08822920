// Trace contexts and the base span: the debug text, copies, SetInfo, tag lists, baggage and the
// tag key vocabulary.
#include "wft/workflow_span.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/wft/test_tracer.h"
#include "wft/span_tags.h"
#include "wft/trace_info.h"

namespace kova {
namespace wft {
namespace {

using testing::CountingSpan;
using testing::SpanJournal;
using testing::SpanRecord;

// The four ids have the same type, so swapped arguments still compile: high comes before low, and
// the span before its parent. The baggage stays empty.
TraceInfo Info(uint64_t high, uint64_t low, uint64_t span, uint64_t parent, uint8_t flags) {
  TraceInfo info;
  info.trace_id_high = high;
  info.trace_id_low = low;
  info.span_id = span;
  info.parent_span_id = parent;
  info.flags = flags;
  return info;
}

TEST(TraceInfoTest, DebugText) {
  // A default context has flags 1, not 0. The row of largest values checks that ids print as
  // unsigned 64-bit decimals and that the 8-bit flags print as a number, not as a character.
  const struct {
    TraceInfo info;
    const char* text;
  } cases[] = {
      {TraceInfo(), "traceID 0:0 spanID 0 pspanID 0 flags 1"},
      {Info(1, 2, 3, 4, 0), "traceID 1:2 spanID 3 pspanID 4 flags 0"},
      {Info(UINT64_MAX, UINT64_MAX - 1, UINT64_MAX, UINT64_MAX, 255),
       "traceID 18446744073709551615:18446744073709551614 spanID 18446744073709551615 "
       "pspanID 18446744073709551615 flags 255"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.info.GetTraceInfoDebugStr(), c.text);
}

TEST(TraceInfoTest, CopiesKeepIndependentBaggage) {
  TraceInfo original = Info(1, 2, 3, 4, 0);
  original.baggage["workflow"] = "PortAttachOp";

  TraceInfo copy(original);
  TraceInfo assigned;
  // The stale entry must vanish, which shows that assignment replaces the baggage instead of
  // merging into it.
  assigned.baggage["stale"] = "x";
  assigned = original;
  for (TraceInfo* target : {&copy, &assigned}) {
    EXPECT_EQ(target->GetTraceInfoDebugStr(), original.GetTraceInfoDebugStr());
    EXPECT_EQ(target->baggage, original.baggage);
    (*target).baggage["workflow"] = "changed";
    (*target).baggage["extra"] = "y";
  }
  // Both copies were changed in the loop, so a single untouched entry here shows that neither
  // shares its map with the original.
  EXPECT_EQ(original.baggage.size(), 1u);
  EXPECT_EQ(original.baggage.at("workflow"), "PortAttachOp");
}

class WorkflowSpanTest : public ::testing::Test {
 protected:
  // A span whose GetSpanID_ reports span_id.
  std::unique_ptr<CountingSpan> Counting(uint64_t span_id) {
    SpanRecord record;
    record.span_id = span_id;
    // The record has to be in the journal before the span is made, because the span is given its
    // index.
    const size_t index = journal_->Add(record);
    return std::make_unique<CountingSpan>(journal_, index, span_id, 0, 0);
  }
  // The fixture and its spans share the journal, and gtest builds a new fixture for each test, so
  // records of one test do not show up in another.
  std::shared_ptr<SpanJournal> journal_ = std::make_shared<SpanJournal>();
};

TEST_F(WorkflowSpanTest, SetInfoAsChildOrAsGiven) {
  TraceInfo parent = Info(5, 6, 40, 30, 0);
  parent.baggage["k"] = "v";
  // As a child, a span takes its own reported id and makes the given span id 40 its parent; as
  // given, it takes over both 40 and 30. The base span reports id 0, hence span id 0 in its child
  // row.
  const struct {
    const char* what;
    uint64_t own_id;  // 0: base span
    bool child;
    uint64_t span_id, parent_span_id;
  } cases[] = {
      {"base, child", 0, true, 0, 40},
      {"id 7, child", 7, true, 7, 40},
      {"base, as given", 0, false, 40, 30},
      {"id 7, as given", 7, false, 40, 30},
  };
  for (const auto& c : cases) {
    std::unique_ptr<WorkflowSpan> span;
    if (c.own_id == 0) {
      span = std::make_unique<WorkflowSpan>();
    } else {
      span = Counting(c.own_id);
    }
    // The entry is planted so that the baggage comparison below fails if SetInfo only adds to what
    // is there.
    span->info_.baggage["old"] = "dropped";
    span->SetInfo(parent, c.child);
    EXPECT_EQ(span->info_.trace_id_high, 5u) << c.what;
    EXPECT_EQ(span->info_.trace_id_low, 6u) << c.what;
    EXPECT_EQ(span->info_.span_id, c.span_id) << c.what;
    EXPECT_EQ(span->info_.parent_span_id, c.parent_span_id) << c.what;
    // A new context starts with flags 1, so 0 proves that the flags were copied from the parent.
    EXPECT_EQ(span->info_.flags, 0) << c.what;
    EXPECT_EQ(span->info_.baggage, parent.baggage) << c.what;
  }
}

TEST_F(WorkflowSpanTest, SetInfoFromItsOwnContext) {
  auto span = Counting(9);
  span->info_ = Info(1, 2, 3, 4, 1);
  // Source and target are the same object here. The old span id 3 must be read as the parent
  // before the new id 9 is written; in the opposite order the parent would become 9.
  span->SetInfo(span->info_, true);
  EXPECT_EQ(span->info_.parent_span_id, 3u);
  EXPECT_EQ(span->info_.span_id, 9u);
}

TEST_F(WorkflowSpanTest, SetTagListInListOrder) {
  auto span = Counting(1);
  const std::string owned = "lsp-uuid";
  // The list mixes value types and repeats a key. Both LSP-ID tags must be recorded, and the kind
  // tells the std::string (7) from the literal (6).
  span->SetTagList({{TAG_LSP_ID, owned}, {"count", 3}, {TAG_ERROR, true}, {TAG_LSP_ID, "second"}});
  auto record = journal_->Find(1);
  ASSERT_TRUE(record);
  // The size is asserted first because the loop below indexes four tags.
  ASSERT_EQ(record->tags.size(), 4u);
  const struct {
    const char* key;
    size_t kind;
    const char* text;
  } expected[] = {{"LSP-ID", 7, "lsp-uuid"}, {"count", 1, "3"}, {"error", 0, "true"}, {"LSP-ID", 6, "second"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(record->tags[i].key, expected[i].key) << i;
    EXPECT_EQ(record->tags[i].kind, expected[i].kind) << i;
    EXPECT_EQ(record->tags[i].text, expected[i].text) << i;
  }
  WorkflowSpan base;
  base.SetTagList({{"k", 1}});  // the base span ignores tags and events
  base.AddEvent_("event", "k", 1);
}

TEST_F(WorkflowSpanTest, Baggage) {
  WorkflowSpan span;
  EXPECT_EQ(span.GetBaggage("absent"), "");
  EXPECT_TRUE(span.info_.baggage.empty()) << "a lookup adds nothing";

  span.SetBaggage("a", "1");
  span.SetBaggage("a", "2");
  // Within one list the later pair wins, so "b" ends as "later" and the map holds three keys: a, b
  // and c.
  span.SetBaggageList({{"b", "first"}, {"c", "x"}, {"b", "later"}});
  EXPECT_EQ(span.GetBaggage("a"), "2");
  EXPECT_EQ(span.GetBaggage("b"), "later");
  EXPECT_EQ(span.GetBaggage("c"), "x");
  EXPECT_EQ(span.info_.baggage.size(), 3u);
  // An empty list leaves the existing baggage alone; it does not clear it.
  span.SetBaggageList({});
  EXPECT_EQ(span.info_.baggage.size(), 3u);
}

TEST(WorkflowSpanBaseTest, ReportsNoIds) {
  WorkflowSpan span;
  // The array starts with nonzero values so that the zeros must have been written by GetTraceID_.
  uint64_t out[2] = {UINT64_MAX, 17};
  span.GetTraceID_(out);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[1], 0u);
  EXPECT_EQ(span.GetSpanID_(), 0u);
  EXPECT_EQ(span.info_.GetTraceInfoDebugStr(), TraceInfo().GetTraceInfoDebugStr());
  span.End_();
}

TEST(SpanTagsTest, Values) {
  // The expected texts are spelled out instead of taken from the constants, so a changed key fails
  // here, even if only its letter case differs.
  const struct {
    const std::string& constant;
    const char* value;
  } cases[] = {
      {TAG_LS_ID, "LS-ID"},     {TAG_LSP_ID, "LSP-ID"},   {TAG_LSP_EIP_ID, "LSP-EIP-ID"},
      {TAG_LR_ID, "LR-ID"},     {TAG_LRP_ID, "LRP-ID"},   {TAG_OPERATION, "operation"},
      {TAG_VIF, "VIF"},         {TAG_TN_ID, "TN-ID"},     {TAG_TZ_ID, "TZ-ID"},
      {TAG_HS_ID, "HS-ID"},     {TAG_VNI, "VNI"},         {TAG_VLAN, "VLAN"},
      {TAG_WORKFLOW, "workflow"}, {TAG_ERROR, "error"}, {TAG_ERROR_MSG, "error-msg"},
      {TAG_EXCEPTION, "exception"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.constant, c.value);
}

}  // namespace
}  // namespace wft
}  // namespace kova
