// An outgoing TLS RpcConnection through socat, a real TLS server terminating the client's TLS and
// passing the bytes on to an accepted UNIX RpcConnection: negotiation and a few stream messages
// each way (no bulk through socat).
#include <gtest/gtest.h>

#include "net/security_context.h"
#include "rpc/tests/rpc_connection_test_util.h"
#include "testing/net/loop_thread.h"
#include "testing/net/tls_identities.h"
#include "testing/outside_program.h"
#include "testing/temp_dir.h"

namespace kova {
namespace rpc {
namespace {

using namespace test;  // NOLINT
using kova::testing::RpcConnectionPair;
using kova::testing::TempDir;
using kova::testing::WaitUntil;

TEST(RpcConnectionInteropTest, TlsClientThroughSocatReachesAUnixServer) {
  TempDir dir;
  RpcConnectionPair server_side(QuietPair(), dir.path());
  // The echo mode set here gives the client something to count later: each payload message it
  // sends should come back on the same stream.
  server_side.server_transport->registry().AddService("echo");
  server_side.server_factory->set_mode(kova::testing::FakeRpcChannel::Mode::kEcho);
  server_side.Listen();

  // socat presents the server certificate and key to the client, and its cafile lets it check the
  // certificate the client presents. Both ends therefore need identities that chain to this one
  // CA.
  const kova::testing::CaIssuedPeers peers = kova::testing::CaIssuedPair();
  peers.ca.WriteCertPem(dir.File("ca.pem"));
  peers.server.WriteCertPem(dir.File("srv.pem"));
  peers.server.WriteKeyPem(dir.File("srv.key"));
  const uint16_t port = kova::testing::FreeLoopbackPort();
  // Without socat's fork option this listener serves a single connection, so the client below must
  // be the one that gets it. The UNIX socket it connects to is already listening by then.
  kova::testing::OutsideProgram socat(
      {"socat", "OPENSSL-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,cert=" + dir.File("srv.pem") +
                    ",key=" + dir.File("srv.key") + ",cafile=" + dir.File("ca.pem"),
       "UNIX-CONNECT:" + dir.path() + "/rpc.sock"});
  ASSERT_TRUE(socat.WaitForTcpListen(port)) << socat.Output();

  kova::testing::TransportEnv& env = server_side.env();
  auto context = kova::testing::IdentityBuilder(peers.client);
  context->TrustStore_AddCertificate(kova::testing::ToX509Certificate(peers.ca));
  env.security().default_client_context(context->release());
  const std::string uri = "ssl://127.0.0.1:" + std::to_string(port);
  auto net_connection = env.transport()->NewConnection(net::Endpoint(uri), net::ConnectionOptions()).get_impl();
  // The connection gets only a weak pointer to the transport, so this local must stay in scope for
  // as long as the test uses the client.
  auto client_transport = boost::make_shared<kova::testing::FakeRpcTransport>();
  auto client_factory = boost::make_shared<kova::testing::FakeChannelFactory>();
  auto client = boost::make_shared<RpcConnection>(
      1, client_factory, boost::weak_ptr<Transport>(client_transport), net_connection, net::Endpoint(uri),
      RpcConnection::CONNECTION_TYPE_OUTGOING, Quiet(), boost::shared_ptr<RpcMetrics>(), env.dispatcher(),
      env.dispatcher(), env.timers(), false, false);
  std::atomic<int> negotiated{0};
  // The handler is handed to the client itself, so capturing a shared pointer could keep the
  // client alive through its own callback.
  boost::weak_ptr<RpcConnection> weak = client;
  client->InternalAsyncConnect(
      [weak](const boost::system::error_code& ec) {
        if (auto self = weak.lock()) {
          if (!ec) self->SecretStart({"tls-client"});
        }
      },
      [&](const boost::system::error_code& ec) {
        // An error leaves the count at 0, so a failed negotiation shows up as the wait below
        // timing out, with socat's output printed.
        if (!ec) ++negotiated;
      });
  ASSERT_TRUE(WaitUntil([&] { return negotiated.load() == 1; })) << socat.Output();
  ASSERT_TRUE(server_side.WaitServer());
  EXPECT_TRUE(WaitUntil([&] { return server_side.server_negotiated.load() == 1; }));
  // The certificate comes from the TLS leg, which ends at socat, while the endpoint id comes from
  // the RPC peer behind it.
  EXPECT_TRUE(static_cast<bool>(client->GetRemoteAuthentication().certificate()));
  EXPECT_EQ(client->GetInfo().remote_endpoint_ids, std::vector<std::string>{"server-id"});

  const boost::uuids::uuid id = NewId();
  auto channel = boost::make_shared<kova::testing::FakeRpcChannel>(id, client);
  // Registered before the open is sent, so that no echo can arrive ahead of its channel.
  ASSERT_TRUE(client->RegisterChannel(channel));
  KovaRpcMessage open = OpenStream(id, "echo");
  ASSERT_EQ(client->Send(open, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS);
  for (int i = 0; i < 5; ++i) {
    KovaRpcMessage message = PayloadMessage(id, 100 + i);
    ASSERT_EQ(client->Send(message, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS);
  }
  ASSERT_TRUE(WaitUntil([&] { return channel->received().size() == 5; })) << socat.Output();
  // Sizes run from 100 to 104, so finding 104 at index 4 shows the last echo came last.
  EXPECT_EQ(channel->received().at(4).payload_size(), 104u);
  // Closing the TLS side makes socat end its UNIX side too, which the accepted connection sees as
  // its own close.
  client->Close(CLOSE_REASON_CLOSED_BY_USER);
  EXPECT_TRUE(server_side.server_closed.Wait());
  env.RunOnLoop([] {});
  socat.Stop();
}

}  // namespace
}  // namespace rpc
}  // namespace kova
