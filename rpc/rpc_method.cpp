/*
 * Maps a method's declared shape to log text and to the call shape seen by one side. Streaming
 * direction depends on the side; simple and bidirectional shapes look the same from both.
 */
#include "rpc/rpc_method.h"

#include "common/string_format.h"

namespace kova {
namespace rpc {

const char* RpcMethodTypeToCStr(RpcMethodType type) {
  switch (type) {
    case RMT_SIMPLE:
      return "RMT_SIMPLE";
    case RMT_CLIENT_STREAMING:
      return "RMT_CLIENT_STREAMING";
    case RMT_SERVER_STREAMING:
      return "RMT_SERVER_STREAMING";
    case RMT_BIDI_STREAMING:
      return "RMT_BIDI_STREAMING";
  }
  return "<RpcMethodType::INVALID>";
}

CallType CallTypeOf(RpcMethodType type, CallSide side) {
  switch (type) {
    case RMT_SIMPLE:
      return UNARY;
    case RMT_CLIENT_STREAMING:
      return side == CLIENT ? OUT_STREAM : IN_STREAM;
    // For RMT_SERVER_STREAMING the client gets IN_STREAM (4) and the server OUT_STREAM (2).
    case RMT_SERVER_STREAMING:
      return side == CLIENT ? IN_STREAM : OUT_STREAM;
    case RMT_BIDI_STREAMING:
      return BIDI_STREAM;
  }
  // Test for 0 before using SendsOneMessage or ReceivesOneMessage: both return true for it.
  return static_cast<CallType>(0);
}

std::string RpcMethod::ToString() const {
  return string_format("RpcMethod[%s, %s]", full_name ? full_name : "", RpcMethodTypeToCStr(type));
}

}  // namespace rpc
}  // namespace kova
