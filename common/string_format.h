// Text helpers used by every library: printf-style formatting into std::string (object names,
// to_string forms, log arguments), lower-case hex text and multi-line hex dumps of bytes, views
// re-based between string copies, and the message builder of errno_exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/utility/string_ref.hpp>

namespace kova {

// printf-style formatting; the text is never truncated. An allocation failure throws
// std::bad_alloc; a format vsnprintf cannot convert (e.g. a wide character with no multibyte
// form) throws std::length_error. string_append then leaves the target as it was, string_printf
// leaves it empty.
std::string string_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Replaces the target's contents with the formatted text.
std::string& string_printf(std::string& target, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends the formatted text to the target.
std::string& string_append(std::string& target, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Two lower-case hex digits per byte, no prefix or separator ("" for no bytes).
std::string hex_string(const uint8_t* bytes, size_t count);
std::string hex_string(const std::string& bytes);

// Lines of "%04x   " offset, sixteen "%02x " byte columns (three blanks past the end), one blank
// and the printable characters ("." for the rest), each ending in "\n"; "" for no bytes.
std::string hex_dump(const uint8_t* bytes, size_t count);

// The view at the same offset and length inside `to` as `view` has inside `from` (`to` at least
// as long); an empty view gives an empty view with a null data pointer.
boost::string_ref remap(const boost::string_ref& view, const std::string& from, const std::string& to);

// A copy of the viewed bytes.
std::string to_string(const boost::string_ref& view);

// An error that carries an errno value; its text is format(error, message).
class errno_exception : public std::runtime_error {
 public:
  errno_exception(int error, const std::string& message);

  int error() const { return error_; }

  // "<message>: <strerror(error)>", or the message unchanged when error is 0.
  static std::string format(int error, const std::string& message);

 private:
  int error_;
};

// A new-handler (for std::set_new_handler) that ends the process instead of throwing bad_alloc.
[[noreturn]] void terminating_new_handler();

}  // namespace kova
