// Shared helpers of the RPC transport tests: one side (an RpcTransport over its own net
// transport, loop, service registry and resolvers), the four schemes on loopback with their TLS
// identities, and a recorder of connection callbacks.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "net/security_context.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_channel_scheduler.h"
#include "rpc/rpc_connection.h"
#include "rpc/rpc_metrics.h"
#include "rpc/rpc_endpoint_resolver.h"
#include "rpc/rpc_service_registry.h"
#include "rpc/rpc_service_resolver.h"
#include "rpc/rpc_transport.h"
#include "testing/net/tls_identities.h"
#include "testing/net/transport_env.h"
#include "testing/outside_program.h"
#include "testing/rpc/provider_stack.h"
#include "testing/rpc/fake_rpc_channel.h"
#include "testing/rpc/transport_doubles.h"
#include "testing/wait_until.h"

namespace kova {
namespace rpc {
namespace test {

using kova::testing::WaitUntil;

// Keepalive is off so that its timers and traffic do not mix with what a test counts or waits for.
inline RpcConnectionOptions QuietOptions() {
  RpcConnectionOptions options;
  options.keepalive.enabled = false;
  return options;
}

enum class Scheme { kTcp, kUnix, kTlsTcp, kTlsUnix };

inline const char* SchemeName(Scheme scheme) {
  switch (scheme) {
    case Scheme::kTcp:
      return "tcp";
    case Scheme::kUnix:
      return "unix";
    case Scheme::kTlsTcp:
      return "ssl-tcp";
    case Scheme::kTlsUnix:
      return "ssl-unix";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new scheme is not handled.
  return "?";
}

inline bool IsTls(Scheme scheme) { return scheme == Scheme::kTlsTcp || scheme == Scheme::kTlsUnix; }

// A fresh listening address of the scheme: a free loopback port or a path under `dir`.
inline std::string NewAddress(Scheme scheme, const std::string& dir) {
  // One counter serves both Unix schemes and all callers in the process, so paths do not repeat:
  // s1.sock may be followed by t2.sock. The increment is atomic, so threads may ask at the same
  // time.
  static std::atomic<int> counter{0};
  switch (scheme) {
    case Scheme::kTcp:
      return "tcp://127.0.0.1:" + std::to_string(kova::testing::FreeLoopbackPort());
    case Scheme::kTlsTcp:
      return "ssl-tcp://127.0.0.1:" + std::to_string(kova::testing::FreeLoopbackPort());
    case Scheme::kUnix:
      return "unix://" + dir + "/s" + std::to_string(++counter) + ".sock";
    case Scheme::kTlsUnix:
      return "ssl-unix://" + dir + "/t" + std::to_string(++counter) + ".sock";
  }
  return "";
}

// One RpcTransport with everything under it. Member order is destruction order reversed.
struct Side {
  // Builds from the bottom up, because the later members take their dispatcher, timers and net
  // transport from env. The same id goes to the registry, scheduler, resolvers and transport, and
  // one dispatcher fills both dispatcher places of the transport.
  explicit Side(uint32_t id, const kova::testing::TransportEnvOptions& env_options = kova::testing::TransportEnvOptions())
      : env(env_options),
        registry_holder(boost::make_shared<RpcServiceRegistry>(id)),
        registry(*registry_holder),
        scheduler(boost::make_shared<RpcChannelScheduler>(id, env.dispatcher())),
        endpoint_resolver(id, env.dispatcher()),
        service_resolver(id, env.dispatcher()),
        net(*env.transport()),
        metric_registry(kova::testing::MakeMetricRegistry(env.timers())),
        rpc_metrics(boost::make_shared<RpcMetrics>(*metric_registry, RpcMetrics::Options())),
        factory(boost::make_shared<RpcChannelFactory>(registry_holder, scheduler, uuids, env.timers())),
        transport(boost::make_shared<RpcTransport>(id, factory, registry, service_resolver, endpoint_resolver,
                                                   env.dispatcher(), env.dispatcher(), env.timers(), net,
                                                   rpc_metrics, false, RpcTransportOptions())) {
    // Kept so that a test can compare it with Outcome::thread() and tell whether a callback ran on
    // the loop.
    env.RunOnLoop([this] { loop_thread = std::this_thread::get_id(); });
  }
  // The transport goes first, since its metrics were made from the registry that is shut down
  // next.
  ~Side() {
    Stop();
    metric_registry->Shutdown();
  }

  // Shuts the transport down and waits until its table is empty.
  void Stop() {
    // A test may call Stop itself and the destructor calls it again; the second call finds the
    // pointer null and does nothing. After Stop a test must not use transport.
    if (!transport) return;
    transport->Shutdown();
    WaitUntil([this] { return transport->EnumerateConnections({}) == 0; });
    // Lets tasks already queued on the loop run before this reference to the transport is dropped.
    env.RunOnLoop([] {});
    transport.reset();
  }

  // TLS identities on both sides (client presenting its certificate).
  static void SetUpTls(Side& server, Side& client, bool client_certificate = true) {
    // Made once per process and shared by later calls, so both sides get identities from the same
    // issuer without generating them each time.
    static const kova::testing::CaIssuedPeers peers = kova::testing::CaIssuedPair();
    auto server_context = kova::testing::IdentityBuilder(peers.server);
    server_context->TrustStore_AddCertificate(kova::testing::ToX509Certificate(peers.ca));
    // The server trusts the client's certificate as well as the issuer; the client below trusts
    // only the issuer.
    server_context->TrustStore_AddCertificate(kova::testing::ToX509Certificate(peers.client));
    // release() gives up the builder's hold on the context, and the intrusive_ptr takes it over.
    server.env.security().default_server_context(boost::intrusive_ptr<net::SecurityContext>(server_context->release()));
    // Without a client certificate the context holds only a policy: the client has the issuer to
    // check the server against, but no identity of its own to present.
    auto client_context =
        client_certificate ? kova::testing::IdentityBuilder(peers.client) : kova::testing::PolicyBuilder();
    client_context->TrustStore_AddCertificate(kova::testing::ToX509Certificate(peers.ca));
    client.env.security().default_client_context(boost::intrusive_ptr<net::SecurityContext>(client_context->release()));
  }

  // Must stay first: the members below use its dispatcher, timers and net transport, so it has to
  // be destroyed after them.
  kova::testing::TransportEnv env;
  RpcChannelFactory::UuidGenerator uuids;
  boost::shared_ptr<RpcServiceRegistry> registry_holder;
  // Refers to the object that registry_holder owns, so it has to be declared after it.
  RpcServiceRegistry& registry;
  boost::shared_ptr<RpcChannelScheduler> scheduler;
  RpcEndpointResolver endpoint_resolver;
  RpcServiceResolver service_resolver;
  // Stands between the RPC transport and the real net transport, so a test can read how many
  // connections were asked for.
  kova::testing::CountingNetTransport net;
  std::unique_ptr<metrics::MetricRegistry> metric_registry;
  boost::shared_ptr<RpcMetrics> rpc_metrics;
  boost::shared_ptr<RpcChannelFactory> factory;
  // Null once Stop has run.
  boost::shared_ptr<RpcTransport> transport;
  std::thread::id loop_thread;
};

// The calls of one connection callback. The state is shared with the callback, so a call
// arriving after the recorder is gone is harmless.
class Outcome {
 public:
  TransportInterface::ConnectionCallback Callback() {
    std::shared_ptr<State> state = state_;
    return [state](const boost::system::error_code& error, const boost::shared_ptr<Connection>& connection) {
      std::lock_guard<std::mutex> guard(state->mutex);
      // A repeated call overwrites the error, connection and thread, so only calls() shows that
      // there was more than one.
      ++state->calls;
      state->error = error;
      // The recorder shares ownership, so the connection object lives at least as long as this
      // state holds it.
      state->connection = connection;
      state->thread = std::this_thread::get_id();
    };
  }
  // Returns true as soon as one call has come, or false at the timeout. It does not show that the
  // call was the only one; check calls() for that.
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return WaitUntil([this] { return calls() > 0; }, timeout);
  }
  int calls() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->calls;
  }
  boost::system::error_code error() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->error;
  }
  // Null before the first call, and also when the callback itself passed null.
  boost::shared_ptr<Connection> connection() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->connection;
  }
  // The cast gives null both for a missing connection and for one that is not an RpcConnection.
  boost::shared_ptr<RpcConnection> rpc() const { return boost::dynamic_pointer_cast<RpcConnection>(connection()); }
  std::thread::id thread() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->thread;
  }

 private:
  // The callback writes on its own thread while the test reads from another, so each access takes
  // the mutex.
  struct State {
    std::mutex mutex;
    int calls = 0;
    boost::system::error_code error;
    boost::shared_ptr<Connection> connection;
    std::thread::id thread;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Counts up or down handler calls and keeps the infos.
class EventLog {
 public:
  // Each handler made here appends to the same list, in the order the calls arrive.
  TransportInterface::ConnectionEventHandler Handler() {
    std::shared_ptr<State> state = state_;
    return [state](const ConnectionInfo& info) {
      std::lock_guard<std::mutex> guard(state->mutex);
      state->infos.push_back(info);
    };
  }
  size_t count() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->infos.size();
  }
  // Returns a copy made under the lock, so the caller can walk it while handlers go on appending.
  std::vector<ConnectionInfo> infos() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->infos;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<ConnectionInfo> infos;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// error_code equality compares the category as well as the value, so an expected code has to be
// built in the generic category to match.
inline boost::system::error_code Generic(int value) {
  return boost::system::error_code(value, boost::system::generic_category());
}

}  // namespace test
}  // namespace rpc
}  // namespace kova

namespace kova {
namespace rpc {
namespace test {

// A registered service with no methods: enough for its name to be announced.
class NamedService : public ServiceBase {
 public:
  // The descriptor points into name_, so name_ must not change afterwards. It has to be the
  // member's buffer, since the argument may be a temporary.
  explicit NamedService(const std::string& name) : name_(name) { descriptor_.name = name_.c_str(); }
  // The pointer leads into this object, so the service must outlive whoever keeps it.
  const RpcServiceDescriptor* service() override { return &descriptor_; }

 private:
  std::string name_;
  RpcServiceDescriptor descriptor_;
};

}  // namespace test
}  // namespace rpc
}  // namespace kova
