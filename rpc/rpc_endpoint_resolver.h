// kova::rpc::EndpointResolver and RpcEndpointResolver: the name service that turns endpoint ids (the text after "kova://")
// into network endpoints for the RPC transport. The transport's remote-service manager adds and
// removes the mappings peers announce; gateway connections set the default answer.
// Failures reach the callback as an error code with no endpoint.
// Threads: any thread; every answer is posted to the dispatcher given at construction (which must
// outlive the resolver), never run inside the call that produced it.
#pragma once

#include <string>

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "common/dispatcher.h"
#include "net/endpoint.h"
#include "rpc/detail/rpc_name_resolver.h"

namespace kova {
namespace rpc {

class EndpointResolver {
 public:
  typedef boost::function<void(const std::string& key, const boost::optional<net::Endpoint>& endpoint,
                               const boost::system::error_code& error)>
      ResolveCallback;

  // With a value: the answer for every key without a mapping (and for requests waiting now);
  // without one: no default any more.
  virtual void SetDefault(const boost::optional<net::Endpoint>& endpoint) = 0;
  // The current mapping, or the default for an unknown key; never waits.
  virtual boost::optional<net::Endpoint> TryGet(const std::string& key) = 0;
  // Answers at most once, on the dispatcher; waits until a mapping or a default arrives.
  virtual void Resolve(const std::string& key, const ResolveCallback& callback) = 0;
  // Adds a mapping; the latest added is the current one.
  virtual void Add(const std::string& key, const net::Endpoint& endpoint) = 0;
  // Removes one mapping (not the whole key); the previous one becomes current again.
  virtual void Remove(const std::string& key, const net::Endpoint& endpoint) = 0;
  virtual void Shutdown() = 0;
  virtual ~EndpointResolver() = default;
};

class RpcEndpointResolver : public detail::RpcNameResolver<EndpointResolver> {
 public:
  // Named "RpcEndpointResolver[<id>]" in its log lines.
  RpcEndpointResolver(unsigned id, kova::Dispatcher& dispatcher);
  ~RpcEndpointResolver() override;

  // turns the resolver inactive for good: waiting and later requests get "kova.rpc" 3, Add and SetDefault are ignored.
  void Shutdown() override;
};

}  // namespace rpc
}  // namespace kova
