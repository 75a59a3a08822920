// kova::rpc::ChannelFactory: makes the channels of RPC connections: client channels for stubs,
// server channels for streams a peer opens. Held by each RPC connection by boost::shared_ptr.
// Threads: any thread; the implementation says how it locks.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/uuid/uuid.hpp>

#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_options.h"

namespace kova {
namespace rpc {

class Connection;

class ChannelFactory {
 public:
  virtual boost::shared_ptr<RpcChannel> NewClientChannel(const std::string& endpoint, const std::string& service,
                                                         const boost::shared_ptr<Connection>& connection,
                                                         const RpcChannelOptions& options) = 0;
  virtual boost::shared_ptr<RpcChannel> NewServerChannel(const std::string& endpoint, const std::string& service,
                                                         const boost::uuids::uuid& stream_id,
                                                         const boost::shared_ptr<Connection>& connection,
                                                         const RpcChannelOptions& options) = 0;
  virtual ~ChannelFactory() = default;
};

}  // namespace rpc
}  // namespace kova
