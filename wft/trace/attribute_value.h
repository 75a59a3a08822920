// The value of a span tag or event attribute: one variant of the scalar and array types a span
// accepts. Callers build one in place for the call that takes it (SetTag_, AddEvent_, tag lists).
// Threads: a plain value; it owns nothing. A C-string, string-view or array value points into
// the caller's memory, which must stay valid for the duration of the call that takes it; a span
// that keeps the value copies what it points to.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "common/array_view.h"

namespace kova {
namespace wft {
namespace trace {

// A read-only view of the caller's array of T.
template <class T>
using AttributeArray = kova::array_view<const T>;

// Alternatives in this order: bool, 32-bit and 64-bit signed, 32-bit and 64-bit unsigned,
// double, C string, string view, then arrays of each scalar type and of string views.
// A string literal selects the C-string alternative and a std::string the string-view one.
using AttributeValue = std::variant<bool, int32_t, int64_t, uint32_t, uint64_t, double, const char*,
                                    std::string_view, AttributeArray<bool>, AttributeArray<int32_t>,
                                    AttributeArray<int64_t>, AttributeArray<uint32_t>,
                                    AttributeArray<uint64_t>, AttributeArray<double>,
                                    AttributeArray<std::string_view>>;

}  // namespace trace

using trace::AttributeArray;
using trace::AttributeValue;

}  // namespace wft
}  // namespace kova
