// kova::rpc::ConnectionManager: several kept RPC connections and listening endpoints for a
// process that does not want to handle keepers itself. One ConnectionKeeper per requested
// endpoint (reconnecting by default, unlike a bare keeper), its callbacks relayed to the
// user's with a log line each (and dropped once the manager is gone), the set of endpoints it
// listens on through the transport, closes by connection id, and default parameters.
// Failures: refusals are the boolean results (with a log line); connection failures reach the
// user only through failure_cb, closes through close_cb.
// Threads: any thread. One mutex guards the tables and the defaults (taken before a keeper's);
// the connect, close and failure relays run on the user dispatcher, the accept relay on the
// internal dispatcher. The provider must outlive the manager.
#pragma once

#include <cstdint>

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/retry_policy.h"
#include "net/connection_options.h"
#include "net/endpoint.h"
#include "rpc/connection.h"
#include "rpc/connection_info.h"
#include "rpc/connection_keeper.h"
#include "rpc/connection_options.h"
#include "rpc/reconnect_policy.h"

namespace kova {
namespace rpc {

class AsioKovaRpcProvider;

struct ConnectionParams {
  kova::RetryPolicy retry_policy;  // the keeper's connect back-off
  ReconnectPolicy reconnect_policy{ReconnectPolicy::RECONNECT, kova::RetryPolicy()};
  kova::net::ConnectionOptions net_options;
  RpcConnectionOptions rpc_options;
  ConnectionKeeper::ConnectCallback connect_cb;  // each established connection
  ConnectionKeeper::CloseCallback close_cb;      // each close of a kept connection
  ConnectionKeeper::FailureCallback failure_cb;  // the keeper gave up
};

struct ConnectionAcceptParams {
  // Carried for callers that set them; the manager reads neither.
  bool enabled = true;
  boost::optional<kova::net::ConnectionOptions> options;
  // Each accept result, on the internal dispatcher; must not block.
  boost::function<void(const boost::system::error_code&, const boost::shared_ptr<Connection>&)> accept_cb;
};

class ConnectionManager {
 public:
  class impl;

  explicit ConnectionManager(AsioKovaRpcProvider& provider);
  // Releases the keepers (each closes its connection with "closed by user"); listeners stay.
  virtual ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Starts a keeper for the endpoint; false (and nothing changes) when one exists already,
  // whatever its state.
  virtual bool RequestConnection(const kova::net::Endpoint& endpoint);
  virtual bool RequestConnection(const kova::net::Endpoint& endpoint, const ConnectionParams& params);
  // The default parameters with this connect callback.
  virtual bool RequestConnection(const kova::net::Endpoint& endpoint,
                                 const boost::function<void(const ConnectionInfo&)>& connect_cb);
  // Removes and releases the endpoint's keeper; false when there is none.
  virtual bool TeardownConnection(const kova::net::Endpoint& endpoint);

  // Listens through the transport (default RPC options); false when already listening there.
  bool AddListeningEndpoint(const kova::net::Endpoint& endpoint);
  bool AddListeningEndpoint(const kova::net::Endpoint& endpoint, const ConnectionAcceptParams& accept_params);
  bool AddListeningEndpoint(const kova::net::Endpoint& endpoint, const kova::net::ConnectionOptions& net_options);
  bool AddListeningEndpoint(const kova::net::Endpoint& endpoint, const ConnectionAcceptParams& accept_params,
                            const kova::net::ConnectionOptions& net_options);
  // Stops listening there; false when not listening there.
  bool DeleteListeningEndpoint(const kova::net::Endpoint& endpoint);

  // Closes the RPC connection with that id through the transport (a keeper holding it sees an
  // ordinary close).
  void Close(uint32_t id);
  unsigned GetNumConnections() const;
  unsigned GetNumListeningEndpoints() const;
  // For later requests; started keepers keep their own copies.
  void SetDefaultConnectionParams(const ConnectionParams& params);

 private:
  boost::shared_ptr<impl> impl_;
};

}  // namespace rpc
}  // namespace kova
