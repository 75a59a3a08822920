/*
 * Converts between byte counts and size texts with binary units. Parsing reads the number first
 * and the unit second, and reports trouble only through the error code. The translator builds on
 * the parser and turns a reported error into an absent value. Formatting for people rounds or
 * truncates, while the translator writes all digits so that the value reads back unchanged.
 */
#include "common/units.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include <boost/system/errc.hpp>

namespace kova {
namespace units {
namespace {

void SetGeneric(boost::system::error_code& error, boost::system::errc::errc_t code) {
  error = boost::system::errc::make_error_code(code);
}

}  // namespace

uint64_t size_parse(const std::string& text, boost::system::error_code& error) {
  const char* p = text.c_str();
  // A size is never negative, and strtoull would wrap a leading minus around.
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '\0' || *p == '-') {
    SetGeneric(error, boost::system::errc::invalid_argument);
    return 0;
  }
  // strtoull, unlike sscanf's "%ju", tells an out-of-range number from UINT64_MAX itself.
  char* end = nullptr;
  // strtoull leaves errno alone on success, so an ERANGE from an earlier call would otherwise pass
  // for an overflow.
  errno = 0;
  static_assert(sizeof(unsigned long long) == sizeof(uint64_t), "strtoull reads 64-bit sizes");
  // Base 10 is fixed, so "010" is ten and "0x10" is 0 followed by the unknown unit "x10".
  const unsigned long long number = strtoull(p, &end, 10);
  if (end == p) {
    SetGeneric(error, boost::system::errc::invalid_argument);
    return 0;
  }
  if (errno == ERANGE) {
    SetGeneric(error, boost::system::errc::illegal_byte_sequence);
    return 0;
  }
  char unit[4] = {0};
  // The blank in the format skips white space before the unit. With nothing left to read the
  // result is not 1, and the number counts as bytes.
  if (sscanf(end, " %3s", unit) != 1) return number;
  if (unit[1] == '\0' && (unit[0] == 'b' || unit[0] == 'B')) return number;
  static const char* const kUnits[] = {"kib", "mib", "gib", "tib", "pib"};
  for (unsigned i = 0; i < sizeof kUnits / sizeof kUnits[0]; ++i) {
    if (strcasecmp(unit, kUnits[i]) == 0) {
      // The table is in rising order: "mib" has index 1, so its shift is 20.
      const unsigned shift = 10 * (i + 1);
      // Tested before shifting, since the shift would silently drop high bits. For "pib" the limit
      // is 16383: 16384 pib would be exactly 2^64.
      if (number > (UINT64_MAX >> shift)) {
        // Above 2^64 - 1 once scaled: refused like a number that does not fit.
        SetGeneric(error, boost::system::errc::illegal_byte_sequence);
        return 0;
      }
      return static_cast<uint64_t>(number) << shift;
    }
  }
  SetGeneric(error, boost::system::errc::illegal_byte_sequence);
  return number;
}

// The range is picked from the byte count, then divided by its unit: 1536 gives "1.5 KiB".
std::string size_format(uint64_t n) {
  char buf[48];
  int len;
  if (n < (uint64_t{1} << 10)) {
    len = snprintf(buf, sizeof buf, "%ju B", static_cast<uintmax_t>(n));
  } else if (n < (uint64_t{1} << 20)) {
    len = snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(n) / (uint64_t{1} << 10));
  } else if (n < (uint64_t{1} << 30)) {
    len = snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / (uint64_t{1} << 20));
  } else if (n < (uint64_t{1} << 40)) {
    len = snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(n) / (uint64_t{1} << 30));
  } else if (n < (uint64_t{1} << 50)) {
    len = snprintf(buf, sizeof buf, "%.1f TiB", static_cast<double>(n) / (uint64_t{1} << 40));
  } else {
    len = snprintf(buf, sizeof buf, "%ju PiB", static_cast<uintmax_t>(n >> 50));
  }
  return std::string(buf, static_cast<size_t>(len));
}

boost::optional<uint64_t> SizeTranslator::get_value(const std::string& text) const {
  if (text.empty()) return boost::none;
  // Must start clear, because size_parse sets the code on failure but does not reset it on
  // success.
  boost::system::error_code error;
  uint64_t value = size_parse(text, error);
  // Checked before the value is used, since "10kb" yields 10 together with an error.
  if (error) return boost::none;
  return value;
}

boost::optional<std::string> SizeTranslator::put_value(const uint64_t& bytes) const {
  // The largest value has 20 digits, which fits with the terminator.
  char buf[24];
  int len = snprintf(buf, sizeof buf, "%ju", static_cast<uintmax_t>(bytes));
  return std::string(buf, static_cast<size_t>(len));
}

}  // namespace units
}  // namespace kova
