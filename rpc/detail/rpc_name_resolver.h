// The shared body of the RPC transport's two name resolvers (endpoint ids and service names):
// one kova::Resolver instance that keeps every mapping added for a key (STORE_ALL), delivers
// every answer by posting it to a dispatcher, and answers requests made after or waiting at a
// shutdown with "kova.rpc" 3. RpcEndpointResolver and RpcServiceResolver differ only in Shutdown.
// Threads: any thread; callbacks run on the dispatcher, never inside the call that produced them.
#pragma once

#include <functional>
#include <string>

#include <boost/bind/bind.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "common/dispatcher.h"
#include "common/policy.h"
#include "net/endpoint.h"
#include "net/resolver.h"
#include "rpc/error.h"
#include "rpc/log.h"

namespace kova {
namespace rpc {
namespace detail {

typedef kova::Resolver<std::string, net::Endpoint, std::equal_to<std::string>,
                       kova::policy::ResolverPolicy<kova::policy::threading::Locked, kova::policy::caching::STORE_ALL>>
    EndpointTable;

// `Interface` is EndpointResolver or ServiceResolver (same operations).
template <typename Interface>
class RpcNameResolver : public Interface, private EndpointTable {
 public:
  typedef typename Interface::ResolveCallback ResolveCallback;

  RpcNameResolver(const std::string& name, kova::Dispatcher& dispatcher)
      : EndpointTable(name, ResolverLogTarget{"kova-rpc", &kova::rpc::library_log_level}), dispatcher_(dispatcher) {
    shutdown_error_ = error::make_error_code(error::ShutDown);
  }

  void SetDefault(const boost::optional<net::Endpoint>& endpoint) override {
    if (endpoint) {
      AddDefault(*endpoint);
    } else {
      RemoveDefault();
    }
  }
  boost::optional<net::Endpoint> TryGet(const std::string& key) override { return EndpointTable::TryGet(key); }
  void Resolve(const std::string& key, const ResolveCallback& callback) override {
    // Held by a shared pointer, the wrapper fits std::function's own storage: the copies the
    // template makes on the way to the dispatcher allocate nothing.
    boost::shared_ptr<const ResolveCallback> held = boost::make_shared<const ResolveCallback>(callback);
    EndpointTable::Resolve(key, [held](const std::string& k, const boost::optional<net::Endpoint>& endpoint,
                                       const boost::system::error_code& error) { (*held)(k, endpoint, error); });
  }
  void Add(const std::string& key, const net::Endpoint& endpoint) override { EndpointTable::Add(key, endpoint); }
  void Remove(const std::string& key, const net::Endpoint& endpoint) override { RemoveMapping(key, endpoint); }

  const std::string& Name() const { return EndpointTable::name(); }

 protected:
  void ShutdownTable() { EndpointTable::Shutdown(); }
  void RemoveAllEntries() { EndpointTable::RemoveAll(); }

 private:
  void NotifyImpl(const Callback& callback, const std::string& key, const boost::optional<net::Endpoint>& value,
                  const boost::system::error_code& error) override {
    dispatcher_.Post(boost::bind(&RpcNameResolver::Deliver, callback, key, value, error));
  }
  static void Deliver(const Callback& callback, const std::string& key, const boost::optional<net::Endpoint>& value,
                      const boost::system::error_code& error) {
    callback(key, value, error);
  }

  kova::Dispatcher& dispatcher_;
};

}  // namespace detail
}  // namespace rpc
}  // namespace kova
