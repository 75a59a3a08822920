// ServerBuilder: what a process offers over RPC, collected before serving. It records the
// services with their options and the endpoints to listen on; BuildStarted enters the
// services into the service registry and returns a started KovaRpcServer. The RPC provider
// hands builders out.
// Failures: none reported; a service whose name is already registered is refused by the
// registry with its own line, and the build goes on.
// Threads: one thread at a time per builder. The transport and the registry must outlive the
// builder and every server it builds; services stay registered after the builder goes.
#pragma once

#include <string>
#include <vector>

#include <boost/unordered_map.hpp>

#include "net/connection_options.h"
#include "net/endpoint.h"
#include "rpc/connection_options.h"
#include "rpc/rpc_service_registry.h"
#include "rpc/server.h"
#include "rpc/service.h"
#include "rpc/transport.h"

namespace kova {
namespace rpc {

class ServerBuilder {
 public:
  ServerBuilder(Transport& transport, RpcServiceRegistry& registry);

  // Appends an endpoint to listen on (a duplicate like any other).
  ServerBuilder& AddListeningEndpoint(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                                      const RpcConnectionOptions& rpc_options);
  // The same with default network and RPC connection options.
  ServerBuilder& AddListeningEndpoint(const std::string& uri);
  // An endpoint id (the text after "kova://") this server answers to.
  ServerBuilder& AddLocalEndpointId(const std::string& id);
  // Records the service (not owned); the same object again replaces its options. Nothing
  // reaches the registry before BuildStarted.
  ServerBuilder& RegisterService(ServiceBase* service, const RpcServiceOptions& options);

  // Registers every recorded service, then creates and starts the server, which the caller
  // owns and deletes. The builder's lists stay.
  Server* BuildStarted();

 private:
  Transport& transport_;
  boost::unordered_map<ServiceBase*, RpcServiceOptions> services_;
  RpcServiceRegistry& registry_;
  std::vector<ListeningEndpoint> endpoints_;
  std::vector<std::string> local_endpoint_ids_;
};

}  // namespace rpc
}  // namespace kova
