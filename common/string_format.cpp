#include "common/string_format.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

namespace kova {

namespace {

// Appends the formatted text to `target`. A text under 1024 characters costs one pass into a
// stack buffer; a longer one exactly one more pass into a heap buffer of its reported length.
// vsnprintf reports a conversion failure as a negative result; the buffer then doubles, but
// only up to INT_MAX (past it vsnprintf cannot succeed), so a format that never converts ends
// in std::length_error rather than in exhausting memory.
void string_vappend(std::string& target, const char* format, va_list args) {
  char stack_buffer[1024];
  va_list copy;
  va_copy(copy, args);
  int result = vsnprintf(stack_buffer, sizeof stack_buffer, format, copy);
  va_end(copy);
  if (result >= 0 && result < static_cast<int>(sizeof stack_buffer)) {
    target.append(stack_buffer, static_cast<size_t>(result));
    return;
  }

  size_t size = sizeof stack_buffer;
  for (;;) {
    if (result < 0) {
      if (size >= static_cast<size_t>(INT_MAX)) {
        throw std::length_error("string_format: the format cannot be converted");
      }
      size = std::min(size * 2, static_cast<size_t>(INT_MAX));
    } else {
      size = static_cast<size_t>(result) + 1;
    }
    std::unique_ptr<char[]> buffer(new char[size]);
    va_copy(copy, args);
    result = vsnprintf(buffer.get(), size, format, copy);
    va_end(copy);
    if (result >= 0 && static_cast<size_t>(result) < size) {
      target.append(buffer.get(), static_cast<size_t>(result));
      return;
    }
  }
}

const char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::string string_format(const char* format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  try {
    string_vappend(text, format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  return text;
}

std::string& string_printf(std::string& target, const char* format, ...) {
  target.clear();
  va_list args;
  va_start(args, format);
  try {
    string_vappend(target, format, args);
  } catch (...) {
    va_end(args);
    target.clear();
    throw;
  }
  va_end(args);
  return target;
}

std::string& string_append(std::string& target, const char* format, ...) {
  const size_t old_size = target.size();
  va_list args;
  va_start(args, format);
  try {
    string_vappend(target, format, args);
  } catch (...) {
    va_end(args);
    target.resize(old_size);
    throw;
  }
  va_end(args);
  return target;
}

std::string hex_string(const uint8_t* bytes, size_t count) {
  std::string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    text.push_back(kHexDigits[bytes[i] >> 4]);
    text.push_back(kHexDigits[bytes[i] & 0x0f]);
  }
  return text;
}

std::string hex_string(const std::string& bytes) {
  return hex_string(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string hex_dump(const uint8_t* bytes, size_t count) {
  std::string text;
  for (size_t offset = 0; offset < count; offset += 16) {
    string_append(text, "%04x   ", static_cast<uint32_t>(offset));
    for (size_t column = 0; column < 16; ++column) {
      if (offset + column < count) {
        string_append(text, "%02x ", static_cast<unsigned>(bytes[offset + column]));
      } else {
        text.append("   ");
      }
    }
    text.push_back(' ');
    for (size_t column = 0; column < 16 && offset + column < count; ++column) {
      const unsigned char byte = bytes[offset + column];
      text.push_back(std::isprint(byte) ? static_cast<char>(byte) : '.');
    }
    text.push_back('\n');
  }
  return text;
}

boost::string_ref remap(const boost::string_ref& view, const std::string& from, const std::string& to) {
  if (view.empty()) return boost::string_ref();
  const size_t offset = static_cast<size_t>(view.data() - from.data());
  return boost::string_ref(to.data() + offset, view.size());
}

std::string to_string(const boost::string_ref& view) {
  if (view.empty()) return std::string();
  return std::string(view.data(), view.size());
}

errno_exception::errno_exception(int error, const std::string& message)
    : std::runtime_error(format(error, message)), error_(error) {}

std::string errno_exception::format(int error, const std::string& message) {
  if (error == 0) return message;
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return string_format("%s: %s", message.c_str(), text);
}

void terminating_new_handler() { std::terminate(); }

}  // namespace kova
