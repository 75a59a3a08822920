// kova::rpc::RpcStubResolver<Stub>: the StubResolver over kova::Resolver (keeping every answer)
// and the stub factory. The first Resolve of an endpoint starts one stub creation (one attempt,
// no time-out); every Resolve meanwhile waits for it; the stub is kept and handed out until its
// stream goes down, after which the next Resolve creates a new one. A failed creation answers
// every waiting caller with "kova.rpc" 1 and leaves nothing behind.
//   auto resolver = boost::make_shared<RpcStubResolver<NetProxy::Stub>>(0, stub_factory, dispatcher);
//   resolver->Resolve(endpoint, [](const net::Endpoint&, const boost::optional<NetProxy::Stub>& stub,
//                                  const boost::system::error_code& error) { ... });
// Logs with "kova-prx" and kova::proxy::library_log_level (the stub creator keeps "kova-rpc").
// Threads: any thread; answers are posted to the dispatcher, never run inside a call or under
// the resolver's lock. Lock order: the resolver's mutex before a stub creator's. Must be owned
// by a boost::shared_ptr; the stub factory and the dispatcher must outlive it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <type_traits>

#include <boost/bind/bind.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/weak_ptr.hpp>

#include "common/dispatcher.h"
#include "common/policy.h"
#include "common/retry_policy.h"
#include "common/string_format.h"
#include "net/endpoint.h"
#include "net/resolver.h"
#include "rpc/close_reason.h"
#include "rpc/context.h"
#include "rpc/error.h"
#include "rpc/proxy_log.h"
#include "rpc/rpc_channel_options.h"
#include "rpc/stub_base.h"
#include "rpc/stub_factory.h"
#include "rpc/stub_resolver.h"

namespace kova {
namespace rpc {

// How the resolver template prints a stub: the generated stub's to_string.
template <class Stub, typename = typename std::enable_if<std::is_base_of<StubBase, Stub>::value>::type>
std::string value_to_string(const Stub& stub) {
  return to_string(stub);
}

template <class Stub>
class RpcStubResolver
    : public StubResolver<Stub>,
      private kova::Resolver<net::Endpoint, Stub, std::equal_to<net::Endpoint>,
                             kova::policy::ResolverPolicy<kova::policy::threading::Locked,
                                                          kova::policy::caching::STORE_ALL>>,
      public boost::enable_shared_from_this<RpcStubResolver<Stub>> {
  typedef kova::Resolver<net::Endpoint, Stub, std::equal_to<net::Endpoint>,
                         kova::policy::ResolverPolicy<kova::policy::threading::Locked, kova::policy::caching::STORE_ALL>>
      Table;

 public:
  typedef typename StubResolver<Stub>::Callback Callback;

  // Named "RpcStubResolver[<id>]", also the client name of its stubs.
  RpcStubResolver(int id, StubFactory& stub_factory, kova::Dispatcher& dispatcher)
      : Table(kova::string_format("RpcStubResolver[%u]", static_cast<unsigned>(id)),
              ResolverLogTarget{"kova-prx", &kova::proxy::library_log_level}),
        stub_factory_(stub_factory),
        dispatcher_(dispatcher) {
    this->shutdown_error_ = error::make_error_code(error::ShutDown);
  }

  void Resolve(const net::Endpoint& endpoint, const Callback& callback) override { Table::Resolve(endpoint, callback); }
  void Add(const net::Endpoint& endpoint, const Stub& stub) override { Table::Add(endpoint, stub); }
  void Remove(const net::Endpoint& endpoint) override { Table::Remove(endpoint); }
  void Shutdown() override { Table::Shutdown(); }

  const std::string& Name() const { return Table::name(); }

  static void ResolveHandler_(const boost::weak_ptr<RpcStubResolver>& weak, const std::string& name,
                              const net::Endpoint& endpoint, const boost::optional<Stub>& stub,
                              StubCreationStatus status) {
    boost::shared_ptr<RpcStubResolver> self = weak.lock();
    if (!self) {
      KOVA_PRX_LOG(kova::log_level::kDebug)
          .put("%s Ignoring resolve handler for '%s' - already destroyed", name.c_str(), endpoint.uri.c_str());
      return;
    }
    self->ResolveHandler(endpoint, stub, status);
  }

  static void StubFailureHandler_(const boost::weak_ptr<RpcStubResolver>& weak, const std::string& name,
                                  const net::Endpoint& endpoint, const boost::uuids::uuid& stream_id,
                                  CloseReason reason) {
    (void)reason;  // whatever the reason, the stub is forgotten
    boost::shared_ptr<RpcStubResolver> self = weak.lock();
    if (!self) {
      KOVA_PRX_LOG(kova::log_level::kDebug)
          .put("%s Ignoring stub failure handler for '%s' - already destroyed", name.c_str(), endpoint.uri.c_str());
      return;
    }
    self->StubFailed(endpoint, stream_id);
  }

 protected:
  // Under the template's lock: only starts the creation.
  void QueryImpl(const net::Endpoint& endpoint) override {
    KOVA_PRX_LOG(kova::log_level::kDebug).put("%s Querying '%s'", Name().c_str(), endpoint.uri.c_str());
    boost::weak_ptr<RpcStubResolver> weak(this->shared_from_this());
    stub_factory_.CreateStub<Stub>(
        Name(), endpoint.uri, ClientContext(),
        kova::RetryPolicy(std::chrono::milliseconds(1), std::chrono::milliseconds(1), 1.0, 0), -1,
        RpcChannelOptions(),
        boost::function<void(const boost::optional<Stub>&, StubCreationStatus)>(
            boost::bind(&RpcStubResolver::ResolveHandler_, weak, Name(), endpoint, boost::placeholders::_1,
                        boost::placeholders::_2)));
  }

  // After the template's lock is released. An empty callback (a request that only starts the
  // creation) gets nothing posted.
  void NotifyImpl(const Callback& callback, const net::Endpoint& endpoint, const boost::optional<Stub>& stub,
                  const boost::system::error_code& error) override {
    if (!callback) return;
    dispatcher_.Post(boost::bind(&RpcStubResolver::Deliver, callback, endpoint, stub, error));
  }

 private:
  void ResolveHandler(const net::Endpoint& endpoint, const boost::optional<Stub>& stub, StubCreationStatus status) {
    if (status != STUB_CREATED || !stub) {
      Table::Failed(endpoint, error::make_error_code(error::Unknown));
      Table::Remove(endpoint);
      return;
    }
    Stub ready(*stub);
    boost::weak_ptr<RpcStubResolver> weak(this->shared_from_this());
    ready.SetOnStreamDown(boost::bind(&RpcStubResolver::StubFailureHandler_, weak, Name(), endpoint,
                                      ready.stream_id(), boost::placeholders::_1));
    std::lock_guard<std::mutex> lock(replace_mutex_);
    Table::Add(endpoint, ready);
  }

  // Forgets the endpoint only while it still maps to the stub of `stream_id`: a late report
  // of a stub that was already replaced leaves the newer one alone.
  void StubFailed(const net::Endpoint& endpoint, const boost::uuids::uuid& stream_id) {
    boost::optional<Stub> current;  // let go after the lock: a last copy closes its stream
    std::lock_guard<std::mutex> lock(replace_mutex_);
    current = Table::TryGet(endpoint);
    if (!current || current->stream_id() != stream_id) return;
    Table::Failed(endpoint, error::make_error_code(error::Unknown));
    Table::Remove(endpoint);
  }

  static void Deliver(const Callback& callback, const net::Endpoint& endpoint, const boost::optional<Stub>& stub,
                      const boost::system::error_code& error) {
    callback(endpoint, stub, error);
  }

  StubFactory& stub_factory_;
  kova::Dispatcher& dispatcher_;
  // Serialises installing a stub with forgetting a failed one.
  std::mutex replace_mutex_;
};

}  // namespace rpc
}  // namespace kova
