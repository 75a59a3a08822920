// The abstract tracer: a per-thread stack of span frames, one frame for each open tracing scope
// of the thread, holding the span or spans that scope started. It starts root spans, child
// spans, spans continuing a received context and spans with several parents, finishes the
// innermost frame and finds the current span. Actual spans come from the two virtual factories
// (StartSpan_), which a concrete tracer implements; the base factories return null, so a plain
// WorkflowTrace traces nothing (only StartBatchSpan still pushes its frame, holding an empty
// pointer).
// Threads: every operation acts on the calling thread's stack only and takes no lock; the
// factories run on the calling thread and may be called from many threads at once. A factory
// must not start or finish spans on the calling thread's stack. A thread's stack (span_stack_,
// private to the source) is released at the thread's exit, with the spans still in it (they are
// not ended). The start operations
// report nothing: a factory that returns null leaves the stack as it was (it reports its own
// failure).
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>

#include "wft/trace_info.h"
#include "wft/workflow_span.h"
#include "wft/workflow_stats.h"

namespace kova {
namespace wft {

class WorkflowTrace {
 public:
  // The spans started by one scope; the stack's front is the outermost frame.
  using SpanFrame = std::list<std::shared_ptr<WorkflowSpan>>;
  using SpanStack = std::list<SpanFrame>;

  WorkflowTrace();
  virtual ~WorkflowTrace();
  WorkflowTrace(const WorkflowTrace&) = delete;
  WorkflowTrace& operator=(const WorkflowTrace&) = delete;

  // Span factories: a new span owned by the caller, or null. info is the factory's own copy
  // (the parent context, or a default record for a root span); the returned span's info_ is
  // still a default record, the operations below give it its context. The link form serves
  // StartBatchSpan: info is the first valid parent, links the whole parent list. Base: null.
  virtual WorkflowSpan* StartSpan_(TraceInfo info, const std::string& name);
  virtual WorkflowSpan* StartSpan_(TraceInfo info, const std::string& name, const std::list<TraceInfo>& links);

  // The innermost frame; when the stack or that frame is empty, one process-wide empty list
  // (the same object on every call and thread).
  const SpanFrame& GetCurSpanList() const;
  // The first span of the innermost frame; empty when there is none.
  std::shared_ptr<WorkflowSpan> GetCurSpan() const;
  // The deepest span on this thread's stack that descends from info through parent links, in
  // stack order; GetCurSpan() when info's span id is 0; empty when nothing descends from it.
  std::shared_ptr<WorkflowSpan> GetCurSpan(const TraceInfo& info) const;

  // A span continuing the context info (its child, with info's trace id, flags and baggage).
  void StartSpan(const TraceInfo& info, const std::string& name);
  // One span per valid parent context in one frame, or StartBatchSpan when batch is set.
  void StartSpan(const std::list<TraceInfo>& infos, const std::string& name, bool batch);
  // One span with several parents: the first valid parent for which the factory returns a span
  // is its parent, every valid parent's trace id is recorded under the tag parent_trace_tag_.
  // Always pushes exactly one frame, holding an empty pointer when no span was started.
  void StartBatchSpan(const std::list<TraceInfo>& infos, const std::string& name);
  // A span starting a new trace; its context gets the ids the factory's span reports, parent 0
  // and flags 0.
  void StartRootSpan(const std::string& name);
  // One child of each span of the innermost frame, in one new frame; nothing on an empty stack.
  void StartChildSpan(const std::string& name);
  // Ends the spans of the innermost frame in order and pops it; nothing on an empty stack.
  void FinishSpan();

  // FinishSpan without a tracer object, for scopes whose tracer was replaced or dropped.
  static void FinishInnermostFrame();
  // The number of frames on the calling thread's stack, so a scope can tell whether its start
  // pushed one.
  static size_t ThreadStackDepth();

  // Logs both counter records at info level, the child record first.
  static void DumpStats();

  // The tag key under which a multi-parent span records its parents' trace ids:
  // "parent-traceID".
  std::string parent_trace_tag_;

  static std::string service_name_;  // "kova-service"; nothing in the library reads it
  static WorkflowStats root_wf_stats_;   // root-span scopes
  static WorkflowStats child_wf_stats_;  // all other scopes
};

}  // namespace wft
}  // namespace kova
