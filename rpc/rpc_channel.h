// The abstract channel: one logical stream of an RPC connection as calls, stubs, the service
// registry and the connection see it. RpcChannelImpl implements it.
// Threads: see the implementation; channels are held by boost::shared_ptr.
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
#include "rpc/status.h"
#include "rpc/stream_info.h"

namespace kova {
namespace rpc {

class Connection;
class KovaRpcMessage;
class RpcCall;
class RpcMethod;

// Which end made the channel.
enum RpcChannelSide : uint32_t {
  RPC_CHANNEL_SIDE_CLIENT = 0,  // created locally to open a stream
  RPC_CHANNEL_SIDE_SERVER = 1,  // the peer opened the stream
};

class RpcChannel {
 public:
  using OpenCallback = boost::function<void(const boost::system::error_code&, const boost::shared_ptr<RpcChannel>&)>;
  using CloseCallback = boost::function<void(const RpcStreamInfo&, CloseReason)>;

  virtual ~RpcChannel() = default;

  virtual void Open() = 0;
  virtual void Open(const OpenCallback& callback) = 0;
  virtual Status Send(KovaRpcMessage& message) = 0;
  virtual void Receive(const KovaRpcMessage& message) = 0;
  virtual void Close(CloseReason reason) = 0;
  virtual void SetOnClose(const CloseCallback& callback) = 0;
  virtual boost::intrusive_ptr<RpcCall> NewCall(const RpcMethod& method) = 0;
  virtual bool Process(std::size_t max) = 0;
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
