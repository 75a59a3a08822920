#include "common/uuid.h"

#include <cstring>
#include <ostream>

namespace kova {
namespace {

// ASCII only: a locale's wider idea of a hex digit must not reach the digit arithmetic.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kPattern[] = "00000000-1111-1111-2222-222233333333";
constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

bool UUID::from_string(const char* text) {
  uint32_t groups[4] = {0, 0, 0, 0};
  bool ok = text != nullptr;
  // 37 positions: the pattern's terminating NUL must meet the text's. The walk stops at the
  // first mismatch, so it never reads past a shorter text's end.
  for (size_t i = 0; ok && i < sizeof kPattern; ++i) {
    const char p = kPattern[i];
    const char c = text[i];
    if (p >= '0' && p <= '3') {
      int v = HexValue(c);
      if (v < 0) {
        ok = false;
      } else {
        groups[p - '0'] = groups[p - '0'] << 4 | static_cast<uint32_t>(v);
      }
    } else {
      ok = c == p;  // '-' or the end
    }
  }
  if (!ok) {
    std::memset(bytes_, 0, sizeof bytes_);
    return false;
  }
  for (int g = 0; g < 4; ++g) {
    for (int b = 0; b < 4; ++b) bytes_[g * 4 + b] = static_cast<uint8_t>(groups[g] >> (24 - 8 * b));
  }
  return true;
}

std::string UUID::string() const {
  std::string text(36, '-');
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++pos;  // keep the hyphen
    text[pos++] = kDigits[bytes_[i] >> 4];
    text[pos++] = kDigits[bytes_[i] & 0x0f];
  }
  return text;
}

void UUID::integers(uint64_t* out) const {
  for (int half = 0; half < 2; ++half) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | bytes_[half * 8 + i];
    out[half] = v;
  }
}

bool UUID::from_integers(const uint64_t* in) {
  for (int half = 0; half < 2; ++half) {
    for (int i = 0; i < 8; ++i) bytes_[half * 8 + i] = static_cast<uint8_t>(in[half] >> (56 - 8 * i));
  }
  return true;
}

int UUID::compare_3way(const UUID& other) const {
  int c = std::memcmp(bytes_, other.bytes_, sizeof bytes_);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::ostream& operator<<(std::ostream& os, const UUID& uuid) { return os << uuid.string(); }

}  // namespace kova
