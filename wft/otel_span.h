// The concrete span of libkova-wft: a WorkflowSpan over one span of the tracing layer
// (wft/trace/). OTelTrace's factories create it; its info_ is a default record until the
// tracer fills it.
// Threads: used by the thread whose span stack holds it. Destroying it releases the layer's
// span (which ends that span if it is still open).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "wft/workflow_span.h"

// The layer's types stay hidden inside libkova-wft; only out-of-line members touch them.
#pragma GCC visibility push(hidden)
namespace kova {
namespace wft {
namespace trace {
class Span;
}  // namespace trace
}  // namespace wft
}  // namespace kova
#pragma GCC visibility pop

namespace kova {
namespace wft {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"  // a hidden field type in an exported class
class OTelSpan : public WorkflowSpan {
 public:
  explicit OTelSpan(std::shared_ptr<trace::Span> span);
  ~OTelSpan() override;

  // Ends the layer span now.
  void End_() override;
  // The span id of the layer span read big-endian.
  uint64_t GetSpanID_() const override;
  // trace_id_high to out[0], trace_id_low to out[1].
  void GetTraceID_(uint64_t* out) const override;
  // Sets the attribute key (a key set again takes the new value).
  void SetTag_(const std::string& key, const AttributeValue& value) override;
  // An event called name at the system clock's current time with the attribute key = value.
  void AddEvent_(const std::string& name, const std::string& key, const AttributeValue& value) override;

 private:
  std::shared_ptr<trace::Span> span_;
};
#pragma GCC diagnostic pop

}  // namespace wft
}  // namespace kova
