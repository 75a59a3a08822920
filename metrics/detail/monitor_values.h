// Conversions behind the monitors, apart so that they are tested on fixed inputs.
#pragma once

#include <cstdint>
#include <string>

namespace kova {
namespace metrics {
namespace detail {

// "123" or "123 kB": the number scaled by the unit ("B" 1, "kB" 2^10, "mB" 2^20, "gB" 2^30;
// any other unit leaves it unscaled). Throws boost::bad_lexical_cast for a number that does not
// convert, has a sign, or exceeds 2^64 - 1 once scaled.
uint64_t ParseProcStatusValue(const std::string& text);
// A whole unsigned decimal number; throws boost::bad_lexical_cast as above.
uint64_t ParseUnsigned(const std::string& text);

// The kernel's fixed-point load (16 fractional bits) as load x 100, fraction dropped.
uint64_t LoadTimes100(uint64_t fixed_point_load);
// A count of memory units in bytes.
uint64_t MemoryBytes(uint64_t count, uint64_t mem_unit);

}  // namespace detail
}  // namespace metrics
}  // namespace kova
