/*
 * Copies a decoded span context into a TraceInfo, narrowing the flags on the way.
 */
#include "wft/detail/span_context_fields.h"

namespace kova {
namespace wft {
namespace detail {

TraceInfo TraceInfoFromSpanContext(const SpanContextFields& fields) {
  TraceInfo info;
  info.trace_id_low = fields.trace_id_low;
  info.trace_id_high = fields.trace_id_high;
  info.span_id = fields.span_id;
  info.parent_span_id = fields.parent_span_id;
  // 0x101 becomes 1 and a present 0 stays 0; only an absent field takes the default.
  info.flags = fields.flags ? static_cast<uint8_t>(*fields.flags & 0xFF) : 1;
  for (const auto& item : fields.items) info.baggage[item.key] = item.value;
  return info;
}

}  // namespace detail
}  // namespace wft
}  // namespace kova
