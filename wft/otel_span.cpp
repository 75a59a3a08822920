/*
 * Forwards each WorkflowSpan call to the one layer span it holds. The pointer is used without a
 * null check, so it must be set at construction; Wrap in the tracer's code turns a null span away
 * first.
 */
#include "wft/otel_span.h"

#include <chrono>

#include "wft/trace/tracer.h"

namespace kova {
namespace wft {

OTelSpan::OTelSpan(std::shared_ptr<trace::Span> span) : span_(std::move(span)) {}

OTelSpan::~OTelSpan() = default;

void OTelSpan::End_() { span_->End(); }

uint64_t OTelSpan::GetSpanID_() const { return trace::SpanIdWord(span_->GetContext().span_id); }

void OTelSpan::GetTraceID_(uint64_t* out) const {
  const trace::TraceId& id = span_->GetContext().trace_id;
  // out needs room for two words, high word first.
  out[0] = trace::TraceIdHigh(id);
  out[1] = trace::TraceIdLow(id);
}

void OTelSpan::SetTag_(const std::string& key, const AttributeValue& value) { span_->SetAttribute(key, value); }

void OTelSpan::AddEvent_(const std::string& name, const std::string& key, const AttributeValue& value) {
  span_->AddEvent(name, std::chrono::system_clock::now(), {{key, value}});
}

}  // namespace wft
}  // namespace kova
