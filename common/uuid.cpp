#include "common/uuid.h"

#include <cstring>
#include <ostream>

namespace kova {
namespace {

// Hex digit values by byte, -1 for everything else. ASCII only: a locale's wider idea of a hex
// digit must never reach the digit arithmetic.
struct HexTable {
  int8_t value[256];
  constexpr HexTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = -1;
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<int8_t>(i);
    for (int i = 0; i < 6; ++i) {
      value['a' + i] = static_cast<int8_t>(10 + i);
      value['A' + i] = static_cast<int8_t>(10 + i);
    }
  }
};
constexpr HexTable kHex;

// Text position of each byte's first digit in "00000000-1111-1111-2222-222233333333".
constexpr uint8_t kPos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
constexpr char kDigits[] = "0123456789abcdef";

inline bool HyphenBefore(int i) { return i == 4 || i == 6 || i == 8 || i == 10; }

}  // namespace

bool UUID::from_string(const char* text) {
  uint8_t bytes[16];
  bool ok = text != nullptr;
  // Positions are checked in text order and the walk stops at the first mismatch, so a shorter
  // text's terminating NUL (neither a digit nor "-") ends it before anything past it is read.
  for (int i = 0; ok && i < 16; ++i) {
    const char* p = text + kPos[i];
    if (HyphenBefore(i) && p[-1] != '-') {
      ok = false;
      break;
    }
    const int hi = kHex.value[static_cast<uint8_t>(p[0])];
    if (hi < 0) {
      ok = false;
      break;
    }
    const int lo = kHex.value[static_cast<uint8_t>(p[1])];
    ok = lo >= 0;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (ok) ok = text[36] == '\0';
  if (!ok) {
    std::memset(bytes_, 0, sizeof bytes_);
    return false;
  }
  std::memcpy(bytes_, bytes, sizeof bytes_);
  return true;
}

std::string UUID::string() const {
  char text[36];
  for (int i = 0; i < 16; ++i) {
    text[kPos[i]] = kDigits[bytes_[i] >> 4];
    text[kPos[i] + 1] = kDigits[bytes_[i] & 0x0f];
  }
  text[8] = text[13] = text[18] = text[23] = '-';
  return std::string(text, sizeof text);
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
