// Test helper: two RPC connections over real sockets of the net transport of one TransportEnv,
// started the way the RPC transport starts them: the client with InternalAsyncConnect, then
// SecretStart on success; the server from the listener's accept handler with Accept, then
// SecretStart. UNIX path in a temp dir, 127.0.0.1 on a free port, or TLS over TCP with the
// CA-issued pair (the client presenting its certificate unless told otherwise); optionally a
// ByteRelay between the two (UNIX only). Each side has its own fake transport and channel
// factory; close reasons and negotiation outcomes are recorded.
// Threads: the connections run on the env's loop; accessors may be called from the test thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "rpc/connection_options.h"
#include "rpc/rpc_connection.h"
#include "testing/net/tls_identities.h"
#include "testing/net/transport_env.h"
#include "testing/rpc/fake_rpc_channel.h"
#include "testing/rpc/fake_rpc_transport.h"
#include "testing/rpc/raw_rpc_peer.h"

namespace kova {
namespace testing {

struct RpcPairOptions {
  enum class Kind { kUnix, kTcp, kTls };
  Kind kind = Kind::kUnix;
  bool manual_timers = true;
  bool relay = false;  // UNIX only
  bool client_certificate = true;  // TLS: the client presents its certificate
  rpc::RpcConnectionOptions client_options;
  rpc::RpcConnectionOptions server_options;
  bool server_insert_thumbprint = false;
  bool flow_control_global_flag = false;
  size_t threads = 1;
  kova::Dispatcher* user_dispatcher = nullptr;  // the env's dispatcher when null
  kova::Dispatcher* server_user_dispatcher = nullptr;  // user_dispatcher when null
  // Real channel factories in place of the pair's fakes (null: the fake of that side).
  boost::shared_ptr<rpc::ChannelFactory> client_channel_factory;
  boost::shared_ptr<rpc::ChannelFactory> server_channel_factory;
  // Connect here instead of to the pair's own listener (StartClient): a server elsewhere, such
  // as in a forked child.
  std::string connect_uri;
  // TLS: these identities instead of new ones (so a forked child and its parent share them).
  std::shared_ptr<const CaIssuedPeers> tls_peers;
};

// The reasons one connection's close handler received.
class CloseRecorder {
 public:
  boost::function<void(rpc::CloseReason)> Handler();
  std::vector<rpc::CloseReason> reasons() const;
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct State {
    std::mutex mutex;
    std::vector<rpc::CloseReason> reasons;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class RpcConnectionPair {
 public:
  RpcConnectionPair(const RpcPairOptions& options, const std::string& dir);
  ~RpcConnectionPair();

  // Listens, connects and starts both sides; false when either side did not come up.
  bool Start();
  // Only listens: an accepted connection starts for each peer that connects (a raw peer).
  void Listen();
  // Only connects (to the options' connect_uri when set); true once the client connected.
  bool StartClient();
  bool WaitClientNegotiated(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitNegotiated(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitServer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The connection accepted last, read under the lock the accepting thread sets it under (for
  // a test that waits for a later peer's connection to replace an earlier one).
  boost::shared_ptr<rpc::RpcConnection> AcceptedServer();

  TransportEnv& env() { return *env_; }
  ManualTimerFactory* manual() { return env_->manual_timers(); }
  const std::string& listen_uri() const { return listen_uri_; }
  ByteRelay* relay() { return relay_.get(); }
  // Drops a side's fake transport (the connection holds it weakly).
  void DestroyTransport(bool server);

  boost::shared_ptr<rpc::RpcConnection> client;
  boost::shared_ptr<rpc::RpcConnection> server;
  boost::shared_ptr<FakeRpcTransport> client_transport = boost::make_shared<FakeRpcTransport>();
  boost::shared_ptr<FakeRpcTransport> server_transport = boost::make_shared<FakeRpcTransport>();
  boost::shared_ptr<FakeChannelFactory> client_factory = boost::make_shared<FakeChannelFactory>();
  boost::shared_ptr<FakeChannelFactory> server_factory = boost::make_shared<FakeChannelFactory>();
  CloseRecorder client_closed;
  CloseRecorder server_closed;
  std::atomic<int> client_negotiated{0};
  std::atomic<int> server_negotiated{0};
  std::atomic<int> client_connected{0};
  std::unique_ptr<CaIssuedPeers> peers;  // TLS only

 private:
  kova::Dispatcher& UserDispatcher();
  kova::Dispatcher& ServerUserDispatcher();
  void SetClock(const boost::shared_ptr<rpc::RpcConnection>& connection);
  boost::shared_ptr<rpc::RpcConnection> MakeServer(const boost::shared_ptr<net::Connection>& connection);

  RpcPairOptions options_;
  std::string dir_;
  std::unique_ptr<TransportEnv> env_;
  std::string listen_uri_;
  std::string connect_uri_;
  std::unique_ptr<ByteRelay> relay_;
  std::mutex mutex_;
};

}  // namespace testing
}  // namespace kova
