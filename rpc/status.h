// Outcome of a call or send: a signed code and a message. Codes 0-15 are also wire codes
// (RpcStatusMsg.code); 51-56 exist only inside this library; -1 means "not set yet".
// AppStatus adds the sixteen wire-code constants services answer with.
// Threads: plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace ostrim {
namespace kova {
namespace rpc {
class RpcStatusMsg;
}  // namespace rpc
}  // namespace kova
}  // namespace ostrim

namespace kova {
namespace rpc {

class Status {
 public:
  enum Code : int32_t {
    NOT_SET = -1,
    SUCCESS = 0,
    UNKNOWN = 1,
    INVALID_ARGUMENT = 2,
    NOT_FOUND = 3,
    ALREADY_EXISTS = 4,
    PERMISSION_DENIED = 5,
    UNAUTHENTICATED = 6,
    RESOURCE_EXHAUSTED = 7,
    FAILED_PRECONDITION = 8,
    ABORTED = 9,
    OUT_OF_RANGE = 10,
    UNIMPLEMENTED = 11,
    INTERNAL = 12,
    UNAVAILABLE = 13,
    DATA_LOSS = 14,
    APPLICATION_ERROR = 15,
    // Local only: never put on the wire.
    CANCELED = 51,
    TIMEOUT = 52,
    COMMUNICATION_ERROR = 53,
    SEND_BUFFER_FULL = 54,
    STREAM_CONGESTED = 55,
    CONNECTION_CONGESTED = 56,
  };

  Status() = default;
  explicit Status(int32_t code_value, std::string message_text = std::string())
      : code(code_value), message(std::move(message_text)) {}

  // The code's fixed name ("SUCCESS", ...); "<NOT_SET>" for -1, "<INVALID>" for unnamed codes.
  const char* StatusStr() const;
  // StatusStr(), then ": " and the message when the message is not empty.
  std::string ToString() const;

  int32_t code = NOT_SET;
  std::string message;
};

inline bool operator==(const Status& a, const Status& b) {
  return a.code == b.code && a.message == b.message;
}
inline bool operator!=(const Status& a, const Status& b) { return !(a == b); }

// A wire-code constant; calling it gives a Status with that code and a message.
class AppStatus : public Status {
 public:
  explicit AppStatus(int32_t code_value) : Status(code_value) {}

  Status operator()(const std::string& text) const { return Status(code, text); }
  Status operator()(const char* text) const { return Status(code, text ? text : ""); }

  static const AppStatus SUCCESS;
  static const AppStatus UNKNOWN;
  static const AppStatus INVALID_ARGUMENT;
  static const AppStatus NOT_FOUND;
  static const AppStatus ALREADY_EXISTS;
  static const AppStatus PERMISSION_DENIED;
  static const AppStatus UNAUTHENTICATED;
  static const AppStatus RESOURCE_EXHAUSTED;
  static const AppStatus FAILED_PRECONDITION;
  static const AppStatus ABORTED;
  static const AppStatus OUT_OF_RANGE;
  static const AppStatus UNIMPLEMENTED;
  static const AppStatus INTERNAL;
  static const AppStatus UNAVAILABLE;
  static const AppStatus DATA_LOSS;
  static const AppStatus APPLICATION_ERROR;
};

// The wire code when it is 0-15, else UNKNOWN; the wire text is not carried over.
Status MsgToStatus(const ostrim::kova::rpc::RpcStatusMsg& msg);

// Writes a wire code (0-15) and a non-empty message into `msg` and returns true. Any other
// code (unset, local-only) cannot travel: returns false and leaves `msg` untouched.
bool FillStatusMsg(const Status& status, ostrim::kova::rpc::RpcStatusMsg* msg);

}  // namespace rpc
}  // namespace kova
