// The mapping between the tracing layer's byte ids and the integer words of TraceInfo: bytes 0-7
// of a 16-byte trace id read big-endian give trace_id_high, bytes 8-15 trace_id_low; an 8-byte
// span id read big-endian gives span_id. The reverse writes the words big-endian. Also the test
// seam that chooses the ids of new spans.
// Threads: the mapping functions are pure. SetOTelIdSourceForTesting affects tracers built
// afterwards; the source's functions are then called from every thread that starts a span.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

namespace kova {
namespace wft {

using OTelTraceIdBytes = std::array<uint8_t, 16>;
using OTelSpanIdBytes = std::array<uint8_t, 8>;

void OTelTraceIdToWords(const OTelTraceIdBytes& id, uint64_t* high, uint64_t* low);
OTelTraceIdBytes OTelTraceIdFromWords(uint64_t high, uint64_t low);
uint64_t OTelSpanIdToWord(const OTelSpanIdBytes& id);
OTelSpanIdBytes OTelSpanIdFromWord(uint64_t word);

// Test seam: where the ids of spans started by tracers built from now on come from. Both
// functions must be set; an empty source restores random ids. Not for production use.
struct OTelIdSource {
  std::function<OTelTraceIdBytes()> trace_id;  // for spans starting a new trace
  std::function<OTelSpanIdBytes()> span_id;    // for every span
};
void SetOTelIdSourceForTesting(OTelIdSource source);

}  // namespace wft
}  // namespace kova
