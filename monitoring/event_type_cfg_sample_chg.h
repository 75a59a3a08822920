// EventTypeCfgSampleChg (declared with the C interface): one entry of the configuration array
// handed to the host's configuration callback (16 bytes, 8-byte aligned, zero-filled before its
// fields are written), and the conversion of a floating-point threshold to the entry's 32-bit field.
// Threads: plain data.
#pragma once

#include <cstdint>

#include "monitoring/event_source.h"  // the entry's layout, shared with the host

namespace kova {
namespace monitoring {

// The floating-point threshold truncated toward zero for the entry's int32 field; a value
// outside the int32 range saturates at its end and NaN gives 0, each with a warning naming the
// event type (the truncation has no defined result there).
int32_t TruncateThreshold(double value, uint16_t eventTypeId);

}  // namespace monitoring
}  // namespace kova
