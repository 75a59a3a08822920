// The polymorphic span that a tracer keeps on its per-thread stack. The base class can be
// instantiated and does nothing with tags, events or ends; a tracer's span factory returns a
// subclass over a real span. Its trace context lives in info_, which the tracer fills after the
// factory returns; baggage lives only there and is copied into child spans.
// Threads: a span is used only by the thread whose stack holds it; there is no lock. Spans are
// made with new by a factory and owned through std::shared_ptr by the stack's frames and by any
// caller that takes a further reference.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "wft/trace/attribute_value.h"
#include "wft/trace_info.h"

namespace kova {
namespace wft {

class WorkflowSpan {
 public:
  WorkflowSpan() = default;
  virtual ~WorkflowSpan();

  // Ends the span. Base: nothing.
  virtual void End_();
  // The span id of the underlying span. Base: 0.
  virtual uint64_t GetSpanID_() const;
  // Writes the trace id's high word to out[0] and its low word to out[1]. Base: zeros.
  virtual void GetTraceID_(uint64_t* out) const;
  // Sets one tag; setting a key again replaces its value. Base: nothing.
  virtual void SetTag_(const std::string& key, const AttributeValue& value);
  // Adds an event called name with the one attribute key = value. Base: nothing.
  virtual void AddEvent_(const std::string& name, const std::string& key, const AttributeValue& value);

  // Copies the ids, flags and baggage of info into info_. With child set, info_ then becomes
  // the context of a child of info: its parent is info's span and its span id GetSpanID_().
  void SetInfo(const TraceInfo& info, bool child);
  // SetTag_ for each item, in list order.
  void SetTagList(const std::list<TraceOpaqueData>& tags);
  // The baggage value under key, or "" when the key is absent (nothing is added).
  std::string GetBaggage(const std::string& key) const;
  // Inserts the pair, or overwrites the value of an existing key.
  void SetBaggage(const std::string& key, const std::string& value);
  // SetBaggage for each item, in list order: a repeated key keeps the later value.
  void SetBaggageList(const std::list<TraceOpaqueDataV2>& items);

  TraceInfo info_;
};

}  // namespace wft
}  // namespace kova
