/*
 * Supplies the span that does nothing and the context handling that its subclasses share. Tag
 * lists go through the virtual SetTag_ and so reach a subclass's real span, while baggage changes
 * touch only info_. SetInfo with child set calls the virtual GetSpanID_, so the underlying span
 * must have its id by then.
 */
#include "wft/workflow_span.h"

namespace kova {
namespace wft {

WorkflowSpan::~WorkflowSpan() = default;

void WorkflowSpan::End_() {}

uint64_t WorkflowSpan::GetSpanID_() const { return 0; }

void WorkflowSpan::GetTraceID_(uint64_t* out) const {
  out[0] = 0;
  out[1] = 0;
}

void WorkflowSpan::SetTag_(const std::string&, const AttributeValue&) {}

void WorkflowSpan::AddEvent_(const std::string&, const std::string&, const AttributeValue&) {}

void WorkflowSpan::SetInfo(const TraceInfo& info, bool child) {
  const uint64_t parent = info.span_id;  // read before info_ is written: info may be info_
  info_.trace_id_high = info.trace_id_high;
  info_.trace_id_low = info.trace_id_low;
  info_.span_id = info.span_id;
  info_.parent_span_id = info.parent_span_id;
  info_.flags = info.flags;
  // Most contexts carry no baggage; an empty map is left as it is rather than rebuilt.
  if (!info.baggage.empty()) {
    info_.baggage = info.baggage;
  } else if (!info_.baggage.empty()) {
    info_.baggage.clear();
  }
  // Example: info with span 7 and parent 3, and GetSpanID_() returning 9, gives parent 7 and span
  // 9. Trace id, flags and baggage stay those of info.
  if (child) {
    info_.parent_span_id = parent;
    info_.span_id = GetSpanID_();
  }
}

void WorkflowSpan::SetTagList(const std::list<TraceOpaqueData>& tags) {
  for (const auto& tag : tags) SetTag_(tag.key, tag.value);
}

std::string WorkflowSpan::GetBaggage(const std::string& key) const {
  auto it = info_.baggage.find(key);
  return it == info_.baggage.end() ? std::string() : it->second;
}

void WorkflowSpan::SetBaggage(const std::string& key, const std::string& value) {
  info_.baggage[key] = value;
}

void WorkflowSpan::SetBaggageList(const std::list<TraceOpaqueDataV2>& items) {
  for (const auto& item : items) SetBaggage(item.key, item.value);
}

}  // namespace wft
}  // namespace kova
