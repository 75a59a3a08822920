/*
 * Binds the generic name resolver to network endpoints, adding only a log name built from the id
 * and a Shutdown that calls ShutdownTable.
 */
#include "rpc/rpc_endpoint_resolver.h"

#include "common/string_format.h"

namespace kova {
namespace rpc {

RpcEndpointResolver::RpcEndpointResolver(unsigned id, kova::Dispatcher& dispatcher)
    : detail::RpcNameResolver<EndpointResolver>(kova::string_format("RpcEndpointResolver[%u]", id), dispatcher) {}

RpcEndpointResolver::~RpcEndpointResolver() = default;

void RpcEndpointResolver::Shutdown() { ShutdownTable(); }

}  // namespace rpc
}  // namespace kova
