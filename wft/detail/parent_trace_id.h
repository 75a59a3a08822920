// The text under which a multi-parent span records a parent's trace id: the 8 bytes of
// trace_id_high from the least significant on, then those of trace_id_low likewise, as 32
// lower-case hex digits (a UUID's text form of those bytes without its hyphens).
#pragma once

#include <string>

#include "wft/trace_info.h"

namespace kova {
namespace wft {
namespace detail {

// Returns false, leaving *text unchanged, when the text cannot be made.
bool ParentTraceIdText(const TraceInfo& info, std::string* text);

// Test seam: when set and returning true for info, ParentTraceIdText fails for it. Never set
// outside tests.
extern bool (*parent_trace_id_fault_hook)(const TraceInfo& info);

}  // namespace detail
}  // namespace wft
}  // namespace kova
