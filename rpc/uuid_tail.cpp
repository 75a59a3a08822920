/*
 * Splits each byte into two nibbles, high one first, so a last byte of 0x3f ends the text in "3f".
 */
#include "rpc/uuid_tail.h"

namespace kova {
namespace rpc {

std::string UuidTail(const boost::uuids::uuid& id) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(12, '0');
  for (size_t i = 0; i < 6; ++i) {
    const uint8_t byte = id.data[10 + i];
    out[2 * i] = kHex[byte >> 4];
    out[2 * i + 1] = kHex[byte & 0x0f];
  }
  return out;
}

}  // namespace rpc
}  // namespace kova
