/*
 * Collects services, endpoints and endpoint ids, then turns them into a running server in one
 * call. Services enter the registry before the server starts listening, so a call arriving on a
 * new listener can find its method.
 */
#include "rpc/server_builder.h"

namespace kova {
namespace rpc {

ServerBuilder::ServerBuilder(Transport& transport, RpcServiceRegistry& registry)
    : transport_(transport), registry_(registry) {}

ServerBuilder& ServerBuilder::AddListeningEndpoint(const net::Endpoint& endpoint,
                                                   const net::ConnectionOptions& net_options,
                                                   const RpcConnectionOptions& rpc_options) {
  endpoints_.emplace_back(endpoint, net_options, rpc_options);
  return *this;
}

ServerBuilder& ServerBuilder::AddListeningEndpoint(const std::string& uri) {
  return AddListeningEndpoint(net::Endpoint(uri), net::ConnectionOptions(), RpcConnectionOptions());
}

ServerBuilder& ServerBuilder::AddLocalEndpointId(const std::string& id) {
  local_endpoint_ids_.push_back(id);
  return *this;
}

ServerBuilder& ServerBuilder::RegisterService(ServiceBase* service, const RpcServiceOptions& options) {
  services_[service] = options;
  return *this;
}

Server* ServerBuilder::BuildStarted() {
  // The map is keyed by object and unordered: two objects with the same service name are both
  // offered, in no fixed order.
  for (const auto& entry : services_) registry_.RegisterService(entry.first, entry.second);
  // The server copies both lists, so later additions to the builder reach only servers built
  // afterwards.
  Server* server = new KovaRpcServer(transport_, endpoints_, local_endpoint_ids_);
  server->StartImpl();
  return server;
}

}  // namespace rpc
}  // namespace kova
