/*
 * Turns a close reason into fixed text by using its number as an index into a table.
 */
#include "rpc/close_reason.h"

namespace kova {
namespace rpc {

const char* CloseReasonToCStr(CloseReason reason) {
  // The position is the enumerator's value, so the order must follow the enum: 8 gives "keepalive
  // error". A new reason needs its text at the same position.
  static const char* const kTexts[] = {
      "unknown reason",
      "network error",
      "settings timeout",
      "protocol error",
      "closed by remote",
      "closed by user",
      "shutdown",
      "keepalive expired",
      "keepalive error",
      "ack_stream timeout",
      "stream is congested",
      "connection is congested",
      "version is not supported",
      "remote certificates revoked",
      "remote certificates CRL validation failed",
      "remote self-signed certificates validation failed",
  };
  const int32_t value = reason;
  // With 16 texts, -1 and 16 are both rejected before they can index outside the table.
  if (value < 0 || value >= static_cast<int32_t>(sizeof(kTexts) / sizeof(kTexts[0]))) {
    return "<CloseReason::INVALID>";
  }
  return kTexts[value];
}

}  // namespace rpc
}  // namespace kova
