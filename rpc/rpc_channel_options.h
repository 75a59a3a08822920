// kova::rpc::RpcChannelOptions: the options of one channel (its scheduler priority, its stream
// receive window, protocol overrides), given by the service registry for server channels and by
// stubs for client channels.
// Threads: a plain copyable value; any thread.
#pragma once

#include <cstdint>
#include <string>

#include <boost/optional.hpp>

#include "ostrim/kova/rpc.pb.h"
#include "rpc/channel_priority.h"

namespace kova {
namespace rpc {

struct RpcChannelOptions {
  struct FlowControl {
    uint64_t max_rx_window = 0;  // stream receive window in bytes; 0 keeps stream flow control off
    bool operator==(const FlowControl& other) const { return max_rx_window == other.max_rx_window; }
    bool operator!=(const FlowControl& other) const { return !(*this == other); }
    // "{max rx window:N}"
    std::string to_string() const;
  };
  struct Internal {
    boost::optional<ostrim::kova::rpc::RpcVersion> rpc_version;  // absent: the channel's default
    // "{rpc_version:N}", or "{}" without a version
    std::string to_string() const;
  };

  RpcChannelPriority priority = RPC_CHANNEL_PRIORITY_NORMAL;
  FlowControl flow_control;
  // Held by value, so a copy never refers to the record of a destroyed one. Absent by default.
  boost::optional<Internal> internal;

  // The internal record is not compared.
  bool operator==(const RpcChannelOptions& other) const {
    return priority == other.priority && flow_control == other.flow_control;
  }
  bool operator!=(const RpcChannelOptions& other) const { return !(*this == other); }
  // "{priority:P flow control:{max rx window:N}}", with " internal:{...}" before the closing
  // brace when the internal record is present.
  std::string to_string() const;
};

}  // namespace rpc
}  // namespace kova
