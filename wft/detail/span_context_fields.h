// The fields of the configuration database's span-context message, by role, and the TraceInfo
// that WorkflowUtil::GetTraceInfoFromString makes of them. The message itself belongs to the
// database's protocol package; its adapter only copies the fields into this record.
// Threads: plain values; nothing here locks or logs.
#pragma once

#include <cstdint>
#include <list>
#include <optional>

#include "wft/trace_info.h"

namespace kova {
namespace wft {
namespace detail {

struct SpanContextFields {
  uint64_t trace_id_low = 0;
  uint64_t trace_id_high = 0;
  uint64_t span_id = 0;
  uint64_t parent_span_id = 0;
  std::optional<uint32_t> flags;        // absent: the context gets flags 1
  std::list<TraceOpaqueDataV2> items;   // baggage in message order
};

// The ids as they are, flags from the low byte of the field (1 without it), the items as
// baggage where a repeated key keeps the later value.
TraceInfo TraceInfoFromSpanContext(const SpanContextFields& fields);

}  // namespace detail
}  // namespace wft
}  // namespace kova
