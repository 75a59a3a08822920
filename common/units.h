// Sizes as written in configuration files and logs: a number and a binary unit (b, kib, mib,
// gib, tib, pib; powers of 1024, any case), read into byte counts and printed in the largest
// fitting unit. Used by the file store and rotating-file options and their log lines.
#pragma once

#include <cstdint>
#include <string>

#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

namespace kova {
namespace units {

// Reads "<number>[ ]<unit>" ("512", "1 kib", "10MiB"); at most three unit characters are read
// and anything after them is ignored. On failure `error` is set (never cleared):
//   empty text, no number, or a negative number -> generic 22 (invalid argument), returns 0;
//   a size above 2^64 - 1 (the number itself or once scaled by its unit) -> generic 84,
//   returns 0;
//   unknown unit -> generic 84, returns the number unscaled.
uint64_t size_parse(const std::string& text, boost::system::error_code& error);

// "1023 B", "1.5 KiB" ... "%.1f TiB" below 2^50, then whole "N PiB" (truncated).
std::string size_format(uint64_t bytes);

// Property-tree translator between a size text and a byte count: tree.get(key, default,
// SizeTranslator()) keeps the default for an absent key, an empty text or one size_parse
// rejects. put_value writes the plain byte count.
struct SizeTranslator {
  using internal_type = std::string;
  using external_type = uint64_t;

  boost::optional<uint64_t> get_value(const std::string& text) const;
  boost::optional<std::string> put_value(const uint64_t& bytes) const;
};

}  // namespace units
}  // namespace kova
