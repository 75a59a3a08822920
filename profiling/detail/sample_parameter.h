// The reading of TCMALLOC_SAMPLE_PARAMETER that decides whether heap profiles start. Free of
// the allocator, so the fuzz target builds it without tcmalloc.
#pragma once

namespace kova {
namespace profiling {
namespace detail {

// Whether the variable's value asks for heap sampling: set (not null), a whole unsigned number
// in C notation (0x or 0X hexadecimal, a leading 0 octal, else decimal) that fits in 64 bits,
// and non-zero. Signs, blanks and trailing text are refused.
bool HeapSamplingRequested(const char* value);

}  // namespace detail
}  // namespace profiling
}  // namespace kova
