#include "wft/workflow_trace.h"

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
thread_local WorkflowTrace::SpanStack WorkflowTrace::span_stack_;

namespace {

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
  if (span_stack_.empty() || span_stack_.back().empty()) {
    static const SpanFrame* const empty = new SpanFrame();  // never destroyed: threads may outlive statics
    return *empty;
  }
  return span_stack_.back();
}

std::shared_ptr<WorkflowSpan> WorkflowTrace::GetCurSpan() const {
  if (span_stack_.empty() || span_stack_.back().empty()) return nullptr;
  return span_stack_.back().front();
}

std::shared_ptr<WorkflowSpan> WorkflowTrace::GetCurSpan(const TraceInfo& info) const {
  if (info.span_id == 0) return GetCurSpan();
  std::shared_ptr<WorkflowSpan> result;
  uint64_t target = info.span_id;
  for (const SpanFrame& frame : span_stack_) {
    for (const auto& span : frame) {
      if (span && SameTrace(span->info_, info) && span->info_.parent_span_id == target) {
        result = span;
        target = span->info_.span_id;
      }
    }
  }
  return result;
}

void WorkflowTrace::StartSpan(const TraceInfo& info, const std::string& name) {
  KOVA_WFT_LOG(log_level::kDebug).put("StartSpan info %s", name.c_str());
  std::shared_ptr<WorkflowSpan> span(StartSpan_(info, name));
  if (!span) return;
  span->SetInfo(info, true);
  TagWorkflow(*span);
  span_stack_.emplace_back(SpanFrame{std::move(span)});
}

void WorkflowTrace::StartSpan(const std::list<TraceInfo>& infos, const std::string& name, bool batch) {
  KOVA_WFT_LOG(log_level::kDebug).put("StartSpan List %s", name.c_str());
  if (batch) {
    KOVA_WFT_LOG(log_level::kDebug).put("StartSpan batch");
    StartBatchSpan(infos, name);
    return;
  }
  SpanFrame frame;
  for (const TraceInfo& parent : infos) {
    if (!IsValidParent(parent)) continue;
    KOVA_WFT_LOG(log_level::kDebug)
        .put("StartSpan trace id: %lx %lx %lx", parent.trace_id_high, parent.trace_id_low, parent.span_id);
    std::shared_ptr<WorkflowSpan> span(StartSpan_(parent, name));
    if (!span) continue;
    span->SetInfo(parent, true);
    TagWorkflow(*span);
    frame.push_back(std::move(span));
  }
  if (!frame.empty()) span_stack_.push_back(std::move(frame));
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
  span_stack_.emplace_back(SpanFrame{std::move(span)});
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
  span_stack_.emplace_back(SpanFrame{std::move(span)});
}

void WorkflowTrace::StartChildSpan(const std::string& name) {
  KOVA_WFT_LOG(log_level::kDebug).put("StartChildSpan %s", name.c_str());
  if (span_stack_.empty()) return;
  SpanFrame frame;
  auto start_child = [&](const std::shared_ptr<WorkflowSpan>& parent) {
    if (!parent) return;
    std::shared_ptr<WorkflowSpan> span(StartSpan_(parent->info_, name));
    if (!span) return;
    span->SetInfo(parent->info_, true);
    TagWorkflow(*span);
    frame.push_back(std::move(span));
  };
  // The parents are held by value while the factories run; one parent, the usual case, needs
  // no list of its own.
  const SpanFrame& innermost = span_stack_.back();
  if (innermost.size() == 1) {
    const std::shared_ptr<WorkflowSpan> parent = innermost.front();
    start_child(parent);
  } else {
    const SpanFrame parents = innermost;
    for (const auto& parent : parents) start_child(parent);
  }
  if (!frame.empty()) span_stack_.push_back(std::move(frame));
}

void WorkflowTrace::FinishSpan() { FinishInnermostFrame(); }

void WorkflowTrace::FinishInnermostFrame() {
  if (span_stack_.empty()) return;
  // The frame leaves the stack before its spans are ended, so the stack stays paired with the
  // scopes even when an End_ throws.
  SpanFrame frame = std::move(span_stack_.back());
  span_stack_.pop_back();
  for (const auto& span : frame) {
    if (!span) continue;
    KOVA_WFT_LOG(log_level::kDebug).put("Finish span: %s", span->info_.GetTraceInfoDebugStr().c_str());
    span->End_();
  }
}

size_t WorkflowTrace::ThreadStackDepth() { return span_stack_.size(); }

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
