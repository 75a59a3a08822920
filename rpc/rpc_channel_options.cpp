/*
 * Builds one-line text for a channel's options, the outer to_string nesting the flow control and
 * internal texts inside its own braces.
 */
#include "rpc/rpc_channel_options.h"

namespace kova {
namespace rpc {

std::string RpcChannelOptions::FlowControl::to_string() const {
  return "{max rx window:" + std::to_string(static_cast<unsigned long>(max_rx_window)) + "}";
}

std::string RpcChannelOptions::Internal::to_string() const {
  std::string text = "{";
  // Tests presence, not value: a version that is set with number 0 still prints.
  if (rpc_version) text += "rpc_version:" + std::to_string(static_cast<int>(*rpc_version));
  return text + "}";
}

std::string RpcChannelOptions::to_string() const {
  std::string text = "{priority:";
  text += RpcChannelPriorityToCStr(priority);
  text += " flow control:" + flow_control.to_string();
  if (internal) text += " internal:" + internal->to_string();
  return text + "}";
}

}  // namespace rpc
}  // namespace kova
