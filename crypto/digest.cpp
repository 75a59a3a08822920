/*
 * Converts 32- and 64-byte digests to hex text and back. Both parsing routes, the template and the
 * named functions, end in the same detail template, so they share its length and digit checks.
 */
#include "crypto/digest.h"

#include "common/string_format.h"

namespace kova {
namespace crypto {

std::string DigestToHexString(const boost::array<uint8_t, 32>& digest) {
  return kova::hex_string(digest.data(), digest.size());
}

std::string DigestToHexString(const boost::array<uint8_t, 64>& digest) {
  return kova::hex_string(digest.data(), digest.size());
}

template <typename T>
kova::result<T> DigestFromHexString(const std::string& hex) {
  return detail::DigestFromHexString<T>(hex);
}

// The template's body is visible only in this source, so other callers link against these two
// instantiations; another digest size needs its own line.
template kova::result<boost::array<uint8_t, 32>> DigestFromHexString<boost::array<uint8_t, 32>>(const std::string&);
template kova::result<boost::array<uint8_t, 64>> DigestFromHexString<boost::array<uint8_t, 64>>(const std::string&);

kova::result<boost::array<uint8_t, 32>> Sha256DigestFromHexString(const std::string& hex) {
  return detail::DigestFromHexString<boost::array<uint8_t, 32>>(hex);
}

kova::result<boost::array<uint8_t, 64>> Sha512DigestFromHexString(const std::string& hex) {
  return detail::DigestFromHexString<boost::array<uint8_t, 64>>(hex);
}

}  // namespace crypto
}  // namespace kova
