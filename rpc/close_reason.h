// Why an RPC connection or one of its streams closed, with fixed texts for log lines.
// Threads: any.
#pragma once

#include <cstdint>

namespace kova {
namespace rpc {

enum CloseReason : int32_t {
  CLOSE_REASON_UNKNOWN = 0,
  CLOSE_REASON_NETWORK_ERROR = 1,
  CLOSE_REASON_SETTINGS_TIMEOUT = 2,
  CLOSE_REASON_PROTOCOL_ERROR = 3,
  CLOSE_REASON_CLOSED_BY_REMOTE = 4,
  CLOSE_REASON_CLOSED_BY_USER = 5,
  CLOSE_REASON_SHUTDOWN = 6,
  CLOSE_REASON_KEEPALIVE_EXPIRED = 7,
  CLOSE_REASON_KEEPALIVE_ERROR = 8,
  CLOSE_REASON_ACK_STREAM_TIMEOUT = 9,
  CLOSE_REASON_STREAM_CONGESTED = 10,
  CLOSE_REASON_CONNECTION_CONGESTED = 11,
  CLOSE_REASON_VERSION_NOT_SUPPORTED = 12,
  CLOSE_REASON_CERTIFICATES_REVOKED = 13,
  CLOSE_REASON_CRL_VALIDATION_FAILED = 14,
  CLOSE_REASON_SELF_SIGNED_VALIDATION_FAILED = 15,
};

// "unknown reason", "network error", ...; "<CloseReason::INVALID>" for any other value.
const char* CloseReasonToCStr(CloseReason reason);

}  // namespace rpc
}  // namespace kova
