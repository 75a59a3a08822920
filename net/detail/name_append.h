// Appending the pieces of a socket's or connection's name to a reused string: the same bytes the
// "%u", "%i" and "%s" conversions of printf make, without a format pass or a new string per name.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace kova {
namespace net {
namespace detail {

// As "%s" of text.c_str(): stops at the first NUL.
inline void append_c_text(std::string& out, const std::string& text) { out.append(text.c_str()); }

// As "%u" (unsigned) or "%i" (int).
template <class Integer>
void append_integer(std::string& out, Integer value) {
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof(digits), value);
  out.append(digits, end.ptr);
}

}  // namespace detail
}  // namespace net
}  // namespace kova
