// Provisional: the channel interface as the RPC connection uses it, in its slot order; replaced
// unchanged by the channel library's own declaration when that lands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>

#include "ostrim/kova/rpc.pb.h"
#include "rpc/channel_priority.h"
#include "rpc/close_reason.h"
#include "rpc/kova_rpc_message.h"
#include "rpc/status.h"
#include "rpc/stream_info.h"

namespace kova {
namespace rpc {

class Connection;
class RpcCall;
class RpcMethod;

enum RpcChannelSide : int32_t {
  RPC_CHANNEL_SIDE_CLIENT = 0,
  RPC_CHANNEL_SIDE_SERVER = 1,
};

struct RpcChannelOptions {
  struct FlowControl {
    uint64_t max_rx_window = 0;
    bool operator==(const FlowControl& other) const { return max_rx_window == other.max_rx_window; }
  };
  struct Internal {
    bool has_rpc_version = false;
    ostrim::kova::rpc::RpcVersion rpc_version = ostrim::kova::rpc::RPC_VERSION_NONE;
  };

  RpcChannelPriority priority = RPC_CHANNEL_PRIORITY_NORMAL;
  FlowControl flow_control;
  const Internal* internal = nullptr;

  bool operator==(const RpcChannelOptions& other) const {
    return priority == other.priority && flow_control == other.flow_control;
  }
};

class RpcChannel {
 public:
  virtual ~RpcChannel() = default;
  virtual void Open() = 0;
  virtual void Open(const boost::function<void(const boost::system::error_code&, const boost::shared_ptr<RpcChannel>&)>&
                        callback) = 0;
  virtual Status Send(KovaRpcMessage& message) = 0;
  virtual void Receive(const KovaRpcMessage& message) = 0;
  virtual void Close(CloseReason reason) = 0;
  virtual void SetOnClose(const boost::function<void(const RpcStreamInfo&, CloseReason)>& callback) = 0;
  virtual boost::intrusive_ptr<RpcCall> NewCall(const RpcMethod& method) = 0;
  virtual bool Process(std::size_t budget) = 0;
  virtual RpcStreamInfo GetInfo() const = 0;
  virtual RpcChannelPriority Priority() const = 0;
  virtual const boost::uuids::uuid& stream_id() const = 0;
  virtual boost::shared_ptr<Connection> connection() const = 0;
  virtual const std::string& Name() const = 0;
  virtual std::string ToString() const = 0;
  virtual void SetRpcVersion(ostrim::kova::rpc::RpcVersion version) = 0;
  virtual void SetShortMethodNamesEnabled(bool enabled) = 0;
  virtual void SetFlowControlEnabled(bool enabled) = 0;
  virtual void SetTraceEnabled(bool enabled) = 0;
  virtual bool ShortMethodNamesEnabled() const = 0;
  virtual bool FlowControlEnabled() const = 0;
  virtual bool TraceEnabled() const = 0;
};

}  // namespace rpc
}  // namespace kova
