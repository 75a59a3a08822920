// Tracing scopes against the counters and the frames they leave: before any configuration, one
// table per scope kind, frames that a start did not push, scopes that outlive a switch-off, and
// an exception out of a span's end. Each test runs in a forked child (the facade is
// process-wide), with the test tracer through the CreateTracer hook.
#include "wft/workflow_util.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/wft/facade_fixture.h"
#include "testing/wft/test_tracer.h"
#include "wft/detail/facade_hooks.h"
#include "wft/log.h"
#include "wft/workflow_sampler.h"

namespace kova {
namespace wft {
namespace {

using testing::CurrentTestTracer;
using testing::InChild;
using testing::TestTracer;
using testing::TracerHook;
using Make = TestTracer::Make;

// An empty granular map switches no name on or off individually.
TraceConfig Enabled(std::map<std::string, bool> granular = {}) {
  TraceConfig config;
  config.enabled = true;
  config.tracer_type = LOCAL;
  config.granular = std::move(granular);
  return config;
}

TraceInfo Context(uint64_t high, uint64_t low, uint64_t span) {
  TraceInfo info;
  info.trace_id_high = high;
  info.trace_id_low = low;
  info.span_id = span;
  return info;
}

// Plain numbers in place of the live counters, so that snapshots can be copied and subtracted.
struct Counts {
  uint64_t total = 0, invalid = 0, sample_out = 0, low_level = 0;
};

Counts Of(const WorkflowStats& stats) {
  return {stats.total_req_num.load(), stats.invalid_trace_ctx_err_num.load(), stats.sample_out_num.load(),
          stats.low_trace_lvl_num.load()};
}

// Counter changes of one record since the last Take.
class CounterDelta {
 public:
  // The first Take sets the baseline and its result is dropped, so requests made before this
  // object do not count.
  explicit CounterDelta(bool root) : root_(root) { Take(); }
  Counts Take() {
    WorkflowStats child, root;
    // The order of the arguments matters: child counters first, root counters second.
    WorkflowUtil::GetStats(child, root);
    Counts now = Of(root_ ? root : child);
    Counts delta{now.total - last_.total, now.invalid - last_.invalid, now.sample_out - last_.sample_out,
                 now.low_level - last_.low_level};
    // Moving the baseline makes each Take cover just the steps since the one before: a total that
    // goes from 3 to 4 reads as 1.
    last_ = now;
    return delta;
  }

 private:
  bool root_;
  Counts last_;
};

// The argument is evaluated once into a local. Take moves its baseline, so a second evaluation
// would read zeros. The do/while makes the macro a single statement.
#define EXPECT_COUNTS(delta, t, i, s, l)   \
  do {                                     \
    Counts d = (delta);                    \
    EXPECT_EQ(d.total, (t)) << "total";    \
    EXPECT_EQ(d.invalid, (i)) << "invalid"; \
    EXPECT_EQ(d.sample_out, (s)) << "sample-out"; \
    EXPECT_EQ(d.low_level, (l)) << "low level"; \
  } while (0)

size_t Depth() { return WorkflowTrace::ThreadStackDepth(); }

class ScopeTest : public ::testing::Test {
 protected:
  // What every child body needs: log capture at trace level with the library's threshold at 6.
  struct Logs {
    kova::testing::LogCapture capture;
    kova::testing::ScopedLogLevel level{library_log_level, 6};
  };
};

TEST_F(ScopeTest, BeforeAnyConfigurationScopesOnlyCountTheirRequest) {
  EXPECT_TRUE(InChild([] {
    TracerHook hook;
    {
      WorkflowUtil root("root.op", true);
      WorkflowUtil child("child.op", INFO);
      WorkflowUtil context(Context(1, 2, 3), "context.op");
      WorkflowUtil batch(std::list<TraceInfo>{Context(1, 2, 3)}, "batch.op", true);
      // Without a configuration there is no tracer, so none of the four scopes pushes a frame.
      EXPECT_EQ(Depth(), 0u);
      EXPECT_EQ(WorkflowUtil::GetCurSpanID(), 0u);
      EXPECT_EQ(WorkflowUtil::GetCurSpanBaggage("key"), "");
      EXPECT_FALSE(WorkflowUtil::GetTrace());
    }
    EXPECT_EQ(hook.CreationCount(), 0u);
    // The first argument gets the child counters, the second the root counters.
    WorkflowStats child, root;
    WorkflowUtil::GetStats(child, root);
    // The context scope and the batch scope count as child requests along with the plain child,
    // which makes 3. Only the scope opened with the root flag goes to the root counters.
    EXPECT_EQ(child.total_req_num.load(), 3u);
    EXPECT_EQ(root.total_req_num.load(), 1u);
    for (const WorkflowStats* stats : {&child, &root}) {
      EXPECT_EQ(stats->invalid_trace_ctx_err_num.load(), 0u);
      EXPECT_EQ(stats->sample_out_num.load(), 0u);
      EXPECT_EQ(stats->low_trace_lvl_num.load(), 0u);
    }
  }));
}

TEST_F(ScopeTest, RootScopes) {
  EXPECT_TRUE(InChild([] {
    Logs logs;
    TracerHook hook;
    WorkflowUtil::Init(Enabled({{"off.op", false}, {"on.op", true}}), "svc");
    ASSERT_NE(CurrentTestTracer(), nullptr);
    // Each row gives the inputs and what they must leave behind. A null line means that no message
    // is checked. A clear root flag or a granular switch-off opens nothing, but is counted neither
    // as invalid nor as sampled out.
    struct Case {
      const char* what;
      std::string name;
      bool root;
      bool sampled;
      bool opens;
      uint64_t invalid, sample_out;
      const char* line;
    } cases[] = {
        {"root clear", "plain.op", false, true, false, 0, 0, nullptr},
        {"empty name", "", true, true, false, 1, 0, nullptr},
        {"switched off by granular", "off.op", true, true, false, 0, 0, "Workflow is not enabled: off.op"},
        {"switched on by granular", "on.op", true, true, true, 0, 0, nullptr},
        {"not in granular", "other.op", true, true, true, 0, 0, nullptr},
        {"sampler declines", "plain.op", true, false, false, 0, 1, "Workflow trace root span plain.op not sampled"},
    };
    CounterDelta delta(true);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Keeps a message from an earlier row from satisfying the search in this one.
      logs.capture.Clear();
      // The constant sampler takes everything at 1.0 and nothing at 0.0. It is set again for every
      // row, so the one declining row does not affect others.
      WorkflowSampler::InitSampler(CONST, c.sampled ? 1.0 : 0.0);
      {
        WorkflowUtil scope(c.name, c.root);
        EXPECT_EQ(Depth(), c.opens ? 1u : 0u);
        if (c.opens) {
          std::list<TraceInfo> infos;
          ASSERT_TRUE(WorkflowUtil::GetCurTraceInfoList(&infos));
          EXPECT_EQ(infos.front().parent_span_id, 0u);
          // The last factory call must come from this scope and carry its name unchanged.
          EXPECT_EQ(CurrentTestTracer()->Calls().back().name, c.name);
        }
      }
      EXPECT_EQ(Depth(), 0u);
      // Every root scope counts as one request, also when it opens no span.
      EXPECT_COUNTS(delta.Take(), 1u, c.invalid, c.sample_out, 0u);
      if (c.line) {
        auto line = logs.capture.FindText(c.line);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->level, log_level::kDebug);
      }
    }
  }));
}

TEST_F(ScopeTest, ChildScopesFollowTheTraceLevel) {
  EXPECT_TRUE(InChild([] {
    TracerHook hook;
    WorkflowUtil::Init(Enabled(), "svc");
    // The table below is written for this level, so a different default has to fail here first.
    ASSERT_EQ(WorkflowUtil::GetTraceLevel(), INFO);
    // A child opens when its level is not above the current one. At INFO (2) the levels NONE (0),
    // WARN (1) and INFO pass, while DEBUG (3) and TRIVIAL (4) are counted as low level. An empty
    // name is counted as invalid instead.
    struct Case {
      TraceLevel level;
      std::string name;
      bool opens;
      uint64_t invalid, low_level;
    } cases[] = {
        {NONE, "child.op", true, 0, 0},  {WARN, "child.op", true, 0, 0},   {INFO, "child.op", true, 0, 0},
        {DEBUG, "child.op", false, 0, 1}, {TRIVIAL, "child.op", false, 0, 1}, {INFO, "", false, 1, 0},
    };
    // This root stays open through the loop, so the depth is 1 between rows and 2 while a child is
    // open.
    WorkflowUtil root("root.op", true);
    const uint64_t root_id = WorkflowUtil::GetCurSpanID();
    ASSERT_NE(root_id, 0u);
    CounterDelta delta(false);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(TraceLevelName(c.level)) + " '" + c.name + "'");
      {
        WorkflowUtil scope(c.name, c.level);
        EXPECT_EQ(Depth(), c.opens ? 2u : 1u);
        if (c.opens) {
          TraceInfo info;
          ASSERT_TRUE(WorkflowUtil::GetCurTraceInfo(&info));
          EXPECT_EQ(info.parent_span_id, root_id);
        }
      }
      EXPECT_EQ(Depth(), 1u);
      // Once the child is gone, the root must be current again and not finished along with it.
      EXPECT_EQ(WorkflowUtil::GetCurSpanID(), root_id);
      EXPECT_COUNTS(delta.Take(), 1u, c.invalid, 0u, c.low_level);
    }
  }));
}

TEST_F(ScopeTest, ChildScopeWithoutAnEnclosingSpanOpensAndFinishesNothing) {
  EXPECT_TRUE(InChild([] {
    TracerHook hook;
    WorkflowUtil::Init(Enabled(), "svc");
    {
      // The level would allow this child, but there is no enclosing span to descend from, so it
      // pushes no frame and must not pop one later.
      WorkflowUtil orphan("child.op", INFO);
      EXPECT_EQ(Depth(), 0u);
      // A frame pushed after the scope opened is not the scope's to finish.
      WorkflowUtil::GetTrace()->StartRootSpan("pushed.by.hand");
    }
    // The frame pushed by hand has survived the end of the orphan scope.
    EXPECT_EQ(Depth(), 1u);
    // No scope owns this frame, so the test has to finish it itself.
    WorkflowTrace::FinishInnermostFrame();
  }));
}

TEST_F(ScopeTest, ContextScopes) {
  EXPECT_TRUE(InChild([] {
    TracerHook hook;
    WorkflowUtil::Init(Enabled(), "svc");
    // A received context is continued whatever the level and the sampler say.
    WorkflowUtil::SetTraceLevel(WARN);
    WorkflowSampler::InitSampler(CONST, 0.0);
    // The trace id counts as missing only when both words are zero: 5/0 and 0/6 are accepted. A
    // missing span id is no obstacle either.
    struct Case {
      const char* what;
      TraceInfo info;
      std::string name;
      bool opens;
    } cases[] = {
        {"zero trace id", Context(0, 0, 7), "ctx.op", false},
        {"empty name", Context(5, 6, 7), "", false},
        {"high word only", Context(5, 0, 7), "ctx.op", true},
        {"low word only", Context(0, 6, 7), "ctx.op", true},
        {"no span id", Context(5, 6, 0), "ctx.op", true},
    };
    CounterDelta delta(false);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      {
        WorkflowUtil scope(c.info, c.name);
        EXPECT_EQ(Depth(), c.opens ? 1u : 0u);
        if (c.opens) {
          auto call = CurrentTestTracer()->Calls().back();
          // The factory receives the trace id exactly as it came in, also in the row without a
          // span id.
          EXPECT_EQ(call.info.trace_id_high, c.info.trace_id_high);
          EXPECT_EQ(call.info.trace_id_low, c.info.trace_id_low);
          TraceInfo info;
          ASSERT_TRUE(WorkflowUtil::GetCurTraceInfo(&info));
          // In the row without a span id this means parent 0.
          EXPECT_EQ(info.parent_span_id, c.info.span_id);
        }
      }
      EXPECT_EQ(Depth(), 0u);
      // A refused context counts as invalid. The WARN level and the sampler at 0.0 leave no mark,
      // because the low-level and sampled-out counts stay 0.
      EXPECT_COUNTS(delta.Take(), 1u, c.opens ? 0u : 1u, 0u, 0u);
    }
  }));
}

TEST_F(ScopeTest, MultiParentScopes) {
  EXPECT_TRUE(InChild([] {
    Logs logs;
    TracerHook hook;
    WorkflowUtil::Init(Enabled(), "svc");
    // The middle parent is invalid because its trace id is zero, which leaves two usable ones.
    const std::list<TraceInfo> parents{Context(1, 2, 3), Context(0, 0, 9), Context(4, 5, 6)};
    struct Case {
      const char* what;
      std::list<TraceInfo> infos;
      std::string name;
      bool batch;
      size_t spans;  // in the scope's frame; 0: no frame
    } cases[] = {
        {"empty list", {}, "multi.op", false, 0},
        {"empty name", parents, "", true, 0},
        {"one span per valid parent", parents, "multi.op", false, 2},
        {"one batch span", parents, "multi.op", true, 1},
    };
    CounterDelta delta(false);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      logs.capture.Clear();
      {
        WorkflowUtil scope(c.infos, c.name, c.batch);
        EXPECT_EQ(Depth(), c.spans ? 1u : 0u);
        std::list<uint64_t> ids;
        // The list is new in each row, so the getter returns true only if this scope's frame
        // supplied ids.
        EXPECT_EQ(WorkflowUtil::GetCurSpanIDList(&ids), c.spans > 0);
        EXPECT_EQ(ids.size(), c.spans);
      }
      EXPECT_EQ(Depth(), 0u);
      // The invalid counter goes up once per refused scope, not per bad parent: the rows that open
      // a frame skip the middle parent and still count 0.
      EXPECT_COUNTS(delta.Take(), 1u, c.spans ? 0u : 1u, 0u, 0u);
      // The message also appears for the form with one span per parent. With an empty name it ends
      // right after the prefix.
      EXPECT_EQ(logs.capture.CountText("No span context in batch " + c.name), c.spans ? 0u : 1u);
    }
  }));
}

TEST_F(ScopeTest, StartThatPushesNothingLeavesTheOuterFrame) {
  EXPECT_TRUE(InChild([] {
    TracerHook hook;
    WorkflowUtil::Init(Enabled(), "svc");
    auto journal = CurrentTestTracer()->journal();
    {
      WorkflowUtil outer("outer.op", true);
      const uint64_t outer_id = WorkflowUtil::GetCurSpanID();
      ASSERT_NE(outer_id, 0u);
      // Makes the factory return no span for the next start, so the inner scope has nothing to
      // push.
      CurrentTestTracer()->Script({Make::kNull});
      {
        WorkflowUtil inner("inner.op", true);
        EXPECT_EQ(Depth(), 1u);
      }
      // The inner scope has ended here. Had it popped the innermost frame regardless, the outer
      // span would be finished too early and its end count would be 1.
      EXPECT_EQ(Depth(), 1u);
      EXPECT_EQ(WorkflowUtil::GetCurSpanID(), outer_id);
      EXPECT_EQ(journal->Find(outer_id)->end_count, 0);
      // The same for a child scope whose factory gives no span.
      CurrentTestTracer()->Script({Make::kNull});
      { WorkflowUtil child("child.op", INFO); }
      EXPECT_EQ(WorkflowUtil::GetCurSpanID(), outer_id);
      EXPECT_EQ(journal->Find(outer_id)->end_count, 0);
    }
    EXPECT_EQ(Depth(), 0u);
    // Only the outer span was ever created, and it ended exactly once.
    ASSERT_EQ(journal->Records().size(), 1u);
    EXPECT_EQ(journal->Records()[0].end_count, 1);
  }));
}

TEST_F(ScopeTest, ScopeFinishesItsFrameAcrossASwitchOffAndOn) {
  EXPECT_TRUE(InChild([] {
    TracerHook hook;
    WorkflowUtil::Init(Enabled(), "svc");
    // Fetched now because CurrentTestTracer leads to the new tracer's journal after the second
    // Init.
    auto first = CurrentTestTracer()->journal();
    // The optional lets the test end this scope at a chosen point, after the tracer has been
    // replaced.
    std::optional<WorkflowUtil> open;
    open.emplace("long.op", true);
    const uint64_t long_id = WorkflowUtil::GetCurSpanID();
    WorkflowUtil::Destroy("svc");
    EXPECT_FALSE(WorkflowUtil::GetTrace());
    WorkflowUtil::Init(Enabled(), "svc");
    ASSERT_EQ(hook.CreationCount(), 2u);
    auto second = CurrentTestTracer()->journal();
    // The scope was opened under the first tracer and ends under the second. It still has to
    // remove its frame and end the span recorded in the first journal.
    open.reset();
    EXPECT_EQ(Depth(), 0u);
    EXPECT_EQ(first->Find(long_id)->end_count, 1);

    WorkflowUtil root("next.op", true);
    const uint64_t root_id = WorkflowUtil::GetCurSpanID();
    {
      WorkflowUtil child("next.child", INFO);
      TraceInfo info;
      ASSERT_TRUE(WorkflowUtil::GetCurTraceInfo(&info));
      EXPECT_EQ(info.parent_span_id, root_id);
      // The new tracer's factory gets the new root as parent, so nothing of the earlier frame is
      // left on the stack.
      EXPECT_EQ(second->Find(info.span_id)->factory_info.span_id, root_id);
    }
    EXPECT_EQ(Depth(), 1u);
  }));
}

class ThrowingEndSpan : public WorkflowSpan {
 public:
  void End_() override { throw std::runtime_error("span end failed"); }
};

// Both factory forms give the throwing span, so the result does not depend on which one a scope
// uses.
class ThrowingEndTracer : public WorkflowTrace {
 public:
  WorkflowSpan* StartSpan_(TraceInfo, const std::string&) override { return new ThrowingEndSpan; }
  WorkflowSpan* StartSpan_(TraceInfo, const std::string&, const std::list<TraceInfo>&) override {
    return new ThrowingEndSpan;
  }
};

TEST_F(ScopeTest, ExceptionFromASpanEndIsLoggedByTheDestructor) {
  EXPECT_TRUE(InChild([] {
    Logs logs;
    // Installed directly and not through TracerHook, so the test also has to remove it at the end.
    detail::SetCreateTracerHook([](const std::string&, const TraceConfig&) { return new ThrowingEndTracer; });
    WorkflowUtil::Init(Enabled(), "svc");
    { WorkflowUtil scope("root.op", true); }
    // The frame is gone although ending its span threw, so later scopes on this thread start from
    // a clean stack.
    EXPECT_EQ(Depth(), 0u);
    // The destructor catches the exception and logs its text. Destructors are noexcept by default,
    // so letting it out would terminate the process.
    auto line = logs.capture.FindText("WorkflowUtil: exception in destructor(span end failed)");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, log_level::kError);
    EXPECT_EQ(line->tag, "");
    detail::SetCreateTracerHook(nullptr);
  }));
}

TEST(TraceLevelTest, PrintedNames) {
  // Values outside 0 to 4 print as "NONE", the same as level 0, so the name alone does not reveal
  // a bad value.
  const std::pair<int, const char*> cases[] = {{0, "NONE"},    {1, "WARN"}, {2, "INFO"},  {3, "DEBUG"},
                                               {4, "TRIVIAL"}, {5, "NONE"}, {9, "NONE"}, {255, "NONE"}};
  for (const auto& c : cases) EXPECT_STREQ(TraceLevelName(static_cast<TraceLevel>(c.first)), c.second) << c.first;
}

}  // namespace
}  // namespace wft
}  // namespace kova
