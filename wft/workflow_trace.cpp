#include "wft/workflow_trace.h"

#include <iterator>
#include <string_view>
#include <utility>

#include "wft/detail/parent_trace_id.h"
#include "wft/log.h"
#include "wft/span_tags.h"

namespace kova {
namespace wft {

std::string WorkflowTrace::service_name_ = "kova-service";
WorkflowStats WorkflowTrace::root_wf_stats_;
WorkflowStats WorkflowTrace::child_wf_stats_;

namespace {

using SpanFrame = WorkflowTrace::SpanFrame;
using SpanStack = WorkflowTrace::SpanStack;

// One thread's frames, and list nodes of finished frames kept for the next ones, so opening and
// closing a scope allocates no list node once the thread has warmed up.
struct ThreadSpans {
  static constexpr size_t kSpareNodes = 64;

  // A frame node, not yet on the stack.
  SpanStack TakeFrame() {
    SpanStack pending;
    if (spare_frames.empty()) {
      pending.emplace_back();
    } else {
      pending.splice(pending.end(), spare_frames, spare_frames.begin());
    }
    return pending;
  }
  void AddSpan(SpanFrame& frame, std::shared_ptr<WorkflowSpan> span) {
    if (spare_spans.empty()) {
      frame.push_back(std::move(span));
    } else {
      frame.splice(frame.end(), spare_spans, spare_spans.begin());
      frame.back() = std::move(span);
    }
  }
  void Push(SpanStack& pending) { frames.splice(frames.end(), pending); }
  void PushSpan(std::shared_ptr<WorkflowSpan> span) {
    SpanStack pending = TakeFrame();
    AddSpan(pending.front(), std::move(span));
    Push(pending);
  }
  // Releases the spans of a frame that is not on the stack, in order, and keeps its nodes.
  void Recycle(SpanStack& unused) {
    ReleaseSpans(unused.front());
    if (spare_frames.size() < kSpareNodes) spare_frames.splice(spare_frames.end(), unused);
  }
  // Pops the innermost frame, releasing its spans in order, and keeps its nodes.
  void PopInnermost() {
    ReleaseSpans(frames.back());
    if (spare_frames.size() < kSpareNodes) {
      spare_frames.splice(spare_frames.end(), frames, std::prev(frames.end()));
    } else {
      frames.pop_back();
    }
  }
  void ReleaseSpans(SpanFrame& frame) {
    for (auto& span : frame) span.reset();
    if (spare_spans.size() < kSpareNodes) spare_spans.splice(spare_spans.end(), frame);
    frame.clear();
  }

  SpanStack frames;  // the stack: front outermost, back innermost
  SpanStack spare_frames;  // empty frames
  SpanFrame spare_spans;   // null pointers
};

// Every scope reaches the thread's spans twice, so the hot path is one plain load: a pointer
// with no dynamic initialisation, in the initial-exec TLS model (small enough for the static
// TLS reserve should the library be loaded with dlopen). The owner, made at a thread's first
// use, releases the spans still open at the thread's exit.
thread_local ThreadSpans* thread_spans __attribute__((tls_model("initial-exec"))) = nullptr;

struct ThreadSpansOwner {
  ThreadSpansOwner() { thread_spans = &span_stack_; }
  ~ThreadSpansOwner() {
    // The open spans go while the stack, empty by then, still answers a destructor that asks.
    SpanStack open = std::move(span_stack_.frames);
    open.clear();
    thread_spans = nullptr;
  }
  ThreadSpans span_stack_;
};

__attribute__((noinline)) ThreadSpans& FirstUseOnThread() {
  thread_local ThreadSpansOwner owner;
  return owner.span_stack_;
}

ThreadSpans& Spans() {
  ThreadSpans* spans = thread_spans;
  return spans ? *spans : FirstUseOnThread();
}

bool HasTraceId(const TraceInfo& info) { return info.trace_id_high != 0 || info.trace_id_low != 0; }

// Only a context with a trace id and a span id can be a parent.
bool IsValidParent(const TraceInfo& info) { return HasTraceId(info) && info.span_id != 0; }

bool SameTrace(const TraceInfo& a, const TraceInfo& b) {
  return a.trace_id_high == b.trace_id_high && a.trace_id_low == b.trace_id_low;
}

// The workflow named in the baggage follows into every span started from the context.
void TagWorkflow(WorkflowSpan& span) {
  auto it = span.info_.baggage.find(TAG_WORKFLOW);
  if (it == span.info_.baggage.end() || it->second.empty()) return;
  const std::string workflow = it->second;  // SetTag_ may change the baggage it points into
  span.SetTag_(TAG_WORKFLOW, AttributeValue(std::string_view(workflow)));
}

}  // namespace

WorkflowTrace::WorkflowTrace() : parent_trace_tag_("parent-traceID") {}

WorkflowTrace::~WorkflowTrace() = default;

WorkflowSpan* WorkflowTrace::StartSpan_(TraceInfo, const std::string&) { return nullptr; }

WorkflowSpan* WorkflowTrace::StartSpan_(TraceInfo, const std::string&, const std::list<TraceInfo>&) {
  return nullptr;
}

const WorkflowTrace::SpanFrame& WorkflowTrace::GetCurSpanList() const {
  const SpanStack& frames = Spans().frames;
  if (frames.empty() || frames.back().empty()) {
    static const SpanFrame* const empty = new SpanFrame();  // never destroyed: threads may outlive statics
    return *empty;
  }
  return frames.back();
}

std::shared_ptr<WorkflowSpan> WorkflowTrace::GetCurSpan() const {
  const SpanStack& frames = Spans().frames;
  if (frames.empty() || frames.back().empty()) return nullptr;
  return frames.back().front();
}

std::shared_ptr<WorkflowSpan> WorkflowTrace::GetCurSpan(const TraceInfo& info) const {
  if (info.span_id == 0) return GetCurSpan();
  const std::shared_ptr<WorkflowSpan>* result = nullptr;  // one reference taken, at the end
  uint64_t target = info.span_id;
  for (const SpanFrame& frame : Spans().frames) {
    for (const auto& span : frame) {
      if (span && SameTrace(span->info_, info) && span->info_.parent_span_id == target) {
        result = &span;
        target = span->info_.span_id;
      }
    }
  }
  return result ? *result : nullptr;
}

void WorkflowTrace::StartSpan(const TraceInfo& info, const std::string& name) {
  KOVA_WFT_LOG(log_level::kDebug).put("StartSpan info %s", name.c_str());
  std::shared_ptr<WorkflowSpan> span(StartSpan_(info, name));
  if (!span) return;
  span->SetInfo(info, true);
  TagWorkflow(*span);
  Spans().PushSpan(std::move(span));
}

void WorkflowTrace::StartSpan(const std::list<TraceInfo>& infos, const std::string& name, bool batch) {
  KOVA_WFT_LOG(log_level::kDebug).put("StartSpan List %s", name.c_str());
  if (batch) {
    KOVA_WFT_LOG(log_level::kDebug).put("StartSpan batch");
    StartBatchSpan(infos, name);
    return;
  }
  ThreadSpans& thread = Spans();
  SpanStack pending = thread.TakeFrame();
  SpanFrame& frame = pending.front();
  for (const TraceInfo& parent : infos) {
    if (!IsValidParent(parent)) continue;
    KOVA_WFT_LOG(log_level::kDebug)
        .put("StartSpan trace id: %lx %lx %lx", parent.trace_id_high, parent.trace_id_low, parent.span_id);
    std::shared_ptr<WorkflowSpan> span(StartSpan_(parent, name));
    if (!span) continue;
    span->SetInfo(parent, true);
    TagWorkflow(*span);
    thread.AddSpan(frame, std::move(span));
  }
  if (frame.empty()) {
    thread.Recycle(pending);
  } else {
    thread.Push(pending);
  }
}

void WorkflowTrace::StartBatchSpan(const std::list<TraceInfo>& infos, const std::string& name) {
  std::shared_ptr<WorkflowSpan> span;
  for (const TraceInfo& parent : infos) {
    if (!IsValidParent(parent)) continue;
    if (!span) {
      span.reset(StartSpan_(parent, name, infos));
      if (!span) continue;  // the next valid parent is tried as the primary one
      span->SetInfo(parent, true);
      TagWorkflow(*span);
    }
    std::string text;
    if (!detail::ParentTraceIdText(parent, &text)) {
      KOVA_WFT_LOG(log_level::kError)
          .tag(kErrorTag)
          .put("Failed to convert traceID to UUID %s", parent.GetTraceInfoDebugStr().c_str());
      continue;
    }
    KOVA_WFT_LOG(log_level::kDebug).put("Batch span %s with parent traceID %s", name.c_str(), text.c_str());
    span->SetTag_(parent_trace_tag_, AttributeValue(std::string_view(text)));
  }
  // Exactly one frame in every case, so the calling scope always has one to finish.
  Spans().PushSpan(std::move(span));
}

void WorkflowTrace::StartRootSpan(const std::string& name) {
  KOVA_WFT_LOG(log_level::kDebug).put("StartSpan root %s", name.c_str());
  TraceInfo info;
  std::shared_ptr<WorkflowSpan> span(StartSpan_(info, name));
  if (!span) return;
  uint64_t trace_id[2] = {0, 0};
  span->GetTraceID_(trace_id);
  info.trace_id_high = trace_id[0];
  info.trace_id_low = trace_id[1];
  info.span_id = span->GetSpanID_();
  info.parent_span_id = 0;
  info.flags = 0;
  span->SetInfo(info, false);
  Spans().PushSpan(std::move(span));
}

void WorkflowTrace::StartChildSpan(const std::string& name) {
  KOVA_WFT_LOG(log_level::kDebug).put("StartChildSpan %s", name.c_str());
  ThreadSpans& thread = Spans();
  if (thread.frames.empty()) return;
  // The factories leave this thread's stack alone (see the header), so the innermost frame can
  // be read in place while the new one is built aside.
  const SpanFrame& parents = thread.frames.back();
  SpanStack pending = thread.TakeFrame();
  SpanFrame& frame = pending.front();
  for (const auto& parent : parents) {
    if (!parent) continue;
    std::shared_ptr<WorkflowSpan> span(StartSpan_(parent->info_, name));
    if (!span) continue;
    span->SetInfo(parent->info_, true);
    TagWorkflow(*span);
    thread.AddSpan(frame, std::move(span));
  }
  if (frame.empty()) {
    thread.Recycle(pending);
  } else {
    thread.Push(pending);
  }
}

void WorkflowTrace::FinishSpan() { FinishInnermostFrame(); }

void WorkflowTrace::FinishInnermostFrame() {
  ThreadSpans& thread = Spans();
  if (thread.frames.empty()) return;
  try {
    for (const auto& span : thread.frames.back()) {
      if (!span) continue;
      KOVA_WFT_LOG(log_level::kDebug).put("Finish span: %s", span->info_.GetTraceInfoDebugStr().c_str());
      span->End_();
    }
  } catch (...) {
    thread.frames.pop_back();  // the stack stays paired with the scopes
    throw;
  }
  thread.PopInnermost();
}

size_t WorkflowTrace::ThreadStackDepth() { return Spans().frames.size(); }

void WorkflowTrace::DumpStats() {
  auto dump = [](const char* which, const WorkflowStats& stats) {
    constexpr auto relaxed = std::memory_order_relaxed;
    KOVA_WFT_LOG(log_level::kInfo)
        .put("Dump %s span stats: total_req_num(%lu), start_span_err_num(%lu), no_parent_err_num(%lu), "
             "invalid_trace_ctx_err_num(%lu), sample_out_num(%lu), batch_span_num(%lu), low_trace_lvl_num(%lu)",
             which, stats.total_req_num.load(relaxed), stats.start_span_err_num.load(relaxed),
             stats.no_parent_err_num.load(relaxed), stats.invalid_trace_ctx_err_num.load(relaxed),
             stats.sample_out_num.load(relaxed), stats.batch_span_num.load(relaxed),
             stats.low_trace_lvl_num.load(relaxed));
  };
  dump("child", child_wf_stats_);
  dump("root", root_wf_stats_);
}

}  // namespace wft
}  // namespace kova
