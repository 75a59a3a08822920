// kova::rpc::RpcChannelOptions: the options of one channel (its scheduler priority, its stream
// receive window, protocol overrides), given by the service registry for server channels and by
// stubs for client channels.
// Threads: a plain copyable value; any thread.
#pragma once

#include <cstdint>

#include "ostrim/kova/rpc.pb.h"
#include "rpc/channel_priority.h"

namespace kova {
namespace rpc {

struct RpcChannelOptions {
  struct FlowControl {
    uint64_t max_rx_window = 0;  // stream receive window in bytes; 0 keeps stream flow control off
    bool operator==(const FlowControl& other) const { return max_rx_window == other.max_rx_window; }
  };
  struct Internal {
    bool has_rpc_version = false;  // rpc_version is set
    ostrim::kova::rpc::RpcVersion rpc_version = ostrim::kova::rpc::RPC_VERSION_NONE;
  };

  RpcChannelPriority priority = RPC_CHANNEL_PRIORITY_NORMAL;
  FlowControl flow_control;
  const Internal* internal = nullptr;  // not owned; copied by pointer

  // The internal record is not compared.
  bool operator==(const RpcChannelOptions& other) const {
    return priority == other.priority && flow_control == other.flow_control;
  }
};

}  // namespace rpc
}  // namespace kova
