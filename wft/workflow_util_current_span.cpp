// WorkflowUtil's operations on the calling thread's current spans, and the tag checks.
#include <memory>

#include "wft/log.h"
#include "wft/workflow_util.h"

namespace kova {
namespace wft {

namespace {

// Counted in bytes, as std::string::size() does, and inclusive: a key of 128 bytes passes, one of
// 129 is refused. A key with multi-byte characters reaches the limit with fewer characters.
constexpr size_t kMaxTagKeyLength = 128;

// Calls f on every span of the innermost frame. The frame belongs to the calling thread and
// nothing below starts or finishes spans, so it is walked in place rather than copied.
template <class F>
void ForEachCurSpan(const WorkflowTrace& tracer, F&& f) {
  for (const auto& span : tracer.GetCurSpanList()) {
    // Empty entries are skipped, so the getters built on this may return fewer items than the
    // frame has entries.
    if (span) f(*span);
  }
}

// Calls f on GetCurSpan(info) when there is one.
template <class F>
void ForCurSpan(const WorkflowTrace& tracer, const TraceInfo& info, F&& f) {
  // The local shared_ptr keeps the span alive while f works on the bare reference.
  std::shared_ptr<WorkflowSpan> span = tracer.GetCurSpan(info);
  if (span) f(*span);
}

// Tests for emptiness first because ValidateSpanTagList accepts an empty list; the tag list
// setters then return without visiting a span.
bool ValidTagList(const std::list<TraceOpaqueData>& tags) {
  return !tags.empty() && WorkflowUtil::ValidateSpanTagList(tags);
}

}  // namespace

bool WorkflowUtil::ValidateSpanTag(const std::string& key) {
  if (key.empty()) return false;
  if (key.size() > kMaxTagKeyLength) {
    // The casts give the arguments the types that %lu and %d name, since size_t is not unsigned
    // long on every platform.
    KOVA_WFT_LOG(log_level::kError)
        .tag(kErrorTag)
        .put("Wrong key length %lu, expected no longer than %d", static_cast<unsigned long>(key.size()),
             static_cast<int>(kMaxTagKeyLength));
    return false;
  }
  return true;
}

// Stops at the first bad key, so one call logs at most one line: for keys of 5, 129 and 200 bytes
// only the 129 is reported.
bool WorkflowUtil::ValidateSpanTagList(const std::list<TraceOpaqueData>& tags) {
  for (const auto& tag : tags) {
    if (!ValidateSpanTag(tag.key)) return false;
  }
  return true;
}

uint64_t WorkflowUtil::GetCurSpanID() {
  // GetTrace returns a shared_ptr by value; this copy keeps the tracer alive to the end of the
  // call even if Destroy or Init replaces it on another thread meanwhile.
  boost::shared_ptr<WorkflowTrace> tracer = GetTrace();
  if (!tracer) return 0;
  std::shared_ptr<WorkflowSpan> span = tracer->GetCurSpan();
  return span ? span->info_.span_id : 0;
}

// The list is not cleared first, so one that arrives holding an id gives true even if the frame
// adds none. Without a tracer the result is false whatever the list holds.
bool WorkflowUtil::GetCurSpanIDList(std::list<uint64_t>* ids) {
  if (!ids) return false;
  boost::shared_ptr<WorkflowTrace> tracer = GetTrace();
  if (!tracer) return false;
  ForEachCurSpan(*tracer, [ids](WorkflowSpan& span) { ids->push_back(span.info_.span_id); });
  return !ids->empty();
}

bool WorkflowUtil::GetCurTraceInfoList(std::list<TraceInfo>* infos) {
  if (!infos) return false;
  boost::shared_ptr<WorkflowTrace> tracer = GetTrace();
  if (!tracer) return false;
  // push_back copies info_, so the caller gets TraceInfo objects of its own rather than references
  // into the spans.
  ForEachCurSpan(*tracer, [infos](WorkflowSpan& span) { infos->push_back(span.info_); });
  return !infos->empty();
}

// Writes *out only when a span is found; on false it keeps its earlier content.
bool WorkflowUtil::GetCurTraceInfo(const TraceInfo& info, TraceInfo* out) {
  if (!out) return false;
  boost::shared_ptr<WorkflowTrace> tracer = GetTrace();
  if (!tracer) return false;
  // Carries the outcome out of the lambda, as ForCurSpan itself returns nothing.
  bool found = false;
  ForCurSpan(*tracer, info, [out, &found](WorkflowSpan& span) {
    *out = span.info_;
    found = true;
  });
  return found;
}

// Passes a default TraceInfo to the lookup by context, so it yields one span's context and does
// not walk the frame.
bool WorkflowUtil::GetCurTraceInfo(TraceInfo* out) { return GetCurTraceInfo(TraceInfo(), out); }

void WorkflowUtil::SetCurSpanTag(const std::string& key, const AttributeValue& value) {
  boost::shared_ptr<WorkflowTrace> tracer = GetTrace();
  // The tracer is tested first, so with tracing off an overlong key is neither checked nor logged.
  if (!tracer || !ValidateSpanTag(key)) return;
  ForEachCurSpan(*tracer, [&](WorkflowSpan& span) { span.SetTag_(key, value); });
}

void WorkflowUtil::SetCurSpanTag(const TraceInfo& info, const std::string& key, const AttributeValue& value) {
  boost::shared_ptr<WorkflowTrace> tracer = GetTrace();
  if (!tracer || !ValidateSpanTag(key)) return;
  ForCurSpan(*tracer, info, [&](WorkflowSpan& span) { span.SetTag_(key, value); });
}

void WorkflowUtil::SetCurSpanTagList(const std::list<TraceOpaqueData>& tags) {
  boost::shared_ptr<WorkflowTrace> tracer = GetTrace();
  // The whole list is checked before any span is touched: one valid key followed by one of 129
  // bytes sets neither tag.
  if (!tracer || !ValidTagList(tags)) return;
  ForEachCurSpan(*tracer, [&](WorkflowSpan& span) { span.SetTagList(tags); });
}

void WorkflowUtil::SetCurSpanTagList(const TraceInfo& info, const std::list<TraceOpaqueData>& tags) {
  boost::shared_ptr<WorkflowTrace> tracer = GetTrace();
  if (!tracer || !ValidTagList(tags)) return;
  ForCurSpan(*tracer, info, [&](WorkflowSpan& span) { span.SetTagList(tags); });
}

void WorkflowUtil::SetCurSpanLog(const std::string& key, const AttributeValue& value) {
  boost::shared_ptr<WorkflowTrace> tracer = GetTrace();
  // Only an empty key is refused; the 128-byte limit on tag keys does not apply to event
  // attributes.
  if (!tracer || key.empty()) return;
  ForEachCurSpan(*tracer, [&](WorkflowSpan& span) { span.AddEvent_("event", key, value); });
}

void WorkflowUtil::SetCurSpanLog(const TraceInfo& info, const std::string& key, const AttributeValue& value) {
  boost::shared_ptr<WorkflowTrace> tracer = GetTrace();
  if (!tracer || key.empty()) return;
  ForCurSpan(*tracer, info, [&](WorkflowSpan& span) { span.AddEvent_("event", key, value); });
}

void WorkflowUtil::SetCurSpanBaggage(const std::string& key, const std::string& value) {
  boost::shared_ptr<WorkflowTrace> tracer = GetTrace();
  // As with events, the key's length is not limited here.
  if (!tracer || key.empty()) return;
  ForEachCurSpan(*tracer, [&](WorkflowSpan& span) { span.SetBaggage(key, value); });
}

void WorkflowUtil::SetCurSpanBaggage(const TraceInfo& info, const std::string& key, const std::string& value) {
  boost::shared_ptr<WorkflowTrace> tracer = GetTrace();
  if (!tracer || key.empty()) return;
  ForCurSpan(*tracer, info, [&](WorkflowSpan& span) { span.SetBaggage(key, value); });
}

void WorkflowUtil::SetCurSpanBaggageList(const std::list<TraceOpaqueDataV2>& items) {
  boost::shared_ptr<WorkflowTrace> tracer = GetTrace();
  // Only the list's emptiness is tested; the items go to SetBaggageList as given.
  if (!tracer || items.empty()) return;
  ForEachCurSpan(*tracer, [&](WorkflowSpan& span) { span.SetBaggageList(items); });
}

void WorkflowUtil::SetCurSpanBaggageList(const TraceInfo& info, const std::list<TraceOpaqueDataV2>& items) {
  boost::shared_ptr<WorkflowTrace> tracer = GetTrace();
  if (!tracer || items.empty()) return;
  ForCurSpan(*tracer, info, [&](WorkflowSpan& span) { span.SetBaggageList(items); });
}

std::string WorkflowUtil::GetCurSpanBaggage(const TraceInfo& info, const std::string& key) {
  boost::shared_ptr<WorkflowTrace> tracer = GetTrace();
  if (!tracer || key.empty()) return std::string();
  // Stays empty when no span is found, so the caller cannot tell that case from an empty baggage
  // value.
  std::string value;
  ForCurSpan(*tracer, info, [&](WorkflowSpan& span) { value = span.GetBaggage(key); });
  return value;
}

std::string WorkflowUtil::GetCurSpanBaggage(const std::string& key) { return GetCurSpanBaggage(TraceInfo(), key); }

}  // namespace wft
}  // namespace kova
