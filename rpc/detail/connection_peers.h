// What the RPC connection asks of the concrete classes above it, beyond their public interfaces:
// the channel implementation's close, window and ack operations, the RPC transport's settings
// notice, local endpoint ids, forwarding switch, remote services and service registry. The
// concrete channel, transport and registry implement these; tests implement them with fakes.
// Threads: as the implementing class says; the connection never calls them under its lock
// except where its own documentation says so.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "rpc/close_reason.h"
#include "rpc/remote_service_manager.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_options.h"
#include "rpc/stream_info.h"

namespace kova {
namespace rpc {

class RpcConnection;

namespace detail {

// The operations of RpcChannelImpl that the connection calls; every channel implements it.
class ChannelControl {
 public:
  // Queues the channel's close; a second close only logs.
  virtual void Close(bool notify, CloseReason reason) = 0;
  // Records the stream byte offset announced by the peer.
  virtual void SetRemoteByteOffset(uint64_t offset) = 0;
  // Queues the handling of the peer's acknowledgement of an opened stream.
  virtual void ReceiveAckStream() = 0;
  // Whether the peer's open-stream or ack-stream settings asked for stream flow control; set
  // with the negotiated switches, before Open() or ReceiveAckStream().
  virtual void SetPeerFlowControlRequested(bool requested) { (void)requested; }
  // The channel scheduler's dispatcher will never run again (its owner is being torn down):
  // release the queued work without running it.
  virtual void DropQueuedWork() {}
  // RpcChannel::Receive for a message the connection no longer needs: the channel may take its
  // contents instead of copying them. False when it did not, and the message is untouched.
  virtual bool TakeReceived(KovaRpcMessage& message) {
    (void)message;
    return false;
  }

 protected:
  ~ChannelControl() = default;
};

// One registry entry as the connection reads it.
struct ServiceInfo {
  bool registered = false;  // false: no service of that name
  RpcChannelOptions options;
  uint64_t stream_receive_window = 0;
};

// The service registry of the transport.
class ServiceRegistryControl {
 public:
  // The registered service of that name, as an opening stream needs it.
  virtual ServiceInfo GetStreamServiceInfo(const std::string& service) const = 0;
  virtual std::vector<std::string> GetServiceNames() const = 0;
  // Logs "Services registered: %s" at level 4.
  virtual void LogServices() const = 0;
  virtual boost::function<void(const RpcStreamInfo&)> GetOnStreamOpen() const = 0;
  virtual boost::function<void(const RpcStreamInfo&, CloseReason)> GetOnStreamClose() const = 0;

 protected:
  ~ServiceRegistryControl() = default;
};

// The RPC transport's operations for its connections. The connection reaches it by a dynamic
// cast of the Transport it holds; a transport that is not one counts as gone.
class RpcTransportControl {
 public:
  // Posts the registration of the peer's services and endpoint ids; returns at once.
  virtual void OnConnectionSettings(const boost::shared_ptr<RpcConnection>& connection) = 0;
  virtual bool HasLocalEndpoint(const std::string& endpoint_id) const = 0;
  virtual RemoteServiceManager& RemoteServices() = 0;
  virtual bool IsForwardingEnabled() const = 0;
  virtual ServiceRegistryControl& ServiceRegistry() = 0;

 protected:
  ~RpcTransportControl() = default;
};

}  // namespace detail
}  // namespace rpc
}  // namespace kova
