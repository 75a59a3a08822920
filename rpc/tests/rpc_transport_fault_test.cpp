// Faults around a client transport: a server process killed and restarted, a link cut during
// the negotiation (the harness relay), and an outside relay (socat) killed and restarted.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rpc/tests/rpc_transport_harness.h"
#include "testing/outside_program.h"
#include "testing/rpc/raw_rpc_peer.h"
#include "testing/rpc/rpc_connection_pair.h"
#include "testing/temp_dir.h"

namespace kova {
namespace rpc {
namespace test {
namespace {

constexpr const char* kServeVariable = "KOVA_RPC_TRANSPORT_TEST_SERVE";

std::string SelfPath() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The server process of the restart test: listens on the endpoint named in the environment
// until its stdin closes (or it is killed). Skipped in a normal run.
TEST(RpcTransportServerChild, Serve) {
  const char* uri = std::getenv(kServeVariable);
  if (!uri) GTEST_SKIP() << "only run as the server of RpcTransportFaultTest";
  Side server(7);
  server.transport->AddLocalEndpointId("child-server");
  server.transport->Listen(net::Endpoint(uri), net::ConnectionOptions(), QuietOptions(),
                           TransportInterface::ConnectionCallback());
  std::printf("serving %s\n", uri);
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
}

class RpcTransportFaultTest : public kova::testing::TempDirTest {
 protected:
  void SetUp() override {
    client_.transport->SetOnConnectionUp(up_.Handler());
    client_.transport->SetOnConnectionDown(down_.Handler());
  }
  std::unique_ptr<kova::testing::OutsideProgram> StartServer(const std::string& uri) {
    ::setenv(kServeVariable, uri.c_str(), 1);
    std::unique_ptr<kova::testing::OutsideProgram> server(
        new kova::testing::OutsideProgram({SelfPath(), "--gtest_filter=RpcTransportServerChild.Serve"}));
    ::unsetenv(kServeVariable);
    EXPECT_TRUE(server->WaitForOutput("serving"));
    return server;
  }
  void Get(const std::string& uri, Outcome& outcome) {
    client_.transport->GetConnection(net::Endpoint(uri), net::ConnectionOptions(), QuietOptions(),
                                     outcome.Callback());
    ASSERT_TRUE(outcome.Wait());
  }

  Side client_{2};
  EventLog up_, down_;
};

TEST_F(RpcTransportFaultTest, ServerKilledAndRestarted) {
  const uint16_t port = kova::testing::FreeLoopbackPort();
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
  std::unique_ptr<kova::testing::OutsideProgram> server = StartServer(uri);
  ASSERT_TRUE(server->WaitForTcpListen(port));
  Outcome first;
  Get(uri, first);
  ASSERT_FALSE(first.error()) << first.error().message();
  kova::testing::CloseRecorder closed;
  ASSERT_TRUE(first.connection()->RegisterOnClose(closed.Handler()));
  ASSERT_TRUE(WaitUntil([&] { return up_.count() == 1; }));

  ::kill(server->pid(), SIGKILL);
  server->Stop();
  ASSERT_TRUE(closed.Wait());
  // A reset or a clean end, as the connection tells it.
  EXPECT_TRUE(closed.reasons()[0] == CLOSE_REASON_NETWORK_ERROR || closed.reasons()[0] == CLOSE_REASON_CLOSED_BY_REMOTE)
      << CloseReasonToCStr(closed.reasons()[0]);
  ASSERT_TRUE(WaitUntil([&] { return down_.count() == 1; }));

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Outcome down;
    Get(uri, down);
    EXPECT_EQ(down.error().value(), ECONNREFUSED);  // and not EALREADY: nothing left in progress
    EXPECT_TRUE(down.connection());
  }

  server = StartServer(uri);
  ASSERT_TRUE(server->WaitForTcpListen(port));
  Outcome again;
  Get(uri, again);
  ASSERT_FALSE(again.error()) << again.error().message();
  EXPECT_NE(again.connection()->id(), first.connection()->id());
  EXPECT_EQ(boost::dynamic_pointer_cast<RpcConnection>(again.connection())->GetInfo().remote_endpoint_ids,
            std::vector<std::string>{"child-server"});
  ASSERT_TRUE(WaitUntil([&] { return up_.count() == 2; }));
  EXPECT_EQ(down_.count(), 1u);
  client_.Stop();
  server->Stop();
}

TEST_F(RpcTransportFaultTest, LinkCutDuringNegotiation) {
  Side server(1);
  const std::string target = dir() + "/server.sock";
  const std::string relayed = dir() + "/relay.sock";
  server.transport->Listen(net::Endpoint("unix://" + target), net::ConnectionOptions(), QuietOptions(),
                           TransportInterface::ConnectionCallback());
  kova::testing::ByteRelay relay(relayed, target);
  // The server's settings never reach the client; the link goes once the client's have passed.
  relay.Pause(kova::testing::ByteRelay::kToClient);
  const std::string uri = "unix://" + relayed;
  Outcome outcome;
  client_.transport->GetConnection(net::Endpoint(uri), net::ConnectionOptions(), QuietOptions(),
                                   outcome.Callback());
  ASSERT_TRUE(WaitUntil([&] { return !relay.Recorded(kova::testing::ByteRelay::kToServer).empty(); }));
  EXPECT_EQ(outcome.calls(), 0);
  // The server's settings, held in the relay, are the bytes that end the link.
  relay.CutAfter(kova::testing::ByteRelay::kToClient, 0, true);
  relay.Resume(kova::testing::ByteRelay::kToClient);
  ASSERT_TRUE(outcome.Wait());
  EXPECT_EQ(outcome.error(), Generic(ENOTCONN));
  EXPECT_TRUE(outcome.connection());
  EXPECT_EQ(up_.count(), 0u);
  // The endpoint is free again.
  const size_t calls = client_.net.new_connection_calls();
  Outcome next;
  client_.transport->GetConnection(net::Endpoint(uri), net::ConnectionOptions(), QuietOptions(), next.Callback());
  // A new connection is made (an endpoint left in progress would give EALREADY without one).
  EXPECT_EQ(client_.net.new_connection_calls(), calls + 1);
  client_.Stop();
}

TEST_F(RpcTransportFaultTest, OutsideRelayKilledAndRestarted) {
  Side server(1);
  const std::string target = dir() + "/server.sock";
  const std::string relayed = dir() + "/socat.sock";
  server.transport->Listen(net::Endpoint("unix://" + target), net::ConnectionOptions(), QuietOptions(),
                           TransportInterface::ConnectionCallback());
  auto start_relay = [&] {
    std::unique_ptr<kova::testing::OutsideProgram> relay(new kova::testing::OutsideProgram(
        {"socat", "UNIX-LISTEN:" + relayed + ",fork,unlink-early", "UNIX-CONNECT:" + target}));
    EXPECT_TRUE(relay->WaitForUnixSocket(relayed));
    return relay;
  };
  std::unique_ptr<kova::testing::OutsideProgram> relay = start_relay();
  const std::string uri = "unix://" + relayed;
  Outcome first;
  Get(uri, first);
  ASSERT_FALSE(first.error()) << first.error().message();
  kova::testing::CloseRecorder closed;
  ASSERT_TRUE(first.connection()->RegisterOnClose(closed.Handler()));

  relay->Stop();
  ASSERT_TRUE(closed.Wait());
  ASSERT_TRUE(WaitUntil([&] { return down_.count() == 1; }));

  relay = start_relay();
  Outcome again;
  Get(uri, again);
  ASSERT_FALSE(again.error()) << again.error().message();
  EXPECT_NE(again.connection()->id(), first.connection()->id());
  ASSERT_TRUE(WaitUntil([&] { return up_.count() == 2; }));
  client_.Stop();
  relay->Stop();
}

}  // namespace
}  // namespace test
}  // namespace rpc
}  // namespace kova
