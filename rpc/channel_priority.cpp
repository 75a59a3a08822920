/*
 * Translates between channel priorities and stream priorities with switches that send unlisted
 * values to a fixed fallback. The two mappings are not exact inverses: stream priority 127 becomes
 * high, and high goes back as 96.
 */
#include "rpc/channel_priority.h"

namespace kova {
namespace rpc {

const char* RpcChannelPriorityToCStr(RpcChannelPriority priority) {
  switch (priority) {
    case RPC_CHANNEL_PRIORITY_LOW:
      return "low";
    case RPC_CHANNEL_PRIORITY_NORMAL:
      return "normal";
    case RPC_CHANNEL_PRIORITY_HIGH:
      return "high";
  }
  // Reached only when a value that is none of the enumerators was cast to the type.
  return "<RpcChannelPriority::INVALID>";
}

RpcChannelPriority Priority_StreamToChannel(RpcStreamPriority priority) {
  switch (priority) {
    case RPC_STREAM_PRIORITY_LOW:
      return RPC_CHANNEL_PRIORITY_LOW;
    case RPC_STREAM_PRIORITY_HIGH:
    case RPC_STREAM_PRIORITY_QUILLON:
      return RPC_CHANNEL_PRIORITY_HIGH;
    default:
      return RPC_CHANNEL_PRIORITY_NORMAL;
  }
}

RpcStreamPriority Priority_ChannelToStream(RpcChannelPriority priority) {
  switch (priority) {
    case RPC_CHANNEL_PRIORITY_LOW:
      return RPC_STREAM_PRIORITY_LOW;
    case RPC_CHANNEL_PRIORITY_HIGH:
      return RPC_STREAM_PRIORITY_HIGH;
    default:
      return RPC_STREAM_PRIORITY_NORMAL;
  }
}

}  // namespace rpc
}  // namespace kova
