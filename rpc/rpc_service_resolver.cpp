/*
 * Names the resolver after its id, leaves resolving to the shared base template, and shuts down by
 * having that base remove its entries.
 */
#include "rpc/rpc_service_resolver.h"

#include "common/string_format.h"

namespace kova {
namespace rpc {

RpcServiceResolver::RpcServiceResolver(unsigned id, kova::Dispatcher& dispatcher)
    : detail::RpcNameResolver<ServiceResolver>(kova::string_format("RpcServiceResolver[%u]", id), dispatcher) {}

RpcServiceResolver::~RpcServiceResolver() = default;

void RpcServiceResolver::Shutdown() { RemoveAllEntries(); }

}  // namespace rpc
}  // namespace kova
