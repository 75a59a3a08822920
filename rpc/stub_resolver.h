// kova::rpc::StubResolver<Stub>: hands out one shared, ready typed stub per network endpoint,
// creating it on the first request; implemented by RpcStubResolver (rpc_stub_resolver.h).
// Failures: through the callback (no stub and an error code).
// Threads: any thread; callbacks are posted to the implementation's dispatcher.
#pragma once

#include <functional>

#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "net/endpoint.h"

namespace kova {
namespace rpc {

template <class Stub>
class StubResolver {
 public:
  typedef std::function<void(const net::Endpoint&, const boost::optional<Stub>&, const boost::system::error_code&)>
      Callback;

  // The callback runs at most once, posted: the stub and success, or no stub and an error.
  virtual void Resolve(const net::Endpoint& endpoint, const Callback& callback) = 0;
  // Installs a ready stub for the endpoint (the newest is current), answering waiting requests.
  virtual void Add(const net::Endpoint& endpoint, const Stub& stub) = 0;
  // Forgets the endpoint; waiting requests get ECANCELED.
  virtual void Remove(const net::Endpoint& endpoint) = 0;
  // Inactive for good: waiting and later requests get "kova.rpc" 3.
  virtual void Shutdown() = 0;
  virtual ~StubResolver() = default;
};

}  // namespace rpc
}  // namespace kova
