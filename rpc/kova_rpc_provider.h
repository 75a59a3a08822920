// kova::rpc::KovaRpcProvider: the RPC stack of one process as the rest of the system sees it
// (server builders, the service registry, the channel factory, the stub factory, the
// transport, connection-keeper builders, the RPC metrics). AsioKovaRpcProvider implements it.
// Threads: accessors from any thread; what they return carries its own locking and lives as
// long as the provider.
#pragma once

#include "net/endpoint.h"
#include "rpc/channel_factory.h"
#include "rpc/connection_keeper_builder.h"
#include "rpc/rpc_metrics.h"
#include "rpc/rpc_service_registry.h"
#include "rpc/server_builder.h"
#include "rpc/stub_factory.h"
#include "rpc/transport.h"

namespace kova {
namespace rpc {

class KovaRpcProvider {
 public:
  virtual ~KovaRpcProvider() = default;
  // A builder over the provider's transport and registry.
  virtual ServerBuilder NewServerBuilder() = 0;
  virtual RpcServiceRegistry& registry() = 0;
  virtual ChannelFactory& channel_factory() = 0;
  virtual StubFactory& stub_factory() = 0;
  virtual Transport& transport() = 0;
  // A builder for `endpoint` filled with the provider's dispatchers, timers and transport.
  virtual ConnectionKeeperBuilder NewConnectionKeeperBuilder(const kova::net::Endpoint& endpoint) = 0;
  virtual RpcMetrics& rpc_metrics() = 0;
};

}  // namespace rpc
}  // namespace kova
