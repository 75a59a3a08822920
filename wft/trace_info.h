// The trace context that a span stores and that travels between components (a caller hands one
// to a scope to continue a remote workflow), and the items of tag and baggage lists.
// Threads: plain values, copied freely; nothing here locks or logs.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "wft/trace/attribute_value.h"

namespace kova {
namespace wft {

struct TraceInfo {
  uint64_t trace_id_high = 0;   // bytes 0-7 of the 16-byte trace id, read big-endian
  uint64_t trace_id_low = 0;    // bytes 8-15 of the trace id, read big-endian
  uint64_t span_id = 0;         // the 8-byte span id read big-endian; 0: no span
  uint64_t parent_span_id = 0;  // 0 for a root span
  uint8_t flags = 1;            // trace flags, handed on as the parent's flags
  std::unordered_map<std::string, std::string> baggage;  // carried with the context, by value

  // "traceID <high>:<low> spanID <id> pspanID <parent> flags <flags>", for log lines only.
  std::string GetTraceInfoDebugStr() const;
};

// One span tag. A C-string or string-view value points into the caller's memory (see
// AttributeValue).
struct TraceOpaqueData {
  std::string key;
  AttributeValue value;
};

// One baggage item.
struct TraceOpaqueDataV2 {
  std::string key;
  std::string value;
};

}  // namespace wft
}  // namespace kova
