// Priority of a channel in the channel scheduler, and its mappings to and from the stream
// priority that travels on the wire.
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>

#include "rpc/stream_info.h"

namespace kova {
namespace rpc {

enum RpcChannelPriority : int32_t {
  RPC_CHANNEL_PRIORITY_LOW = 0,
  RPC_CHANNEL_PRIORITY_NORMAL = 1,
  RPC_CHANNEL_PRIORITY_HIGH = 2,
};

// "low", "normal", "high"; "<RpcChannelPriority::INVALID>" for any other value.
const char* RpcChannelPriorityToCStr(RpcChannelPriority priority);
// 32 -> low; 96 and 127 -> high; any other value -> normal.
RpcChannelPriority Priority_StreamToChannel(RpcStreamPriority priority);
// low -> 32, normal -> 64, high -> 96; any other value -> 64.
RpcStreamPriority Priority_ChannelToStream(RpcChannelPriority priority);

}  // namespace rpc
}  // namespace kova
