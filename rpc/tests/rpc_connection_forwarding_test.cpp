// RpcConnection forwarding: a gateway between a client and a backend (two loopback pairs, the
// gateway's accepted side forwarding to its outgoing side through the fake forwarder), the
// patched and unchanged opens, the "source-connection-thumbprint" header, close-streams on
// either leg, a patch failure, and forwarders released when the transport is gone.
#include <algorithm>
#include <cctype>
#include <future>
#include <mutex>
#include <vector>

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

// Receive windows of the three parties (0: none) and the client's frame layout.
struct Windows {
  uint64_t client = 0;
  uint64_t gateway_in = 0;  // the gateway's side towards the client
  uint64_t backend = 0;
  bool legacy_client = false;
};

// client -> [gateway in | gateway out] -> backend
struct Gateway {
  Gateway(RpcPairOptions::Kind front_kind, bool insert_thumbprint, bool client_certificate = true,
          const Windows& windows = Windows()) {
    RpcPairOptions front_options = QuietPair(front_kind);
    front_options.server_insert_thumbprint = insert_thumbprint;
    front_options.client_certificate = client_certificate;
    front_options.client_options.rx_window = windows.client;
    front_options.server_options.rx_window = windows.gateway_in;
    if (windows.legacy_client) {
      front_options.client_options.internal = RpcConnectionOptions::Internal();
      front_options.client_options.internal->force_legacy_format = true;
    }
    front.reset(new RpcConnectionPair(front_options, front_dir.path()));
    RpcPairOptions back_options = QuietPair();
    back_options.server_options.rx_window = windows.backend;
    back.reset(new RpcConnectionPair(back_options, back_dir.path()));
    // Both legs belong to the gateway's transport, which forwards.
    front->server_transport->SetForwarding(true);
    front->server_transport->AddLocalId("gw-id");
    back->client_transport->SetForwarding(true);
    // A backend with a window takes only streams with one.
    back->server_transport->registry().AddService("svc", RpcChannelOptions(), windows.backend != 0 ? 65536 : 0);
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

  // Opens `id` to "svc" through the gateway's own id; the backend's channel of it, null when
  // it did not open.
  boost::shared_ptr<kova::testing::FakeRpcChannel> OpenToBackend(const boost::uuids::uuid& id) {
    KovaRpcMessage open = OpenStream(id, "svc");
    open.set_destination("gw-id");
    const size_t before = back->server_factory->channels().size();
    if (!Open(open) || !WaitUntil([&] { return back->server_factory->channels().size() > before; })) return nullptr;
    return back->server_factory->channels().back();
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
// Payload the gateway forwards, and payload of messages it refuses, leave this hop: the window
// it announces grows with them, so a client sending ten times the window never sees 56.
TEST(RpcConnectionForwardingTest, ForwardedAndRefusedPayloadKeepTheGatewaysWindowOpen) {
  Windows windows;
  windows.gateway_in = 1000;
  Gateway gateway(RpcPairOptions::Kind::kUnix, false, true, windows);
  ASSERT_TRUE(gateway.Start());
  boost::shared_ptr<RpcConnection> client = gateway.front->client;
  const boost::uuids::uuid id = NewId();
  auto backend_channel = gateway.OpenToBackend(id);
  ASSERT_TRUE(backend_channel);
  // A stream the gateway does not know: each message is refused with a reply carrying the
  // gateway's window.
  const boost::uuids::uuid stray_id = NewId();
  auto replies = boost::make_shared<kova::testing::FakeRpcChannel>(stray_id, client);
  ASSERT_TRUE(client->RegisterChannel(replies));
  const size_t rounds = 20;
  for (size_t i = 0; i < rounds; ++i) {
    KovaRpcMessage data = PayloadMessage(id, 400);
    ASSERT_EQ(client->Send(data, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS) << i;
    KovaRpcMessage stray = PayloadMessage(stray_id, 100);
    ASSERT_EQ(client->Send(stray, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS) << i;
    ASSERT_TRUE(WaitUntil([&] { return replies->received().size() == i + 1; })) << i;
  }
  EXPECT_TRUE(client->remote_flow_control());
  EXPECT_GE(client->remote_byte_offset(), windows.gateway_in + rounds * 500);
  EXPECT_TRUE(WaitUntil([&] { return backend_channel->received().size() == rounds; }));
}

// A connection window update names the window of one hop. The gateway takes the one in a
// forwarded frame as its own peer's window and removes it, so the next hop never applies it;
// in both directions and whatever the client's layout.
TEST(RpcConnectionForwardingTest, ForwardedFramesNeverCarryThePreviousHopsWindow) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy client" : "version-2 client");
    Windows windows;
    windows.client = 50000;
    windows.backend = 70000;
    windows.legacy_client = legacy;
    Gateway gateway(RpcPairOptions::Kind::kUnix, false, true, windows);
    ASSERT_TRUE(gateway.Start());
    const boost::uuids::uuid id = NewId();
    auto client_channel = boost::make_shared<kova::testing::FakeRpcChannel>(id, gateway.front->client);
    ASSERT_TRUE(gateway.front->client->RegisterChannel(client_channel));
    auto backend_channel = gateway.OpenToBackend(id);
    ASSERT_TRUE(backend_channel);
    KovaRpcMessage data = PayloadMessage(id, 10, 'c');
    ASSERT_EQ(gateway.front->client->Send(data, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return backend_channel->received().size() == 1; }));
    EXPECT_FALSE(backend_channel->received()[0].has_connection_byte_offset());
    EXPECT_EQ(backend_channel->received()[0].get_payload().size(), 10u);
    EXPECT_FALSE(gateway.back->server->remote_flow_control());
    EXPECT_EQ(gateway.gw_in()->remote_byte_offset(), windows.client);

    KovaRpcMessage answer = PayloadMessage(id, 12, 'b');
    ASSERT_EQ(gateway.back->server->Send(answer, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return client_channel->received().size() == 1; }));
    EXPECT_FALSE(client_channel->received()[0].has_connection_byte_offset());
    EXPECT_EQ(client_channel->received()[0].get_payload().size(), 12u);
    EXPECT_FALSE(gateway.front->client->remote_flow_control());
    EXPECT_EQ(gateway.gw_out()->remote_byte_offset(), windows.backend);
  }
}

// The forwarder reaches the other connection and takes its lock: the source's own lock must be
// free meanwhile, or two gateways forwarding to each other take the locks in opposite orders.
TEST(RpcConnectionForwardingTest, FramesAreHandedToTheForwarderOutsideTheSourcesLock) {
  Gateway gateway(RpcPairOptions::Kind::kUnix, false);
  ASSERT_TRUE(gateway.Start());
  const boost::uuids::uuid id = NewId();
  auto forwarder = boost::make_shared<FakeStreamForwarder>(id, RPC_STREAM_PRIORITY_NORMAL);
  std::mutex mutex;
  std::vector<std::future<uint64_t>> probes;  // kept past the Send: a blocked one waits for it
  size_t sends = 0;
  size_t free_locks = 0;
  forwarder->SetOnSend([&](RpcConnection& from) {
    // Another thread takes the source's lock, as the other gateway's forwarding would.
    std::future<uint64_t> probe = std::async(std::launch::async, [&from] { return from.tx_dropped(); });
    const bool free = probe.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    std::lock_guard<std::mutex> guard(mutex);
    ++sends;
    if (free) ++free_locks;
    probes.push_back(std::move(probe));
  });
  gateway.front->server_transport->remote().ScriptForwarder(forwarder);
  KovaRpcMessage open = OpenStream(id, "svc");
  open.set_destination("gw-id");
  ASSERT_EQ(gateway.front->client->Send(open, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return !forwarder->frames().empty(); }));
  ASSERT_TRUE(forwarder->BindTo(gateway.gw_out()));
  KovaRpcMessage data = PayloadMessage(id, 5);
  ASSERT_EQ(gateway.front->client->Send(data, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return forwarder->frames().size() == 2; }));
  std::lock_guard<std::mutex> guard(mutex);
  EXPECT_EQ(sends, 2u);
  EXPECT_EQ(free_locks, sends);
}

// A backend that stops reading: the gateway's queue towards it stays near its bound, the
// gateway stops reading the client meanwhile, and once the backend reads again every frame
// arrives, in order.
TEST(RpcConnectionForwardingTest, SlowDestinationPausesTheSourceAndLosesNothing) {
  Gateway gateway(RpcPairOptions::Kind::kUnix, false);
  ASSERT_TRUE(gateway.Start());
  const boost::uuids::uuid id = NewId();
  auto backend_channel = gateway.OpenToBackend(id);
  ASSERT_TRUE(backend_channel);
  // The backend's channel holds what it receives, so the backend pauses its reading at 2000
  // and the gateway's writes towards it stall once the socket is full.
  const size_t total = 8000;
  for (size_t i = 0; i < total; ++i) {
    KovaRpcMessage data = PayloadMessage(id, 1024, static_cast<char>('a' + i % 26));
    data.set_call_id(i);
    ASSERT_EQ(gateway.front->client->Send(data, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS);
  }
  // Both paused: the backend by its full channel, the gateway's side towards the client by the
  // queue towards the backend.
  ASSERT_TRUE(WaitUntil([&] { return gateway.back->server->reading() == 2 && gateway.gw_in()->reading() == 2; }));
  // Reading stops within a frame of the bound (the next read was already started).
  EXPECT_LE(gateway.gw_out()->EgressQueueSize(), RpcConnection::kForwardPauseThreshold + 1);
  EXPECT_EQ(gateway.gw_out()->tx_dropped(), 0u);
  ASSERT_TRUE(WaitUntil(
      [&] {
        backend_channel->DequeueAndConsume(total);
        return backend_channel->received().size() == total;
      },
      std::chrono::seconds(30)));
  const auto received = backend_channel->received();
  for (size_t i = 0; i < total; ++i) ASSERT_EQ(received[i].call_id(), i);
  EXPECT_EQ(gateway.gw_out()->tx_dropped(), 0u);
}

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
