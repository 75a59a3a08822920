// kova::rpc::ConnectionKeeperBuilder: fills in a ConnectionKeeper's settings (the RPC
// provider's NewConnectionKeeperBuilder hands one out with its internals). Defaults: the
// runtime's RetryPolicy() for the connect back-off, NO_RECONNECT, default net and RPC options,
// no callbacks. Setters copy and chain; build() makes an independent idle keeper each time.
// Threads: a plain value; one thread at a time.
#pragma once

#include "common/retry_policy.h"
#include "net/connection_options.h"
#include "net/endpoint.h"
#include "rpc/connection_keeper.h"
#include "rpc/connection_options.h"
#include "rpc/reconnect_policy.h"

namespace kova {
namespace rpc {

class ConnectionKeeperBuilder {
 public:
  ConnectionKeeperBuilder(const ConnectionKeeper::RpcInternals& internals, const kova::net::Endpoint& endpoint);

  ConnectionKeeperBuilder& setRetryPolicy(const kova::RetryPolicy& retry_policy);
  ConnectionKeeperBuilder& setReconnectPolicy(const ReconnectPolicy& reconnect_policy);
  ConnectionKeeperBuilder& setNetConnectionOptions(const kova::net::ConnectionOptions& options);
  ConnectionKeeperBuilder& setRpcConnectionOptions(const RpcConnectionOptions& options);
  ConnectionKeeperBuilder& setConnectCallback(const ConnectionKeeper::ConnectCallback& callback);
  ConnectionKeeperBuilder& setFailureCallback(const ConnectionKeeper::FailureCallback& callback);
  ConnectionKeeperBuilder& setCloseCallback(const ConnectionKeeper::CloseCallback& callback);

  ConnectionKeeper build() const;

 private:
  ConnectionKeeper::RpcInternals internals_;
  kova::net::Endpoint endpoint_;
  kova::RetryPolicy retry_policy_;
  ReconnectPolicy reconnect_policy_;
  kova::net::ConnectionOptions net_options_;
  RpcConnectionOptions rpc_options_;
  ConnectionKeeper::ConnectCallback connect_callback_;
  ConnectionKeeper::CloseCallback close_callback_;
  ConnectionKeeper::FailureCallback failure_callback_;
};

}  // namespace rpc
}  // namespace kova
