// The tunnel end to end in one process: a backend daemon's runtime provider (B) with an RPC
// listener at R and the proxy backend towards a target T, a frontend daemon's provider (A)
// listening on L with R as its proxy endpoint; in-process targets and clients on loopback.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include "proxy/proxy_backend.h"
#include "proxy/proxy_frontend.h"
#include "rpc/context.h"
#include "rpc/proxy_log.h"
#include "rpc/rpc_service_registry.h"
#include "rpc/server.h"
#include "rpc/server_builder.h"
#include "rpc/service.h"
#include "runtime/asio_kova_provider.h"
#include "testing/log_capture.h"
#include "testing/net/cert_factory.h"
#include "testing/net/tls_identities.h"
#include "testing/outside_program.h"
#include "testing/proxy/bulk_peers.h"
#include "testing/proxy/recording_call.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace kova {
namespace proxy {
namespace {

using testing::BulkTarget;
using testing::WaitUntil;
using std::chrono::seconds;

std::string Tcp(uint16_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// One daemon's runtime, running on two threads of its own.
struct Daemon {
  // With run false no thread serves the provider, so whatever is set up on it stays unanswered
  // until the test calls RunAsync itself.
  explicit Daemon(const char* id, bool run = true) : provider(boost::property_tree::ptree(), id) {
    if (run) provider.RunAsync(2);
  }
  // Stops the runtime's threads before the provider is destroyed. Whatever was built on the
  // provider has to be gone by then, so the fixtures take those objects down first.
  ~Daemon() { provider.StopAndWait(true); }
  AsioKovaProvider provider;
};

// Closes a client socket on scope exit.
struct Client {
  // A failed connect leaves fd negative. The destructor copes with that, but a test must check fd
  // before using it.
  explicit Client(uint16_t port) : fd(testing::ConnectLoopback(port)) {}
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  void Reset() {
    // Lingering switched on with a time of zero makes close() send a reset instead of an orderly
    // end.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    ::close(fd);
    // Keeps the destructor from closing the same number again, which by then may belong to another
    // socket of this process.
    fd = -1;
  }
  int fd;
};

// The captured lines of a failed test, to see what the tunnel did.
void DumpOnFailure(const testing::LogCapture& logs) {
  // HasFailure covers the whole test so far, so after one failed case the later cases print their
  // lines too.
  if (!::testing::Test::HasFailure()) return;
  for (const auto& m : logs.Messages()) std::fprintf(stderr, "  [%d %s] %s\n", m.level, m.component.c_str(), m.text.c_str());
}

enum class Rpc { Tcp, Unix, Tls };

// The parameter chooses only the link between A and B; clients and targets always use plain TCP.
// The constructor just picks addresses and nothing runs before StartBackend or StartFrontend, so a
// test may still change rpc_uri_ until then.
class ProxyTunnelTest : public ::testing::TestWithParam<Rpc> {
 protected:
  ProxyTunnelTest() : listen_port_(testing::FreeLoopbackPort()) {
    switch (GetParam()) {
      case Rpc::Tcp:
        rpc_uri_ = Tcp(testing::FreeLoopbackPort());
        break;
      case Rpc::Unix:
        rpc_uri_ = "unix://" + dir_.File("proxy-b.sock");
        break;
      case Rpc::Tls:
        rpc_uri_ = "ssl-tcp://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
        // Set for the TLS kind alone. UseTls takes a null peers_ as the sign that the link needs
        // no certificates.
        peers_.reset(new testing::CaIssuedPeers(testing::CaIssuedPair()));
        break;
    }
  }

  // Both ends of a TLS RPC connection present a leaf of one CA and trust that CA.
  void UseTls(AsioKovaProvider& provider, bool server) {
    if (!peers_) return;
    auto builder = testing::IdentityBuilder(server ? peers_->server : peers_->client);
    builder->TrustStore_AddCertificate(testing::ToX509Certificate(peers_->ca));
    // The listener's check of an accepted peer wants the client's own certificate pinned too.
    if (server) builder->TrustStore_AddCertificate(testing::ToX509Certificate(peers_->client));
    boost::intrusive_ptr<net::SecurityContext> context(builder->release());
    if (server) {
      // Installed as the provider's default, so this has to happen before the listener or the
      // frontend is created. StartBackend and StartFrontend both keep to that order.
      provider.net().security().default_server_context(context);
    } else {
      provider.net().security().default_client_context(context);
    }
  }

  // Frontends, backend and listener were built on the providers inside a_ and b_, so they go
  // before the daemons. Both frontends share a_.
  ~ProxyTunnelTest() override {
    frontend_.reset();
    second_frontend_.reset();
    backend_.reset();
    rpc_listener_.reset();
    a_.reset();
    b_.reset();
  }

  // B with its RPC listener and (optionally) the backend towards `target`.
  // B not yet running answers nothing until it runs.
  void StartBackend(const std::string& target, bool with_backend = true, bool run = true) {
    // B is made once per test. Later calls keep the daemon and its listener and exchange only the
    // backend, so `run` counts on the first call alone.
    if (!b_) {
      b_.reset(new Daemon("proxy-test-b", run));
      UseTls(b_->provider, true);
    }
    if (with_backend) {
      // The old backend must be gone before the new one is constructed, because a provider refuses
      // a second backend while the first is registered. A single reset(new ...) would construct
      // the new one first.
      backend_.reset();
      ProxyBackend::Options options;
      options.endpoint = net::Endpoint(target);
      backend_.reset(new ProxyBackend(b_->provider, options));
    }
    // On the first call the listener starts after the backend is registered, so the first call to
    // arrive already finds the service.
    if (!rpc_listener_) rpc_listener_.reset(b_->provider.rpc().NewServerBuilder().AddListeningEndpoint(rpc_uri_).BuildStarted());
  }

  void StartFrontend() {
    // Replaces the whole daemon on each call. A caller that starts the frontend again must reset
    // frontend_ first, since the old one still refers to the old provider and holds listen_port_.
    a_.reset(new Daemon("proxy-test-a"));
    UseTls(a_->provider, false);
    frontend_.reset(new ProxyFrontend(a_->provider));
    frontend_->Start(net::Endpoint(Tcp(listen_port_)), net::Endpoint(rpc_uri_));
  }

  // Needs a frontend. A missing backend counts as empty, which suits tests that have destroyed it
  // or never started one.
  bool TablesEmpty() { return frontend_->size() == 0 && (!backend_ || backend_->size() == 0); }

  testing::TempDir dir_;
  const uint16_t listen_port_;
  std::string rpc_uri_;
  std::unique_ptr<testing::CaIssuedPeers> peers_;
  std::unique_ptr<Daemon> b_;
  std::unique_ptr<Daemon> a_;
  std::unique_ptr<ProxyBackend> backend_;
  std::unique_ptr<rpc::Server> rpc_listener_;
  std::unique_ptr<ProxyFrontend> frontend_;
  std::unique_ptr<ProxyFrontend> second_frontend_;
};

// Under ThreadSanitizer the large case shrinks: the races it looks for show in a few hundred
// chunks as well as in 200 MiB, which an instrumented build takes minutes to move.
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kBulkBytes = 16ull << 20;
#else
constexpr uint64_t kBulkBytes = 200ull << 20;
#endif

// Every byte arrives, in order, in both directions, also when the sender closes right after
// its last byte.
TEST_P(ProxyTunnelTest, BulkAndTheEndOfAStreamLoseNothing) {
  // One byte below and one above 1 MiB, 1048575 and 1048577, test the edges of a round size, and 0
  // tests an end with no data before it. The small sizes run 20 times because losing the last
  // bytes is a matter of timing; the bulk size runs once.
  const struct {
    uint64_t size;
    int rounds;
  } cases[] = {{0, 20}, {1, 20}, {(1 << 20) - 1, 20}, {(1 << 20) + 1, 20}, {kBulkBytes, 1}};
  for (bool to_client : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(to_client ? "target to client, " : "client to target, ") + std::to_string(c.size));
      // Every case has a new target with its own port, so the backend has to be rebuilt to point
      // at it. All rounds of a case then share one tunnel setup.
      BulkTarget target(to_client ? BulkTarget::Source : BulkTarget::Sink, c.size);
      backend_.reset();
      frontend_.reset();
      StartBackend(Tcp(target.port()));
      StartFrontend();
      const testing::Digest expected = testing::PatternDigest(c.size);
      for (int round = 0; round < c.rounds; ++round) {
        std::unique_ptr<testing::LogCapture> debug_logs;
        std::unique_ptr<testing::ScopedLogLevel> debug_level;
        // With PROXY_DEBUG in the environment, the rounds of size 0 record debug lines. They are
        // printed only if the client's stream did not end cleanly.
        if (getenv("PROXY_DEBUG") && c.size == 0) {
          debug_level.reset(new testing::ScopedLogLevel(library_log_level, log_level::kDebug));
          debug_logs.reset(new testing::LogCapture(log_level::kDebug));
        }
        Client client(listen_port_);
        ASSERT_GE(client.fd, 0);
        if (to_client) {
          ASSERT_TRUE(testing::SendRequest(client.fd));
          bool clean = false;
          EXPECT_EQ(expected, testing::ReadToEnd(client.fd, seconds(120), &clean)) << "round " << round;
          // Checked apart from the digest: every byte may arrive and the connection still end with
          // an error.
          EXPECT_TRUE(clean);
          if (debug_logs && !clean) {
            for (const auto& m : debug_logs->Messages()) {
              if (m.component == "kova-prx" || m.level <= 3) std::fprintf(stderr, "  [%d %s] %s\n", m.level, m.component.c_str(), m.text.c_str());
            }
          }
        } else {
          ASSERT_TRUE(testing::WritePattern(client.fd, c.size));
          ::close(client.fd);
          // Closed by hand right after the last byte, which is the case under test. The -1 keeps
          // the destructor from closing it a second time.
          client.fd = -1;
          // The target adds one entry per connection, so round 0 waits for one entry and reads
          // index 0, and round 19 waits for 20 and reads index 19.
          ASSERT_TRUE(target.WaitReceived(static_cast<size_t>(round) + 1, seconds(120))) << "round " << round;
          EXPECT_EQ(expected, target.received()[static_cast<size_t>(round)]) << "round " << round;
        }
      }
      // The client can see its end before both sides have removed their streams, so this is waited
      // for and not checked at once.
      EXPECT_TRUE(WaitUntil([&] { return TablesEmpty(); }, seconds(20)));
      EXPECT_EQ(0, target.resets());
    }
  }
}

// B's runtime starts only after three clients wait, so the one stub creation is slow to finish.
TEST_P(ProxyTunnelTest, ClientsWaitingForTheStubEachGetTheirOwnCall) {
  BulkTarget echo(BulkTarget::Echo);
  // B gets its listener but no running threads, so the frontend's request for a stub cannot be
  // answered yet.
  StartBackend(Tcp(echo.port()), true, false);
  StartFrontend();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(new Client(listen_port_));
    ASSERT_GE(clients.back()->fd, 0);
    // Each client sends a different text, so bytes that end up on another client's call show in
    // the comparison below.
    const std::string hello = "hello " + std::to_string(i);
    ASSERT_EQ(static_cast<ssize_t>(hello.size()), ::send(clients.back()->fd, hello.data(), hello.size(), 0));
  }
  // A stream enters the frontend's table as soon as its client is accepted, before there is a stub
  // for it. The target has seen no connection at this point.
  ASSERT_TRUE(WaitUntil([&] { return frontend_->size() == 3; }));
  EXPECT_EQ(0, echo.accepted());
  b_->provider.RunAsync(2);
  for (int i = 0; i < 3; ++i) {
    const std::string hello = "hello " + std::to_string(i);
    std::string got(hello.size(), '\0');
    size_t have = 0;
    ASSERT_TRUE(WaitUntil([&] {
      const ssize_t n = ::recv(clients[i]->fd, &got[have], got.size() - have, MSG_DONTWAIT);
      // The echo may come back in pieces, so the count carries over from one poll to the next
      // until the whole text is there.
      if (n > 0) have += static_cast<size_t>(n);
      return have == got.size();
    }, seconds(20)));
    EXPECT_EQ(hello, got);
  }
  EXPECT_EQ(3, echo.accepted());
  EXPECT_EQ(3u, backend_->size());
}

TEST_P(ProxyTunnelTest, StreamIdsKeepCountingAcrossFrontends) {
  testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
  testing::LogCapture logs(log_level::kDebug);
  BulkTarget echo(BulkTarget::Echo);
  StartBackend(Tcp(echo.port()));
  StartFrontend();
  const uint16_t second_port = testing::FreeLoopbackPort();
  second_frontend_.reset(new ProxyFrontend(a_->provider));
  second_frontend_->Start(net::Endpoint(Tcp(second_port)), net::Endpoint(rpc_uri_));
  // The counter is shared by all frontends of the process and earlier tests have moved it on, so
  // the expected numbers start from its current value. No other stream may be created between this
  // line and the two clients.
  const uint32_t first = ProxyFrontend::impl::StreamID.load();
  const std::string first_line = "ProxyFrontendStream[" + std::to_string(first) + "] created";
  const std::string second_line = "ProxyFrontendStream[" + std::to_string(first + 1) + "] created";
  Client one(listen_port_);
  // The second client connects only after the first stream is logged. Otherwise the two frontends
  // could take their numbers in either order.
  EXPECT_TRUE(WaitUntil([&] { return logs.CountText(first_line) == 1; }));
  Client two(second_port);
  EXPECT_TRUE(WaitUntil([&] { return logs.CountText(second_line) == 1; }));
  // Both stubs answered, so no stub creation is still running at teardown.
  for (uint32_t id : {first, first + 1}) {
    // The comma after the id keeps a short number from matching a longer one: "(4, " is not found
    // in "(41, ".
    EXPECT_TRUE(WaitUntil([&] { return logs.CountText(" OnStreamStub(" + std::to_string(id) + ", ") == 1; }, seconds(20)));
  }
}

TEST_P(ProxyTunnelTest, HowTheClientEndsTheTunnelReachesTheBackend) {
  testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
  enum End { kClose, kReset, kHalfClose };
  const struct {
    const char* name;
    End end;
    // What the backend's stream must log as the final status. Only a reset counts as ABORTED; both
    // orderly ends give SUCCESS.
    const char* backend_status;
  } cases[] = {{"clean close", kClose, "received CallStatus SUCCESS"},
               {"reset", kReset, "received CallStatus ABORTED"},
               // After a half-close (nc -N) the echo target ends too, and so does the client.
               {"half close", kHalfClose, "received CallStatus SUCCESS"}};
  BulkTarget echo(BulkTarget::Echo);
  StartBackend(Tcp(echo.port()));
  StartFrontend();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so a status line of the case before cannot satisfy the search
    // below.
    testing::LogCapture logs(log_level::kDebug);
    Client client(listen_port_);
    ASSERT_EQ(4, ::send(client.fd, "ping", 4, 0));
    char answer[4];
    // The echo proves that the call and the target's connection are up before the client ends, so
    // every case ends a complete tunnel.
    ASSERT_TRUE(WaitUntil([&] { return ::recv(client.fd, answer, 4, MSG_DONTWAIT | MSG_WAITALL) == 4; }, seconds(20)));
    ASSERT_EQ(1u, backend_->size());
    if (c.end == kReset) {
      client.Reset();
    } else if (c.end == kHalfClose) {
      ::shutdown(client.fd, SHUT_WR);
      // The client's descriptor stays open until the end of the scope, so the tables below must
      // empty without the client closing it.
      EXPECT_TRUE(testing::WaitPeerClosed(client.fd, seconds(20)));
    } else {
      ::close(client.fd);
      client.fd = -1;
    }
    EXPECT_TRUE(WaitUntil([&] { return TablesEmpty(); }, seconds(20)));
    EXPECT_TRUE(WaitUntil([&] {
      for (const auto& m : logs.Messages()) {
        // The line must begin with the backend stream's name. The frontend logs call statuses as
        // well, and those must not count here.
        if (m.text.find("ProxyBackendStream[") == 0 && m.text.find(c.backend_status) != std::string::npos) return true;
      }
      return false;
    }));
  }
}

// Each direction ends on its own: what one side sends after the other side's end of stream still
// arrives whole, and the tunnel is over once both have ended.
TEST_P(ProxyTunnelTest, AHalfCloseEndsOnlyItsOwnDirection) {
  // The two lengths differ, 1048583 and 300001 bytes, so data of one direction cannot pass for the
  // other.
  const uint64_t kReply = (1 << 20) + 7;
  const uint64_t kRequest = 300001;
  for (bool client_first : {true, false}) {
    SCOPED_TRACE(client_first ? "client ends first, target answers after it" : "target ends first, client sends after it");
    // Either target keeps one direction in use after the other has ended: AfterEnd replies once
    // the client's end has arrived, HalfSource ends its sending and then still receives.
    BulkTarget target(client_first ? BulkTarget::AfterEnd : BulkTarget::HalfSource, kReply);
    backend_.reset();
    frontend_.reset();
    StartBackend(Tcp(target.port()));
    StartFrontend();
    Client client(listen_port_);
    ASSERT_GE(client.fd, 0);
    bool clean = false;
    if (client_first) {
      ASSERT_TRUE(testing::WritePattern(client.fd, kRequest));
      ASSERT_EQ(0, ::shutdown(client.fd, SHUT_WR));
      EXPECT_EQ(testing::PatternDigest(kReply), testing::ReadToEnd(client.fd, seconds(30), &clean));
    } else {
      EXPECT_EQ(testing::PatternDigest(kReply), testing::ReadToEnd(client.fd, seconds(30), &clean));
      // The client has already read the end of the target's stream. A tunnel that closed
      // completely on that first end would lose these bytes.
      ASSERT_TRUE(testing::WritePattern(client.fd, kRequest));
      ::close(client.fd);
      client.fd = -1;
    }
    EXPECT_TRUE(clean);
    ASSERT_TRUE(target.WaitReceived(1, seconds(30)));
    EXPECT_EQ(testing::PatternDigest(kRequest), target.received()[0]);
    EXPECT_EQ(0, target.resets());
    EXPECT_TRUE(WaitUntil([&] { return TablesEmpty(); }, seconds(20)));
  }
}

// The call opens on the wire before the client sends anything, so a target that greets first
// is reached at once.
TEST_P(ProxyTunnelTest, ATargetThatSpeaksFirstReachesAClientThatSendsNothing) {
  BulkTarget banner(BulkTarget::Banner);
  StartBackend(Tcp(banner.port()));
  StartFrontend();
  Client client(listen_port_);
  ASSERT_GE(client.fd, 0);
  const std::string expected = BulkTarget::kBanner;
  std::string got(expected.size(), '\0');
  size_t have = 0;
  EXPECT_TRUE(WaitUntil([&] {
    const ssize_t n = ::recv(client.fd, &got[have], got.size() - have, MSG_DONTWAIT);
    if (n > 0) have += static_cast<size_t>(n);
    return have == got.size();
  }, seconds(5)));
  // Compares only what arrived, so a timeout shows the partial text and not a string padded with
  // zero bytes.
  EXPECT_EQ(expected, got.substr(0, have));
  // The tunnel then carries the client's bytes as before.
  ASSERT_EQ(4, ::send(client.fd, "ping", 4, 0));
  char answer[4] = {};
  EXPECT_TRUE(WaitUntil([&] { return ::recv(client.fd, answer, 4, MSG_DONTWAIT | MSG_WAITALL) == 4; }, seconds(20)));
  EXPECT_EQ("ping", std::string(answer, 4));
}

TEST_P(ProxyTunnelTest, ATargetThatCannotBeReachedClosesTheClient) {
  testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
  const struct {
    // In both cases the client still connects, because the frontend accepts it before the backend
    // tries the target. The failure therefore shows as a close and not as a refused connection.
    const char* name;
    std::string target;
  } cases[] = {{"nothing listening", Tcp(testing::FreeLoopbackPort())}, {"bogus scheme", "bogus://x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs(log_level::kDebug);
    // StartFrontend is about to replace the daemon this frontend runs on. StartBackend takes care
    // of the old backend itself.
    frontend_.reset();
    StartBackend(c.target);
    StartFrontend();
    Client client(listen_port_);
    ASSERT_TRUE(testing::SendRequest(client.fd));
    EXPECT_TRUE(testing::WaitPeerClosed(client.fd, seconds(20)));
    EXPECT_TRUE(WaitUntil([&] { return TablesEmpty(); }));
    EXPECT_TRUE(WaitUntil([&] {
      for (const auto& m : logs.Messages()) {
        // The failed connection to the target must come back over the call as ABORTED and be
        // logged by the frontend's stream. Lines of the backend's stream do not count.
        if (m.text.find("ProxyFrontendStream[") == 0 && m.text.find("received CallStatus ABORTED") != std::string::npos) {
          return true;
        }
      }
      return false;
    }));
    DumpOnFailure(logs);
  }
}

TEST_P(ProxyTunnelTest, DestroyingEitherSideEndsEveryTunnel) {
  testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
  BulkTarget echo(BulkTarget::Echo);
  for (bool frontend_first : {true, false}) {
    SCOPED_TRACE(frontend_first ? "frontend destroyed" : "backend destroyed");
    testing::LogCapture logs(log_level::kDebug);
    StartBackend(Tcp(echo.port()));
    StartFrontend();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 2; ++i) {
      clients.emplace_back(new Client(listen_port_));
      ASSERT_TRUE(testing::SendRequest(clients.back()->fd));
    }
    // Both streams must have reached the backend. Destroying a side earlier would test tunnels
    // that are only half set up.
    ASSERT_TRUE(WaitUntil([&] { return backend_->size() == 2; }, seconds(20)));
    if (frontend_first) {
      frontend_.reset();
      EXPECT_TRUE(WaitUntil([&] { return backend_->size() == 0; }, seconds(20)));
      // One line for each of the two clients: dropping the frontend's open streams ends their
      // calls with INTERNAL. More lines may carry the same text, hence at least two.
      EXPECT_TRUE(WaitUntil([&] { return logs.CountText("received CallStatus INTERNAL") >= 2; }));
    } else {
      backend_.reset();
      EXPECT_TRUE(WaitUntil([&] { return frontend_->size() == 0; }, seconds(20)));
      // A later call finds no service, and nothing reaches the destroyed backend.
      Client late(listen_port_);
      // The frontend still listens and B's RPC listener is still up, so the client connects and is
      // closed only when its call fails.
      ASSERT_TRUE(testing::SendRequest(late.fd));
      EXPECT_TRUE(testing::WaitPeerClosed(late.fd, seconds(20)));
      EXPECT_TRUE(WaitUntil([&] { return frontend_->size() == 0; }, seconds(20)));
    }
    for (auto& client : clients) EXPECT_TRUE(testing::WaitPeerClosed(client->fd, seconds(20)));
    // Whichever side is left goes now, because the next round's StartFrontend replaces a_ and must
    // not leave a frontend behind on it.
    frontend_.reset();
    backend_.reset();
  }
}

TEST_P(ProxyTunnelTest, AnUnreachableProxyEndpointClosesTheWaitingClient) {
  testing::LogCapture logs(log_level::kWarning);
  // Changed before StartFrontend reads it, and B is never started, so nobody answers there. The
  // Tls kind uses a plain TCP address here, just like Tcp.
  rpc_uri_ = GetParam() == Rpc::Unix ? "unix://" + dir_.File("nobody.sock") : Tcp(testing::FreeLoopbackPort());
  StartFrontend();
  Client client(listen_port_);
  // The connection itself succeeds, since the frontend accepts a client before it has a stub. The
  // client learns of the failure by being closed.
  ASSERT_GE(client.fd, 0);
  EXPECT_TRUE(testing::WaitPeerClosed(client.fd, seconds(30)));
  EXPECT_TRUE(WaitUntil([&] { return logs.FindText("failed to get stub for stream with id").has_value(); }));
  EXPECT_TRUE(WaitUntil([&] { return frontend_->size() == 0; }));
}

// Test names end in Tcp, Unix or Tls in place of a bare index.
INSTANTIATE_TEST_SUITE_P(RpcKinds, ProxyTunnelTest, ::testing::Values(Rpc::Tcp, Rpc::Unix, Rpc::Tls),
                         [](const ::testing::TestParamInfo<Rpc>& info) {
                           return info.param == Rpc::Tcp ? std::string("Tcp")
                                  : info.param == Rpc::Unix ? std::string("Unix") : std::string("Tls");
                         });

// ---- the frontend's and the backend's own refusals ----

class ProxyEdgeTest : public ::testing::Test {
 protected:
  // One daemon serves every object of a test. The tests make their frontends and backends as
  // locals, so these are gone before daemon_ is stopped.
  ProxyEdgeTest() : daemon_("proxy-edge") {}
  Daemon daemon_;
};

// A listener the transport refuses at once is reported; a port already in use is not tried here:
// the acceptor raises SIGTERM on a failed bind, which would stop the test's own runtime.
TEST_F(ProxyEdgeTest, StartTwiceAListenerThatCannotOpenAndAStopWithoutStart) {
  testing::LogCapture logs(log_level::kError);
  // The escape ends at the colon, which is no hexadecimal digit, so the text holds a single
  // control byte between the address and the port.
  const std::string refused("tcp://127.0.0.1\x01:80");
  {
    ProxyFrontend frontend(daemon_.provider);
    frontend.Start(net::Endpoint(refused), net::Endpoint(std::string("tcp://127.0.0.1:1")));
    auto failed = logs.FindTag("errorCode:PRX2");
    ASSERT_TRUE(failed);
    EXPECT_EQ(0u, failed->text.find("ProxyFrontend["));
    EXPECT_NE(std::string::npos, failed->text.find(" failed to listen on "));
    // This address would be usable, yet the call is refused: a frontend whose first Start failed
    // to listen still counts as started.
    frontend.Start(net::Endpoint(Tcp(testing::FreeLoopbackPort())), net::Endpoint(std::string("tcp://127.0.0.1:1")));
    auto again = logs.FindTag("errorCode:PRX0");
    ASSERT_TRUE(again);
    EXPECT_NE(std::string::npos, again->text.find("is already started"));
  }
  // Starting twice and stopping without a start share one tag, so the earlier line must go before
  // the next search.
  logs.Clear();
  { ProxyFrontend idle(daemon_.provider); }
  auto stopped = logs.FindTag("errorCode:PRX0");
  ASSERT_TRUE(stopped);
  EXPECT_NE(std::string::npos, stopped->text.find("is already stopped"));
}

// The backend's service method called with server contexts of each connection kind.
TEST_F(ProxyEdgeTest, OnlyLocalOrValidatedCallersAreServed) {
  BulkTarget target(BulkTarget::Silent);
  ProxyBackend::Options options;
  options.endpoint = net::Endpoint(Tcp(target.port()));
  ProxyBackend backend(daemon_.provider, options);
  const testing::TestCert cert = testing::CertFactory::SelfSigned();
  const net::PeerAuthentication validated(net::X509Certificate::FromPemData(cert.CertPem()));
  const struct {
    const char* remote;
    // The rule under test: a Unix socket or a loopback address, IPv4 or IPv6, is served without a
    // certificate, and any other address only with an authenticated peer.
    bool tls_peer;
    bool served;
  } cases[] = {
      {"unix://...(pid:1)", false, true},    {"tcp://127.0.0.1:40000", false, true},
      {"tcp://::1:40000", false, true},      {"ssl-tcp://192.0.2.7:40000", true, true},
      {"tcp://192.0.2.7:40000", false, false},
  };
  // Running total of served callers. The target counts its connections across all cases, so each
  // served case waits for one more than the case before.
  int connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    testing::LogCapture logs(log_level::kError);
    const rpc::ServerContext server_context(net::Endpoint(std::string(c.remote)),
                                            c.tls_peer ? validated : net::PeerAuthentication());
    rpc::CallContext context(server_context);
    auto call = testing::RecordingProxyCall::Make();
    // Calls the service method directly with a made-up context, so a remote address can be tested
    // without a connection from there. A null observer means the call was refused.
    rpc::CallObserver<ProxyStream::Message>* observer = backend.service().Stream(&context, call);
    if (c.served) {
      ASSERT_NE(nullptr, observer);
      ++connections;
      EXPECT_TRUE(target.WaitAccepted(connections, seconds(10)));
      observer->CallStatus(rpc::Status(rpc::Status::CANCELED));  // deletes itself
      // The call had already ended when its status came in, so the stream must not end it again.
      EXPECT_EQ(0, call->recorder().ends());
    } else {
      EXPECT_EQ(nullptr, observer);
      EXPECT_EQ(std::vector<int32_t>{rpc::Status::PERMISSION_DENIED}, call->recorder().errors());
      auto line = logs.FindTag("errorCode:PRX102");
      ASSERT_TRUE(line);
      EXPECT_NE(std::string::npos, line->text.find("rejecting incoming stream from tcp://192.0.2.7:40000 - peer not trusted"));
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return backend.size() == 0; }));
  // Four of the five callers are served. Equal counts show that the refused one caused no
  // connection to the target.
  EXPECT_EQ(connections, target.accepted());
}

TEST_F(ProxyEdgeTest, ASecondBackendIsRefusedAndItsDestructionLeavesTheFirstServing) {
  BulkTarget target(BulkTarget::Silent);
  ProxyBackend::Options options;
  options.endpoint = net::Endpoint(Tcp(target.port()));
  ProxyBackend first(daemon_.provider, options);
  {
    testing::LogCapture logs(log_level::kError);
    // The constructor still completes: the refusal shows only in the log. The object goes out of
    // scope with this block and must not remove the first backend's registration.
    ProxyBackend second(daemon_.provider, options);
    EXPECT_TRUE(logs.FindTag("errorCode:RPC500"));
  }
  rpc::RpcServiceRegistry& registry = daemon_.provider.rpc().registry();
  // The cast gives both sides the same pointer type, so this compares the registered object itself
  // and not just the service name.
  EXPECT_EQ(static_cast<rpc::ServiceBase*>(&first.service()),
            registry.GetServiceInfo("ostrim.kova.net.NetProxy").service);
  EXPECT_NE(nullptr, registry.GetMethod("ostrim.kova.net.NetProxy/Stream"));
}

}  // namespace
}  // namespace proxy
}  // namespace kova
