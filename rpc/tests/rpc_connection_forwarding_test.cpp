// RpcConnection forwarding: a gateway between a client and a backend (two loopback pairs, the
// gateway's accepted side forwarding to its outgoing side through the fake forwarder), the
// patched and unchanged opens, the "source-connection-thumbprint" header, close-streams on
// either leg, a patch failure, and forwarders released when the transport is gone.
#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "rpc/log.h"
#include "rpc/tests/rpc_connection_test_util.h"
#include "testing/log_capture.h"
#include "testing/net/loop_thread.h"
#include "testing/outside_program.h"
#include "testing/temp_dir.h"

namespace kova {
namespace rpc {
namespace {

using namespace test;  // NOLINT
using kova::testing::FakeStreamForwarder;
using kova::testing::RpcConnectionPair;
using kova::testing::RpcPairOptions;
using kova::testing::TempDir;
using kova::testing::WaitUntil;

size_t CountThumbprints(const KovaRpcMessage& message, std::string* value = nullptr) {
  size_t n = 0;
  for (const auto& header : message.header().header()) {
    if (header.key() != kSourceConnectionThumbprintKey) continue;
    ++n;
    if (value) *value = header.value();
  }
  return n;
}

void Forge(KovaRpcMessage& message) {
  auto* header = message.mutable_header()->add_header();
  header->set_key(kSourceConnectionThumbprintKey);
  header->set_value(std::string(64, 'f'));
}

// client -> [gateway in | gateway out] -> backend
struct Gateway {
  Gateway(RpcPairOptions::Kind front_kind, bool insert_thumbprint, bool client_certificate = true) {
    RpcPairOptions front_options = QuietPair(front_kind);
    front_options.server_insert_thumbprint = insert_thumbprint;
    front_options.client_certificate = client_certificate;
    front.reset(new RpcConnectionPair(front_options, front_dir.path()));
    back.reset(new RpcConnectionPair(QuietPair(), back_dir.path()));
    // Both legs belong to the gateway's transport, which forwards.
    front->server_transport->SetForwarding(true);
    front->server_transport->AddLocalId("gw-id");
    back->client_transport->SetForwarding(true);
    back->server_transport->registry().AddService("svc");
  }
  bool Start() { return front->Start() && front->WaitNegotiated() && back->Start() && back->WaitNegotiated(); }
  boost::shared_ptr<RpcConnection> gw_in() { return front->server; }
  boost::shared_ptr<RpcConnection> gw_out() { return back->client; }

  // Opens `id` from the client through a scripted forwarder that binds to the gateway's
  // outgoing side once the open reached it.
  boost::shared_ptr<FakeStreamForwarder> Open(KovaRpcMessage open) {
    auto forwarder = boost::make_shared<FakeStreamForwarder>(open.stream_id(), RPC_STREAM_PRIORITY_NORMAL);
    front->server_transport->remote().ScriptForwarder(forwarder);
    front->client->Send(open, RPC_STREAM_PRIORITY_NORMAL);
    if (!WaitUntil([&] { return !forwarder->frames().empty(); })) return nullptr;
    forwarder->BindTo(gw_out());
    return forwarder;
  }

  TempDir front_dir;
  TempDir back_dir;
  std::unique_ptr<RpcConnectionPair> front;
  std::unique_ptr<RpcConnectionPair> back;
};

TEST(RpcConnectionForwardingTest, OpenToTheGatewaysOwnIdLosesOnlyItsDestination) {
  Gateway gateway(RpcPairOptions::Kind::kUnix, false);
  ASSERT_TRUE(gateway.Start());
  const boost::uuids::uuid id = NewId();
  KovaRpcMessage open = OpenStream(id, "svc");
  open.set_destination("gw-id");
  open.set_call_id(9);
  auto forwarder = gateway.Open(open);
  ASSERT_TRUE(forwarder);
  const auto requests = gateway.front->server_transport->remote().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].destination, "service://svc");
  EXPECT_EQ(requests[0].source, gateway.gw_in());
  KovaRpcMessage forwarded;
  ASSERT_TRUE(forwarded.Deserialize(forwarder->frames().at(0)));
  EXPECT_FALSE(forwarded.has_destination());
  EXPECT_EQ(forwarded.service(), "svc");
  EXPECT_EQ(forwarded.frame_header().SerializeAsString(), open.frame_header().SerializeAsString());
  EXPECT_EQ(forwarder->opens(), std::vector<bool>{true});
  // The backend serves the stream.
  ASSERT_TRUE(WaitUntil([&] { return gateway.back->server_factory->channels().size() == 1; }));
  EXPECT_EQ(gateway.back->server_factory->server_calls().at(0).stream_id, id);
  // Later frames pass undecoded; a close-stream from the client is not forwarded and both legs
  // get a fresh one.
  KovaRpcMessage data = PayloadMessage(id, 5);
  gateway.front->client->Send(data, RPC_STREAM_PRIORITY_NORMAL);
  auto backend_channel = gateway.back->server_factory->channels().at(0);
  ASSERT_TRUE(WaitUntil([&] { return backend_channel->received().size() == 1; }));
  EXPECT_EQ(forwarder->frames().size(), 2u);
  KovaRpcMessage close;
  close.set_stream_id(id);
  close.mutable_stream_control()->set_close_stream(true);
  gateway.front->client->Send(close, RPC_STREAM_PRIORITY_NORMAL);
  ASSERT_TRUE(WaitUntil([&] { return backend_channel->CountCalls("Close(0,4)") == 1; }));
  EXPECT_EQ(forwarder->frames().size(), 2u);  // the close itself was not handed on
  EXPECT_EQ(forwarder->release_calls(), 2u);      // once from each leg's release
}

// The backend's close-stream ends at the gateway too: not handed on, the forwarder released
// from both legs, and each side gets a fresh close-stream of the gateway.
TEST(RpcConnectionForwardingTest, CloseStreamFromTheBackendIsNotForwardedAndBothSidesGetAFreshOne) {
  Gateway gateway(RpcPairOptions::Kind::kUnix, false);
  ASSERT_TRUE(gateway.Start());
  const boost::uuids::uuid id = NewId();
  auto client_channel = boost::make_shared<kova::testing::FakeRpcChannel>(id, gateway.front->client);
  ASSERT_TRUE(gateway.front->client->RegisterChannel(client_channel));
  KovaRpcMessage open = OpenStream(id, "svc");
  open.set_destination("gw-id");
  auto forwarder = gateway.Open(open);
  ASSERT_TRUE(forwarder);
  ASSERT_TRUE(WaitUntil([&] { return gateway.back->server_factory->channels().size() == 1; }));
  auto backend_channel = gateway.back->server_factory->channels().at(0);
  const size_t handed = forwarder->frames().size();
  KovaRpcMessage close;
  close.set_stream_id(id);
  close.mutable_stream_control()->set_close_stream(true);
  ASSERT_EQ(gateway.back->server->Send(close, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return client_channel->CountCalls("Close(0,4)") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return backend_channel->CountCalls("Close(0,4)") == 1; }));
  EXPECT_EQ(forwarder->frames().size(), handed);
  EXPECT_EQ(forwarder->release_calls(), 2u);
  EXPECT_TRUE(client_channel->received().empty());
}

TEST(RpcConnectionForwardingTest, OpenToARemoteIdGoesOnUnchanged) {
  Gateway gateway(RpcPairOptions::Kind::kUnix, true);
  ASSERT_TRUE(gateway.Start());
  KovaRpcMessage open = OpenStream(NewId(), "svc");
  open.set_destination("backend-id");
  auto forwarder = gateway.Open(open);
  ASSERT_TRUE(forwarder);
  EXPECT_EQ(gateway.front->server_transport->remote().requests().at(0).destination, "kova://backend-id");
  KovaRpcMessage forwarded;
  ASSERT_TRUE(forwarded.Deserialize(forwarder->frames().at(0)));
  EXPECT_EQ(forwarded.destination(), "backend-id");
  EXPECT_EQ(CountThumbprints(forwarded), 0u);
}

std::string OpensslFingerprint(const kova::testing::TestCert& cert, const TempDir& dir) {
  cert.WriteCertPem(dir.File("client.pem"));
  kova::testing::OutsideProgram x509({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                                      dir.File("client.pem")});
  x509.WaitForExit();
  std::string text = x509.Output();
  text = text.substr(text.find('=') + 1);
  std::string hex;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
  }
  return hex;
}

// Over TLS the gateway vouches for the client: one header, the client certificate's digest, on
// the open and on a later call's opening message (where the server reads a call's headers); a
// header the client made is removed from every frame, with the switch on or off.
TEST(RpcConnectionForwardingTest, ThumbprintIsTheClientCertificatesAndForgedOnesAreRemoved) {
  for (bool insert : {true, false}) {
    SCOPED_TRACE(insert ? "switch on" : "switch off");
    Gateway gateway(RpcPairOptions::Kind::kTls, insert);
    ASSERT_TRUE(gateway.Start());
    const boost::uuids::uuid id = NewId();
    KovaRpcMessage open = OpenStream(id, "svc");
    open.set_destination("gw-id");
    Forge(open);
    auto forwarder = gateway.Open(open);
    ASSERT_TRUE(forwarder);
    KovaRpcMessage forwarded;
    ASSERT_TRUE(forwarded.Deserialize(forwarder->frames().at(0)));
    EXPECT_FALSE(forwarded.has_destination());
    std::string value;
    EXPECT_EQ(CountThumbprints(forwarded, &value), insert ? 1u : 0u);
    if (insert) {
      EXPECT_EQ(value, OpensslFingerprint(gateway.front->peers->client, gateway.front_dir));
    }

    KovaRpcMessage call = PayloadMessage(id, 6);
    call.set_method_name("Do");
    Forge(call);
    gateway.front->client->Send(call, RPC_STREAM_PRIORITY_NORMAL);
    ASSERT_TRUE(WaitUntil([&] { return forwarder->frames().size() == 2; }));
    auto backend_channel = gateway.back->server_factory->channels();
    ASSERT_TRUE(WaitUntil([&] {
      backend_channel = gateway.back->server_factory->channels();
      return !backend_channel.empty() && backend_channel[0]->received().size() == 1;
    }));
    const KovaRpcMessage relayed = backend_channel[0]->received().at(0);
    std::string relayed_value;
    EXPECT_EQ(CountThumbprints(relayed, &relayed_value), insert ? 1u : 0u);
    if (insert) {
      EXPECT_EQ(relayed_value, OpensslFingerprint(gateway.front->peers->client, gateway.front_dir));
    }
    EXPECT_EQ(relayed.method_name(), "Do");
    EXPECT_EQ(relayed.payload_size(), 6u);

    // A later message of the call opens nothing: forged headers go, none is added.
    KovaRpcMessage next = PayloadMessage(id, 3);
    Forge(next);
    gateway.front->client->Send(next, RPC_STREAM_PRIORITY_NORMAL);
    ASSERT_TRUE(WaitUntil([&] { return backend_channel[0]->received().size() == 2; }));
    const KovaRpcMessage later = backend_channel[0]->received().at(1);
    EXPECT_EQ(CountThumbprints(later), 0u);
    EXPECT_EQ(later.payload_size(), 3u);
  }
}

TEST(RpcConnectionForwardingTest, NoThumbprintWithoutAClientCertificate) {
  Gateway gateway(RpcPairOptions::Kind::kUnix, true);
  ASSERT_TRUE(gateway.Start());
  KovaRpcMessage open = OpenStream(NewId(), "svc");
  open.set_destination("gw-id");
  auto forwarder = gateway.Open(open);
  ASSERT_TRUE(forwarder);
  KovaRpcMessage forwarded;
  ASSERT_TRUE(forwarded.Deserialize(forwarder->frames().at(0)));
  EXPECT_EQ(CountThumbprints(forwarded), 0u);
  EXPECT_FALSE(forwarded.has_destination());
}

TEST(RpcConnectionForwardingTest, FailuresReplyAndReleaseAndClosingWithoutTransportReleasesDirectly) {
  Gateway gateway(RpcPairOptions::Kind::kUnix, false);
  ASSERT_TRUE(gateway.Start());
  // No forwarder: the failure reply at once.
  KovaRpcMessage open = OpenStream(NewId(), "svc");
  auto client_channel = boost::make_shared<kova::testing::FakeRpcChannel>(open.stream_id(), gateway.front->client);
  ASSERT_TRUE(gateway.front->client->RegisterChannel(client_channel));
  gateway.front->client->Send(open, RPC_STREAM_PRIORITY_NORMAL);
  ASSERT_TRUE(WaitUntil([&] { return client_channel->received().size() == 1; }));
  const ostrim::kova::rpc::RpcStatusMsg status = client_channel->received().at(0).rpc_control().status();
  EXPECT_EQ(status.code(), Status::UNAVAILABLE);
  EXPECT_EQ(status.message(), "Requested service svc is not registered with forwarder. Check with service provider");

  // A forwarder that refuses the open is released and a close-stream goes back.
  KovaRpcMessage refused = OpenStream(NewId(), "svc");
  auto refused_channel = boost::make_shared<kova::testing::FakeRpcChannel>(refused.stream_id(), gateway.front->client);
  ASSERT_TRUE(gateway.front->client->RegisterChannel(refused_channel));
  auto refusing = boost::make_shared<FakeStreamForwarder>(refused.stream_id(), RPC_STREAM_PRIORITY_NORMAL);
  refusing->RefuseSends(true);
  gateway.front->server_transport->remote().ScriptForwarder(refusing);
  gateway.front->client->Send(refused, RPC_STREAM_PRIORITY_NORMAL);
  ASSERT_TRUE(WaitUntil([&] { return refused_channel->CountCalls("Close(0,4)") == 1; }));
  EXPECT_EQ(refusing->release_calls(), 1u);

  // Forwarders left when the gateway closes after its transport went are released directly.
  KovaRpcMessage kept = OpenStream(NewId(), "svc");
  kept.set_destination("gw-id");
  auto forwarder = gateway.Open(kept);
  ASSERT_TRUE(forwarder);
  gateway.front->DestroyTransport(true);
  kova::testing::LogCapture capture(log_level::kDebug);
  kova::testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
  gateway.gw_in()->Close(CLOSE_REASON_SHUTDOWN);
  EXPECT_TRUE(capture.FindText("Can't release stream forwarders to transport because it is already destroyed")
                  .has_value());
  // Once directly from the closing leg, once through the other leg's transport.
  EXPECT_EQ(forwarder->release_calls(), 2u);
  EXPECT_EQ(gateway.back->client_transport->remote().releases().size(), 1u);
  // The forwarder released its other leg, which sent the backend a close-stream.
  ASSERT_TRUE(WaitUntil([&] {
    auto channels = gateway.back->server_factory->channels();
    return !channels.empty() && channels.back()->CountCalls("Close(0,4)") == 1;
  }));
}

// A patch that cannot be made (the rebuilt open does not fit the layout) answers INTERNAL and
// hands the forwarder back.
TEST(RpcConnectionForwardingTest, PatchFailureRepliesInternalAndReleasesTheForwarder) {
  TempDir dir;
  RpcPairOptions options = QuietPair();
  options.server_insert_thumbprint = true;
  options.server_options.internal = RpcConnectionOptions::Internal();
  options.server_options.internal->force_legacy_format = true;
  RpcConnectionPair pair(options, dir.path());
  pair.server_transport->SetForwarding(true);
  pair.server_transport->AddLocalId("gw-id");
  pair.Listen();
  kova::testing::RawRpcPeer peer(pair.listen_uri());
  ASSERT_TRUE(pair.WaitServer());
  peer.Write(kova::testing::MessageBytes(PeerSettings()));
  ASSERT_TRUE(WaitUntil([&] { return pair.server_negotiated.load() == 1; }));
  // A version-2 open whose frame part is over what a legacy frame can carry.
  KovaRpcMessage open = OpenStream(NewId(), "svc");
  open.set_destination("gw-id");
  open.mutable_header()->set_context(std::string(70000, 'c'));
  auto forwarder = boost::make_shared<FakeStreamForwarder>(open.stream_id(), RPC_STREAM_PRIORITY_NORMAL);
  pair.server_transport->remote().ScriptForwarder(forwarder);
  kova::testing::LogCapture capture;
  peer.Write(kova::testing::Version2FrameBytes(open.stream_id(), {{2, open.stream_control().SerializeAsString()},
                                                                  {3, open.frame_header().SerializeAsString()}}));
  ASSERT_TRUE(peer.WaitFrames(2));
  const auto reply = kova::testing::DecodeFrames(peer.Received()).at(1);
  EXPECT_EQ(reply.message.rpc_control().status().code(), Status::INTERNAL);
  EXPECT_EQ(reply.message.rpc_control().status().message(), "Failed to setup forwarding for svc");
  EXPECT_TRUE(capture.FindTag("errorCode:RPC60").has_value());
  EXPECT_EQ(pair.server_transport->remote().releases().size(), 1u);
  EXPECT_EQ(forwarder->release_calls(), 1u);
  EXPECT_TRUE(forwarder->frames().empty());
}

// A later frame of a forwarded stream whose stream control does not parse closes the connection
// as a protocol error; it is not handed on.
TEST(RpcConnectionForwardingTest, ForwardedFrameWithUnreadableStreamControlClosesWithProtocolError) {
  TempDir dir;
  RpcPairOptions options = QuietPair();
  RpcConnectionPair pair(options, dir.path());
  pair.server_transport->SetForwarding(true);
  pair.server_transport->AddLocalId("gw-id");
  pair.Listen();
  kova::testing::RawRpcPeer peer(pair.listen_uri());
  ASSERT_TRUE(pair.WaitServer());
  peer.Write(kova::testing::MessageBytes(PeerSettings()));
  ASSERT_TRUE(WaitUntil([&] { return pair.server_negotiated.load() == 1; }));
  KovaRpcMessage open = OpenStream(NewId(), "svc");
  open.set_destination("gw-id");
  auto forwarder = boost::make_shared<FakeStreamForwarder>(open.stream_id(), RPC_STREAM_PRIORITY_NORMAL);
  pair.server_transport->remote().ScriptForwarder(forwarder);
  peer.Write(kova::testing::MessageBytes(open));
  ASSERT_TRUE(WaitUntil([&] { return forwarder->frames().size() == 1; }));
  kova::testing::LogCapture capture;
  peer.Write(kova::testing::LegacyFrameBytes(open.stream_id(), "\xff\xff\xff", "", "", true));
  ASSERT_TRUE(pair.server_closed.Wait());
  EXPECT_EQ(pair.server_closed.reasons(), std::vector<CloseReason>{CLOSE_REASON_PROTOCOL_ERROR});
  const auto logged = capture.FindTag("errorCode:RPC400");
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->level, log_level::kError);
  EXPECT_NE(logged->text.find("Failed to parse StreamControlMsg"), std::string::npos) << logged->text;
  EXPECT_EQ(forwarder->frames().size(), 1u);
}

}  // namespace
}  // namespace rpc
}  // namespace kova
