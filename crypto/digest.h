// SHA-256 and SHA-512 digests as lower-case hex text and back (certificate thumbprints).
#pragma once

#include <boost/array.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>

#include "common/result.h"

namespace kova {
namespace crypto {

// 2N lower-case hex digits, no prefix or separator.
std::string DigestToHexString(const boost::array<uint8_t, 32>& digest);
std::string DigestToHexString(const boost::array<uint8_t, 64>& digest);

namespace detail {

// 0 to 15 for a hex digit of either case, 255 for any other character.
inline uint8_t hex_char_to_uint8(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= '0' && u <= '9') return static_cast<uint8_t>(u - '0');
  if (u >= 'a' && u <= 'f') return static_cast<uint8_t>(u - 'a' + 10);
  if (u >= 'A' && u <= 'F') return static_cast<uint8_t>(u - 'A' + 10);
  return 255;
}

// Exactly 2N hex digits give the N bytes; anything else gives generic invalid_argument and no
// partial digest.
template <typename T>
kova::result<T> DigestFromHexString(const std::string& hex) {
  const auto invalid = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  T digest;
  if (hex.size() != 2 * digest.size()) return kova::result<T>(invalid);
  for (size_t i = 0; i < digest.size(); ++i) {
    uint8_t hi = hex_char_to_uint8(hex[2 * i]);
    uint8_t lo = hex_char_to_uint8(hex[2 * i + 1]);
    if (hi == 255 || lo == 255) return kova::result<T>(invalid);
    digest[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return kova::result<T>(digest);
}

}  // namespace detail

// Provided for boost::array<uint8_t, 32> and boost::array<uint8_t, 64>.
template <typename T>
kova::result<T> DigestFromHexString(const std::string& hex);

kova::result<boost::array<uint8_t, 32>> Sha256DigestFromHexString(const std::string& hex);
kova::result<boost::array<uint8_t, 64>> Sha512DigestFromHexString(const std::string& hex);

}  // namespace crypto
}  // namespace kova
