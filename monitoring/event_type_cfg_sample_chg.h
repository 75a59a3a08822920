// EventTypeCfgSampleChg: one entry of the configuration array handed to the host's
// configuration callback (16 bytes, 8-byte aligned, zero-filled before its fields are written),
// and the conversion of a floating-point threshold to the entry's 32-bit field.
// Threads: plain data.
#pragma once

#include <cstdint>

namespace kova {
namespace monitoring {

struct EventTypeCfgSampleChg {
  uint16_t eventTypeId;
  uint8_t isDisabled;       // 1 when is_disabled is set
  uint8_t isFloatingPoint;  // 1 when threshold_floating_point gives the threshold
  int32_t threshold;        // the integer threshold, or the floating one truncated toward zero
  double thresholdFloatingPoint;
};
static_assert(sizeof(EventTypeCfgSampleChg) == 16, "the host reads 16-byte entries");
static_assert(alignof(EventTypeCfgSampleChg) == 8, "the host reads 8-byte aligned entries");

// The floating-point threshold truncated toward zero for the entry's int32 field; a value
// outside the int32 range saturates at its end and NaN gives 0, each with a warning naming the
// event type (the truncation has no defined result there).
int32_t TruncateThreshold(double value, uint16_t eventTypeId);

}  // namespace monitoring
}  // namespace kova
