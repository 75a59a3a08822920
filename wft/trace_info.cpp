/*
 * Formats the ids and flags of a trace context as decimal text and leaves its baggage out.
 */
#include "wft/trace_info.h"

#include "common/string_format.h"

namespace kova {
namespace wft {

std::string TraceInfo::GetTraceInfoDebugStr() const {
  return string_format("traceID %lu:%lu spanID %lu pspanID %lu flags %d", trace_id_high, trace_id_low,
                       span_id, parent_span_id, static_cast<int>(flags));
}

}  // namespace wft
}  // namespace kova
