// kova::rpc::RemoteServiceManager: the gateway transport's table of remote services, which sets
// up a forwarder for a stream the process does not serve and takes it back when a leg ends.
// Threads: any thread; the implementation takes its own lock and never calls a connection under it.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/uuid/uuid.hpp>

#include "net/endpoint.h"
#include "rpc/rpc_stream_forwarder.h"
#include "rpc/stream_info.h"

namespace kova {
namespace rpc {

class RpcConnection;

class RemoteServiceManager {
 public:
  virtual ~RemoteServiceManager() = default;
  // A forwarder bound on its source side to `source`, or null when the remote service refused
  // it; `on_failure` runs (now or later) when the destination cannot be reached.
  virtual boost::shared_ptr<RpcStreamForwarder> RequestForwarding(const net::Endpoint& destination,
                                                                  const boost::uuids::uuid& stream_id,
                                                                  RpcStreamPriority priority,
                                                                  const boost::shared_ptr<RpcConnection>& source,
                                                                  const boost::function<void()>& on_failure) = 0;
  // Removes the forwarder from its remote service, then calls its Release(connection).
  virtual void ReleaseStreamForwarder(const boost::shared_ptr<RpcStreamForwarder>& forwarder,
                                      const boost::shared_ptr<RpcConnection>& connection) = 0;
};

}  // namespace rpc
}  // namespace kova
