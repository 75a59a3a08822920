// Shared pieces of the RPC connection tests: quiet options (no keep-alive), a connection over a
// net connection that never connects, and message builders.
#pragma once

#include <memory>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/uuid/random_generator.hpp>

#include "net/connection_options.h"
#include "rpc/rpc_connection.h"
#include "testing/net/transport_env.h"
#include "testing/rpc/fake_rpc_channel.h"
#include "testing/rpc/fake_rpc_transport.h"
#include "testing/rpc/rpc_connection_pair.h"

namespace kova {
namespace rpc {
namespace test {

inline RpcConnectionOptions Quiet() {
  RpcConnectionOptions options;
  options.keepalive.enabled = false;
  return options;
}

// Both sides get the same quiet options. Fields other than these three keep the RpcPairOptions
// defaults, so a test can still set more before it builds the pair, as the watcher test does with
// user_dispatcher. A TLS test has to pass kTls itself.
inline kova::testing::RpcPairOptions QuietPair(
    kova::testing::RpcPairOptions::Kind kind = kova::testing::RpcPairOptions::Kind::kUnix) {
  kova::testing::RpcPairOptions options;
  options.kind = kind;
  options.client_options = Quiet();
  options.server_options = Quiet();
  return options;
}

inline boost::uuids::uuid NewId() { return boost::uuids::random_generator()(); }

// A connection over a net connection that is never connected.
struct Standalone {
  // The default member initializers have run when this body starts, so transport and factory
  // already exist. env and connection are still null and must be filled in that order, because the
  // connection takes its dispatcher and timers from env.
  explicit Standalone(const std::string& uri,
                      RpcConnection::ConnectionType type = RpcConnection::CONNECTION_TYPE_OUTGOING,
                      const RpcConnectionOptions& options = Quiet()) {
    kova::testing::TransportEnvOptions env_options;
    env_options.manual_timers = true;
    env.reset(new kova::testing::TransportEnv(env_options));
    auto net_connection = env->transport()->NewConnection(net::Endpoint(uri), net::ConnectionOptions()).get_impl();
    // The connection gets a weak pointer to the transport, so the transport member has to hold it.
    // The metrics pointer is null, and both dispatcher arguments are the same one.
    connection = boost::make_shared<RpcConnection>(7, factory, boost::weak_ptr<Transport>(transport), net_connection,
                                                   net::Endpoint(uri), type, options, boost::shared_ptr<RpcMetrics>(),
                                                   env->dispatcher(), env->dispatcher(), env->timers(), false, false);
    connection->RegisterOnClose(closed.Handler());
  }
  ~Standalone() {
    // Closes while the members, closed with its registered handler among them, are still alive.
    // The empty task then goes through the loop behind anything Close has put there.
    connection->Close(CLOSE_REASON_SHUTDOWN);
    env->RunOnLoop([] {});
  }
  // Declared first and so destroyed last, because the connection was given its dispatcher and
  // timers.
  std::unique_ptr<kova::testing::TransportEnv> env;
  boost::shared_ptr<kova::testing::FakeRpcTransport> transport = boost::make_shared<kova::testing::FakeRpcTransport>();
  boost::shared_ptr<kova::testing::FakeChannelFactory> factory = boost::make_shared<kova::testing::FakeChannelFactory>();
  boost::shared_ptr<RpcConnection> connection;
  kova::testing::CloseRecorder closed;
};

// A size of 0 still sets a payload, an empty one. PayloadMessage(id, 3) carries the bytes xxx.
inline KovaRpcMessage PayloadMessage(const boost::uuids::uuid& id, size_t size, char fill = 'x') {
  KovaRpcMessage message;
  message.set_stream_id(id);
  std::string bytes(size, fill);
  message.set_payload(boost::intrusive_ptr<SharedBuffer>(
      new SharedBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  return message;
}

// Settings as a peer sends them: version 2, versions 1..3, both flags.
inline KovaRpcMessage PeerSettings(const std::string& id = "raw-peer") {
  // Unlike the other two builders, this one sets no stream id.
  KovaRpcMessage message;
  ostrim::kova::rpc::SettingsMsg* settings = message.mutable_settings();
  settings->add_endpoint_ids(id);
  settings->set_version(2);
  for (uint32_t v = 1; v <= 3; ++v) settings->add_versions(v);
  settings->set_flow_control(1);
  settings->set_traces(1);
  return message;
}

inline KovaRpcMessage OpenStream(const boost::uuids::uuid& id, const std::string& service) {
  KovaRpcMessage message;
  message.set_stream_id(id);
  message.mutable_stream_control()->set_service(service);
  message.mutable_stream_control()->set_open_stream(true);
  return message;
}

}  // namespace test
}  // namespace rpc
}  // namespace kova
