/*
 * Gathers a keeper's settings one setter at a time and passes them all to the ConnectionKeeper
 * constructor in one go. Each setter overwrites its own member and returns the same builder, so
 * the order of calls does not matter and the last value given for a setting counts. No value is
 * checked here.
 */
#include "rpc/connection_keeper_builder.h"

namespace kova {
namespace rpc {

// Copying internals copies references, not the dispatchers, timers and transport behind them. It
// also leaves a builder copyable but not assignable.
ConnectionKeeperBuilder::ConnectionKeeperBuilder(const ConnectionKeeper::RpcInternals& internals,
                                                 const kova::net::Endpoint& endpoint)
    : internals_(internals),
      endpoint_(endpoint),
      reconnect_policy_(ReconnectPolicy::NO_RECONNECT, kova::RetryPolicy()) {}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setRetryPolicy(const kova::RetryPolicy& retry_policy) {
  retry_policy_ = retry_policy;
  return *this;
}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setReconnectPolicy(const ReconnectPolicy& reconnect_policy) {
  reconnect_policy_ = reconnect_policy;
  return *this;
}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setNetConnectionOptions(const kova::net::ConnectionOptions& options) {
  net_options_ = options;
  return *this;
}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setRpcConnectionOptions(const RpcConnectionOptions& options) {
  rpc_options_ = options;
  return *this;
}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setConnectCallback(const ConnectionKeeper::ConnectCallback& callback) {
  connect_callback_ = callback;
  return *this;
}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setFailureCallback(const ConnectionKeeper::FailureCallback& callback) {
  failure_callback_ = callback;
  return *this;
}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setCloseCallback(const ConnectionKeeper::CloseCallback& callback) {
  close_callback_ = callback;
  return *this;
}

// Being const, this leaves the settings in place, so one builder can be adjusted and used again.
ConnectionKeeper ConnectionKeeperBuilder::build() const {
  return ConnectionKeeper(endpoint_, retry_policy_, reconnect_policy_, net_options_, rpc_options_, connect_callback_,
                          close_callback_, failure_callback_, internals_);
}

}  // namespace rpc
}  // namespace kova
