/*
 * Sets up two RPC connections that talk over one TransportEnv and lets a test wait for their
 * progress. The constructor settles addresses and TLS contexts, Listen installs the accept handler
 * that builds the server side, and StartClient builds the outgoing side. Their callbacks report
 * through atomic counters, the CloseRecorders and the client and server pointers written under
 * mutex_, and the Wait methods test that state. Listen has to come before StartClient when the
 * pair's own listener is the target.
 */
#include "testing/rpc/rpc_connection_pair.h"

#include <boost/make_shared.hpp>

#include "net/connection_options.h"
#include "net/security_context.h"
#include "testing/net/loop_thread.h"
#include "testing/outside_program.h"

namespace kova {
namespace testing {

// The handler captures the shared State rather than the recorder, so a close that arrives after
// the recorder is gone still has a live mutex and vector to write to.
boost::function<void(rpc::CloseReason)> CloseRecorder::Handler() {
  std::shared_ptr<State> state = state_;
  return [state](rpc::CloseReason reason) {
    std::lock_guard<std::mutex> guard(state->mutex);
    state->reasons.push_back(reason);
  };
}

std::vector<rpc::CloseReason> CloseRecorder::reasons() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->reasons;
}

bool CloseRecorder::Wait(std::chrono::milliseconds timeout) const {
  return WaitUntil([this] { return !reasons().empty(); }, timeout);
}

namespace {

TransportEnvOptions EnvOptions(const RpcPairOptions& options) {
  TransportEnvOptions env;
  env.manual_timers = options.manual_timers;
  env.threads = options.threads;
  return env;
}

}  // namespace

RpcConnectionPair::RpcConnectionPair(const RpcPairOptions& options, const std::string& dir)
    : options_(options), dir_(dir), env_(new TransportEnv(EnvOptions(options))) {
  switch (options_.kind) {
    case RpcPairOptions::Kind::kUnix:
      listen_uri_ = "unix://" + dir_ + "/rpc.sock";
      connect_uri_ = listen_uri_;
      if (options_.relay) {
        relay_.reset(new ByteRelay(dir_ + "/relay.sock", dir_ + "/rpc.sock"));
        connect_uri_ = "unix://" + dir_ + "/relay.sock";
      }
      break;
    case RpcPairOptions::Kind::kTcp:
      listen_uri_ = "tcp://127.0.0.1:" + std::to_string(FreeLoopbackPort());
      connect_uri_ = listen_uri_;
      break;
    case RpcPairOptions::Kind::kTls: {
      listen_uri_ = "ssl://127.0.0.1:" + std::to_string(FreeLoopbackPort());
      connect_uri_ = listen_uri_;
      peers.reset(options_.tls_peers ? new CaIssuedPeers(*options_.tls_peers) : new CaIssuedPeers(CaIssuedPair()));
      auto server = IdentityBuilder(peers->server);
      server->TrustStore_AddCertificate(ToX509Certificate(peers->ca));
      // The server trusts the client certificate itself besides the CA, while the client context
      // below adds just the CA.
      server->TrustStore_AddCertificate(ToX509Certificate(peers->client));
      env_->security().default_server_context(boost::intrusive_ptr<net::SecurityContext>(server->release()));
      auto client = options_.client_certificate ? IdentityBuilder(peers->client) : PolicyBuilder();
      client->TrustStore_AddCertificate(ToX509Certificate(peers->ca));
      env_->security().default_client_context(boost::intrusive_ptr<net::SecurityContext>(client->release()));
      break;
    }
  }
}

RpcConnectionPair::~RpcConnectionPair() {
  boost::shared_ptr<rpc::RpcConnection> c, s;
  {
    // Copies are taken under the lock, since an accept on the loop may be replacing server; Close
    // then runs without mutex_, which the accept handler also needs.
    std::lock_guard<std::mutex> guard(mutex_);
    c = client;
    s = server;
  }
  if (c) c->Close(rpc::CLOSE_REASON_SHUTDOWN);
  if (s) s->Close(rpc::CLOSE_REASON_SHUTDOWN);
  env_->RunOnLoop([] {});
  // A socket closed with a read or write still outstanding retries its close on a timer whose
  // callback holds the socket; on manual time that timer never fires, and socket and timer
  // would keep each other alive past the env. Let the retries run out (each retry is posted to
  // the loop, so one step per retry).
  if (ManualTimerFactory* timers = env_->manual_timers()) {
    // The cap keeps a timer that re-arms itself from hanging the teardown: at most 32 steps, so 32
    // hours of manual time, and fewer once nothing is armed.
    for (int step = 0; step < 32 && timers->ArmedCount() != 0; ++step) {
      env_->Advance(std::chrono::hours(1));
      env_->RunOnLoop([] {});
    }
  }
  client.reset();
  server.reset();
  // The env goes before mutex_ and the relay are destroyed. Left to member order both would go
  // first, as they are declared after env_, and the accept handler locks mutex_.
  env_.reset();
  relay_.reset();
}

boost::shared_ptr<rpc::RpcConnection> RpcConnectionPair::MakeServer(
    const boost::shared_ptr<net::Connection>& connection) {
  auto made = boost::make_shared<rpc::RpcConnection>(
      2, options_.server_channel_factory ? options_.server_channel_factory : server_factory,
      boost::weak_ptr<rpc::Transport>(server_transport), connection, net::Endpoint(listen_uri_),
      rpc::RpcConnection::CONNECTION_TYPE_ACCEPTED, options_.server_options, boost::shared_ptr<rpc::RpcMetrics>(),
      ServerUserDispatcher(), env_->dispatcher(), env_->timers(), options_.flow_control_global_flag,
      options_.server_insert_thumbprint);
  made->RegisterOnClose(server_closed.Handler());
  SetClock(made);
  made->Accept([this](const boost::system::error_code& ec) {
    if (!ec) ++server_negotiated;
  });
  made->SecretStart({"server-id"});
  return made;
}

kova::Dispatcher& RpcConnectionPair::UserDispatcher() {
  return options_.user_dispatcher ? *options_.user_dispatcher : env_->dispatcher();
}

kova::Dispatcher& RpcConnectionPair::ServerUserDispatcher() {
  return options_.server_user_dispatcher ? *options_.server_user_dispatcher : UserDispatcher();
}

// Leaves the connection on its own clock when the env has no manual timers. Otherwise it reports
// Now() plus one second: at 5 s the connection reads 6 s, and at zero it still reads a nonzero
// time point.
void RpcConnectionPair::SetClock(const boost::shared_ptr<rpc::RpcConnection>& connection) {
  ManualTimerFactory* timers = env_->manual_timers();
  if (!timers) return;
  // The keep-alive and ping measure silence and round trips on the manual clock too.
  connection->SetSteadyClockForTesting(
      [timers] { return std::chrono::steady_clock::time_point(timers->Now() + std::chrono::seconds(1)); });
}

void RpcConnectionPair::Listen() {
  env_->transport()->Listen(net::Endpoint(listen_uri_),
                            [this](const boost::system::error_code& ec, const net::Endpoint&,
                                   const boost::shared_ptr<net::Connection>& connection) {
                              if (ec) return net::AcceptAction::Keep;
                              // Built and started before the lock is taken, so mutex_ covers just
                              // the assignment, and WaitServer sees a server on which SecretStart
                              // has already been called.
                              boost::shared_ptr<rpc::RpcConnection> made = MakeServer(connection);
                              std::lock_guard<std::mutex> guard(mutex_);
                              server = made;
                              return net::AcceptAction::Keep;
                            });
}

bool RpcConnectionPair::Start() {
  Listen();
  // Stops at the first failure, without waiting for a server the client did not reach. True does
  // not mean negotiated; WaitNegotiated checks that.
  return StartClient() && WaitServer();
}

bool RpcConnectionPair::WaitClientNegotiated(std::chrono::milliseconds timeout) {
  return WaitUntil([this] { return client_negotiated.load() > 0; }, timeout);
}

bool RpcConnectionPair::StartClient() {
  if (!options_.connect_uri.empty()) connect_uri_ = options_.connect_uri;
  kova::result<boost::shared_ptr<net::Connection>> net_connection =
      env_->transport()->NewConnection(net::Endpoint(connect_uri_), net::ConnectionOptions());
  if (!net_connection.has_value()) return false;
  auto made = boost::make_shared<rpc::RpcConnection>(
      1, options_.client_channel_factory ? options_.client_channel_factory : client_factory,
      boost::weak_ptr<rpc::Transport>(client_transport), net_connection.get_impl(),
      net::Endpoint(connect_uri_), rpc::RpcConnection::CONNECTION_TYPE_OUTGOING, options_.client_options,
      boost::shared_ptr<rpc::RpcMetrics>(), UserDispatcher(), env_->dispatcher(), env_->timers(),
      options_.flow_control_global_flag, false);
  made->RegisterOnClose(client_closed.Handler());
  SetClock(made);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    client = made;
  }
  // A weak pointer, because a shared one inside a callback the connection stores would make the
  // connection keep itself alive.
  boost::weak_ptr<rpc::RpcConnection> weak = made;
  made->InternalAsyncConnect(
      [this, weak](const boost::system::error_code& ec) {
        // Counted before ec is looked at, so a failed connect also ends the wait at the end of
        // StartClient; SecretStart follows only on success.
        ++client_connected;
        if (ec) return;
        if (auto self = weak.lock()) self->SecretStart({"client-id"});
      },
      [this](const boost::system::error_code& ec) {
        if (!ec) ++client_negotiated;
      });
  return WaitUntil([this] { return client_connected.load() > 0; });
}

boost::shared_ptr<rpc::RpcConnection> RpcConnectionPair::AcceptedServer() {
  std::lock_guard<std::mutex> guard(mutex_);
  return server;
}

bool RpcConnectionPair::WaitServer(std::chrono::milliseconds timeout) {
  return WaitUntil(
      [this] {
        std::lock_guard<std::mutex> guard(mutex_);
        return static_cast<bool>(server);
      },
      timeout);
}

bool RpcConnectionPair::WaitNegotiated(std::chrono::milliseconds timeout) {
  // Nothing here lowers the counters: with several peers on one listener, this says that some
  // accepted connection negotiated, not that the latest did.
  return WaitUntil([this] { return client_negotiated.load() > 0 && server_negotiated.load() > 0; }, timeout);
}

void RpcConnectionPair::DestroyTransport(bool server_side) {
  if (server_side) {
    server_transport.reset();
  } else {
    client_transport.reset();
  }
}

}  // namespace testing
}  // namespace kova
