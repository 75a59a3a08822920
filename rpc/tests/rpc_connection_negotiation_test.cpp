// RpcConnection negotiation: version selection, the flags taken from the peer's settings, the
// settings each side sends (decoded by the independent Python decoder), the send format chosen
// from the frame that carried the peer's settings, repeated settings and the peer's net id.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "rpc/flowcontrol.h"
#include "rpc/log.h"
#include "rpc/remote_net_endpoint_id.h"
#include "rpc/rpc_version.h"
#include "rpc/tests/rpc_connection_test_util.h"
#include "testing/log_capture.h"
#include "testing/net/loop_thread.h"
#include "testing/outside_program.h"
#include "testing/temp_dir.h"

namespace kova {
namespace rpc {
namespace {

using namespace test;  // NOLINT
using kova::testing::RawRpcPeer;
using kova::testing::RpcConnectionPair;
using kova::testing::TempDir;
using kova::testing::WaitUntil;

// Keeps the order and the duplicates of its arguments, so that unsorted and repeated lists can be
// tested too.
google::protobuf::RepeatedField<uint32_t> List(std::initializer_list<uint32_t> values) {
  google::protobuf::RepeatedField<uint32_t> field;
  for (uint32_t v : values) field.Add(v);
  return field;
}

// A list and a single number are read differently. From a list the largest version that this side
// also has is taken, so 1 to 4 gives 3, and 4 and 5 give 0 for nothing in common. A single number
// acts as an upper bound, so even the largest 32-bit value gives 3.
TEST(RpcVersionTest, LargestCommonVersionOrZero) {
  EXPECT_EQ(SelectRpcVersion(List({1, 2, 3, 4})), 3u);
  EXPECT_EQ(SelectRpcVersion(List({5, 2, 2})), 2u);
  EXPECT_EQ(SelectRpcVersion(List({4, 5})), 0u);
  EXPECT_EQ(SelectRpcVersion(List({})), 0u);
  EXPECT_EQ(SelectRpcVersion(0u), 0u);
  EXPECT_EQ(SelectRpcVersion(2u), 2u);
  EXPECT_EQ(SelectRpcVersion(4294967295u), 3u);
}

// The scheme does not appear in the id, so plain and TLS endpoints at the same address get the
// same one. In socket paths each slash becomes a bar: "/x/y" turns into "|x|y". Other schemes give
// a fixed invalid text instead of an error.
TEST(RemoteNetEndpointIdTest, TcpSchemesUnixPathsAndOthers) {
  const struct {
    const char* uri;
    const char* id;
  } cases[] = {
      {"tcp://10.0.0.1:4000", "connection@10.0.0.1:4000"},  {"ssl://10.0.0.1:4000", "connection@10.0.0.1:4000"},
      {"ssl-tcp://10.0.0.1:4000", "connection@10.0.0.1:4000"}, {"unix:///var/run/a.sock", "connection@|var|run|a.sock"},
      {"ssl-unix:///x/y", "connection@|x|y"},                {"service://echo", "<INVALID>"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_remote_net_endpoint_id(net::Endpoint(c.uri)), c.id) << c.uri;
}

// Zero means no window, and 1 is already enough to switch flow control on. A connection that has a
// window turns down a stream without one and logs it, since the two would not agree on accounting.
// A connection without a window accepts such a stream.
TEST(FlowControlTest, WindowAndCoherence) {
  EXPECT_FALSE(flowcontrol::IsFlowControlEnabledForWindow(0));
  EXPECT_TRUE(flowcontrol::IsFlowControlEnabledForWindow(1));
  RpcConnectionOptions windowed = Quiet();
  windowed.rx_window = 1 << 20;
  Standalone with("tcp://127.0.0.1:1", RpcConnection::CONNECTION_TYPE_OUTGOING, windowed);
  Standalone without("tcp://127.0.0.1:1");
  kova::testing::LogCapture capture;
  EXPECT_TRUE(with.connection->IsLocalFlowControlEnabled());
  EXPECT_FALSE(flowcontrol::IsConnectionAcceptStreamWithWindow(with.connection, 0));
  EXPECT_TRUE(capture.FindTag("errorCode:RPC57").has_value());
  EXPECT_TRUE(flowcontrol::IsConnectionAcceptStreamWithWindow(with.connection, 100));
  EXPECT_TRUE(flowcontrol::IsConnectionAcceptStreamWithWindow(without.connection, 0));
}

// Each row feeds one settings message to a fresh connection. A version list is matched against the
// supported versions; a lone 3 counts as 2, while a greater lone number gives 3; neither field
// gives 1. In these rows version 3 has flow control on without a flag, and lower versions have it
// only when the peer's flag is 1.
TEST(RpcConnectionNegotiationTest, VersionAndFlagsFromThePeersSettings) {
  struct Case {
    const char* name;
    std::vector<uint32_t> versions;
    // Separate from `version` because a version sent as 0 is not the same as none: the first is
    // refused, the second is taken as version 1.
    bool has_version;
    uint32_t version;
    int flow_control;  // -1 absent
    int traces;        // -1 absent
    // When false, the two fields after it are not compared, as the loop leaves the row early.
    bool accepted;
    uint32_t chosen;
    bool flow_on;
  };
  const Case cases[] = {
      {"list 1-4", {1, 2, 3, 4}, false, 0, -1, -1, true, 3, true},
      {"list 2,5", {2, 5}, false, 0, -1, 1, true, 2, false},
      {"list 4,5", {4, 5}, false, 0, 1, 1, false, 0, false},
      {"single 3 read as 2", {}, true, 3, -1, -1, true, 2, false},
      {"single 1", {}, true, 1, -1, -1, true, 1, false},
      {"single 0", {}, true, 0, 1, -1, false, 0, false},
      {"largest 32-bit", {}, true, 4294967295u, -1, -1, true, 3, true},
      {"nothing, flag set", {}, false, 0, 1, -1, true, 1, true},
      {"nothing, flag absent", {}, false, 0, -1, -1, true, 1, false},
      {"list 1,2 flag 1", {1, 2}, false, 0, 1, 0, true, 2, true},
      {"list 1,2 flag 0", {1, 2}, false, 0, 0, -1, true, 2, false},
      {"list 3 no flag", {3}, false, 0, -1, -1, true, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Standalone s("tcp://127.0.0.1:1", RpcConnection::CONNECTION_TYPE_ACCEPTED);
    ostrim::kova::rpc::SettingsMsg settings;
    settings.add_endpoint_ids("peer");
    settings.add_services("svc");
    for (uint32_t v : c.versions) settings.add_versions(v);
    if (c.has_version) settings.set_version(c.version);
    if (c.flow_control >= 0) settings.set_flow_control(c.flow_control);
    if (c.traces >= 0) settings.set_traces(c.traces);
    // Set beforehand to a different reason, so that the version reason found in the refused rows
    // must have been written by the call.
    CloseReason reason = CLOSE_REASON_PROTOCOL_ERROR;
    EXPECT_EQ(s.connection->ProcessConnectionSettings(settings, *s.transport, reason), c.accepted);
    const ConnectionInfo info = s.connection->GetInfo();
    // Checked before the accepted and refused rows part: the peer's ids and services are kept even
    // when its version is refused, while the transport is told only about accepted settings.
    EXPECT_EQ(info.remote_endpoint_ids, std::vector<std::string>{"peer"});
    EXPECT_EQ(info.remote_services, std::vector<std::string>{"svc"});
    if (!c.accepted) {
      EXPECT_EQ(reason, CLOSE_REASON_VERSION_NOT_SUPPORTED);
      EXPECT_EQ(s.transport->settings_notices(), 0u);
      continue;
    }
    EXPECT_EQ(s.connection->rpc_version(), c.chosen);
    EXPECT_EQ(s.connection->flow_control_enabled(), c.flow_on);
    // An absent flag is -1 here and an explicit refusal is 0; both must leave traces off.
    EXPECT_EQ(s.connection->traces_enabled(), c.traces > 0);
    EXPECT_EQ(s.transport->settings_notices(), 1u);
  }
}

// No settings are exchanged, so this is the version a connection starts with. The configured
// number is capped at 3: 9 becomes 3 and is logged, while 2 and 0 stay as they are. Flow control
// starts on only where the result is 3.
TEST(RpcConnectionNegotiationTest, ConfiguredMaximumVersion) {
  kova::testing::LogCapture capture;
  kova::testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
  const struct {
    uint32_t configured;
    uint32_t version;
    bool flow_control;
  } cases[] = {{2, 2, false}, {9, 3, true}, {0, 0, false}, {3, 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    RpcConnectionOptions options = Quiet();
    // The internal options are filled in first because the next line writes through them.
    options.internal = RpcConnectionOptions::Internal();
    options.internal->rpc_version = c.configured;
    Standalone s("tcp://127.0.0.1:1", RpcConnection::CONNECTION_TYPE_OUTGOING, options);
    EXPECT_EQ(s.connection->rpc_version(), c.version);
    EXPECT_EQ(s.connection->flow_control_enabled(), c.flow_control);
  }
  EXPECT_TRUE(capture.FindText("Adjusting connection version local:(9) remote:(3)").has_value());
}

TEST(RpcConnectionNegotiationTest, SecondSettingsAreIgnoredAndThePeersNetIdIsRegistered) {
  kova::testing::LogCapture capture;
  RpcConnectionOptions options = Quiet();
  // Makes the connection add an id derived from its own endpoint to those the peer names; it is
  // expected ahead of the peer's "a".
  options.register_remote_net_endpoint_id = true;
  Standalone s("tcp://10.0.0.1:4000", RpcConnection::CONNECTION_TYPE_OUTGOING, options);
  ostrim::kova::rpc::SettingsMsg first;
  first.add_endpoint_ids("a");
  first.add_versions(2);
  ostrim::kova::rpc::SettingsMsg second;
  second.add_endpoint_ids("b");
  second.add_versions(3);
  CloseReason reason = CLOSE_REASON_UNKNOWN;
  EXPECT_TRUE(s.connection->ProcessConnectionSettings(first, *s.transport, reason));
  // Returns true although nothing is taken over: repeated settings are no reason to close. The
  // checks below show that "b" is missing, the version stays at 2 although 3 was offered, and the
  // transport was told once.
  EXPECT_TRUE(s.connection->ProcessConnectionSettings(second, *s.transport, reason));
  EXPECT_EQ(s.connection->GetInfo().remote_endpoint_ids,
            (std::vector<std::string>{"connection@10.0.0.1:4000", "a"}));
  EXPECT_EQ(s.connection->rpc_version(), 2u);
  EXPECT_TRUE(capture.FindText("Remote endpoint ids already set").has_value());
  EXPECT_EQ(s.transport->settings_notices(), 1u);
}

// The peer's settings in a legacy, tentative or version-2 frame choose the send format.
TEST(RpcConnectionNegotiationTest, SendFormatFollowsTheFrameThatCarriedTheSettings) {
  const KovaRpcMessage settings = PeerSettings();
  // The same two serialized parts go into each kind of frame, so the rows differ in the framing
  // and not in what the settings say.
  const std::string sc = settings.stream_control().SerializeAsString();
  const std::string fr = settings.frame_header().SerializeAsString();
  const boost::uuids::uuid nil = boost::uuids::uuid();
  const struct {
    const char* name;
    std::string bytes;
    bool force_legacy;
    RpcFrame::FrameFormat expected;
  } cases[] = {
      {"legacy", kova::testing::LegacyFrameBytes(nil, sc, fr, "", false), false, RpcFrame::FORMAT_LEGACY},
      {"tentative", kova::testing::LegacyFrameBytes(nil, sc, fr, "", true), false, RpcFrame::FORMAT_VERSION2},
      {"version 2", kova::testing::Version2FrameBytes(nil, {{2, sc}, {3, fr}}), false, RpcFrame::FORMAT_VERSION2},
      {"forced legacy", kova::testing::Version2FrameBytes(nil, {{2, sc}, {3, fr}}), true, RpcFrame::FORMAT_LEGACY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    kova::testing::RpcPairOptions options = QuietPair();
    // Forcing applies to the server only. It must win over the peer's version 2 frame, and it
    // already shows in the very first frame the server sends.
    if (c.force_legacy) {
      options.server_options.internal = RpcConnectionOptions::Internal();
      options.server_options.internal->force_legacy_format = true;
    }
    RpcConnectionPair pair(options, dir.path());
    pair.Listen();
    RawRpcPeer peer(pair.listen_uri());
    ASSERT_TRUE(pair.WaitServer());
    // The server sends its settings without waiting for the peer's, so one frame arrives before
    // the peer has written anything.
    ASSERT_TRUE(peer.WaitFrames(1));
    const auto sent = kova::testing::DecodeFrames(peer.Received());
    // Before the peer's settings: tentative, or legacy when forced.
    EXPECT_EQ(sent[0].first_byte, c.force_legacy ? 0x00 : 0x81);
    peer.Write(c.bytes);
    // The callback marks the point where the peer's settings have been handled; the format is not
    // settled before that.
    ASSERT_TRUE(WaitUntil([&] { return pair.server_negotiated.load() == 1; }));
    EXPECT_EQ(pair.server->frame_format(), c.expected);
    // A second settings message: still connected, no second negotiation callback.
    peer.Write(kova::testing::LegacyFrameBytes(nil, sc, fr, "", false));
    KovaRpcMessage ask;
    ask.set_stream_id(NewId());
    // An ack for a stream the server does not know makes it answer. Because it was written after
    // the second settings, the answer, which is the second frame after the server's own settings,
    // shows that those have been read.
    ask.mutable_stream_control()->set_ack_stream(true);
    peer.Write(kova::testing::MessageBytes(ask));
    ASSERT_TRUE(peer.WaitFrames(2));
    // Repeated settings leave ids and version alone but do choose the format again. In the
    // tentative and version 2 rows it therefore moves from version 2 to legacy.
    EXPECT_EQ(pair.server->frame_format(), RpcFrame::FORMAT_LEGACY);  // chosen again: a legacy frame
    EXPECT_EQ(pair.server->state(), RpcConnection::CONNECTION_STATE_CONNECTED);
    EXPECT_EQ(pair.server_negotiated.load(), 1);
    EXPECT_EQ(pair.server->GetInfo().remote_endpoint_ids, std::vector<std::string>{"raw-peer"});
  }
}

// The negotiation callback runs once and without the connection's lock: another thread can take
// the lock while it runs.
TEST(RpcConnectionNegotiationTest, NegotiationCallbackRunsOnceOutsideTheLock) {
  TempDir dir;
  RpcConnectionPair pair(QuietPair(), dir.path());
  pair.Listen();
  RawRpcPeer peer(pair.listen_uri());
  ASSERT_TRUE(pair.WaitServer());
  boost::shared_ptr<RpcConnection> server = pair.server;
  std::atomic<int> calls{0};
  std::atomic<bool> other_thread_got_the_lock{false};
  // Replaces the pair's callback before the peer has sent its settings, so this is the one that
  // negotiation calls. It holds its own reference to the server for use by the helper thread.
  pair.server->Accept([&, server](const boost::system::error_code& ec) {
    EXPECT_FALSE(ec);
    ++calls;
    // ToString takes the connection's lock. Detached, so that a held lock fails the wait
    // instead of hanging the test.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> taken = done->get_future();
    // The thread owns copies of the server pointer and the promise. If the wait gives up after ten
    // seconds, it can still finish later without touching locals that are gone.
    std::thread([server, done] {
      server->ToString();
      done->set_value();
    }).detach();
    other_thread_got_the_lock = taken.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!other_thread_got_the_lock) ADD_FAILURE() << "the lock is held around the negotiation callback";
  });
  peer.Write(kova::testing::MessageBytes(PeerSettings()));
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
  // A second settings message, then an ack for an unknown stream whose answer shows that the
  // settings were read.
  KovaRpcMessage ask;
  ask.set_stream_id(NewId());
  ask.mutable_stream_control()->set_ack_stream(true);
  // Both messages go out in one write, with the settings in front, so the answer to the ack cannot
  // come before the repeated settings were handled.
  peer.Write(kova::testing::MessageBytes(PeerSettings()) + kova::testing::MessageBytes(ask));
  ASSERT_TRUE(peer.WaitFrames(2));
  // Lets work already queued on the loop finish, so that a second callback posted there would be
  // counted below.
  pair.env().RunOnLoop([] {});
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(other_thread_got_the_lock.load());
  EXPECT_EQ(pair.server->state(), RpcConnection::CONNECTION_STATE_CONNECTED);
}

// What each side sends first, decoded from the relay's recording by the Python decoder.
TEST(RpcConnectionNegotiationTest, SettingsOnTheWireDecodedIndependently) {
  TempDir dir;
  kova::testing::RpcPairOptions options = QuietPair();
  options.relay = true;
  RpcConnectionPair pair(options, dir.path());
  // The services are added before the start so that they are already in the settings the server
  // sends. The client's registry stays empty, which gives the empty list in its line of the
  // output.
  pair.server_transport->registry().AddService("echo");
  pair.server_transport->registry().AddService("time");
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(pair.WaitNegotiated());
  const std::string to_client = pair.relay()->Recorded(kova::testing::ByteRelay::kToClient);
  const std::string to_server = pair.relay()->Recorded(kova::testing::ByteRelay::kToServer);
  for (const auto& side : {std::make_pair(std::string("to_client"), to_client),
                           std::make_pair(std::string("to_server"), to_server)}) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // Python opens it.
    std::ofstream(dir.File(side.first + ".bin"), std::ios::binary) << side.second;
  }
  // The script decodes only the first frame of each recording, the settings, using the Python
  // decoder and protobuf classes rather than the C++ code under test. An error on either side of
  // the C++ encoding and decoding therefore cannot cancel itself out.
  const std::string script =
      "import sys\n"
      "sys.path.insert(0, '" KOVA_SOURCE_DIR "/testing/rpc')\n"
      "import frame_decoder as d\n"
      "d.set_module_path('" KOVA_PYTHON_MODULES "')\n"
      "pb = d.rpc_pb2()\n"
      "for name in ('to_client', 'to_server'):\n"
      "  f = d.decode_stream(open(sys.argv[1] + '/' + name + '.bin', 'rb').read())[0]\n"
      "  m = pb.FrameMsg(); m.ParseFromString(f.frame)\n"
      "  s = m.settings\n"
      "  print(name, f.format, f.stream_id.int, list(s.endpoint_ids), list(s.services), s.version,"
      " list(s.versions), s.flow_control, s.traces)\n";
  std::ofstream(dir.File("decode.py")) << script;
  kova::testing::OutsideProgram python({"/usr/bin/python3", dir.File("decode.py"), dir.path()});
  ASSERT_TRUE(python.WaitForExit()) << python.Output();
  // The columns are the side, frame format, stream id, endpoint ids, services, single version,
  // version list, flow control and traces. The single version says 2 although the list goes up to
  // 3, which fits the table above, where a lone 3 is read as 2.
  EXPECT_EQ(python.Output(),
            "to_client 2 0 [b'server-id'] [b'echo', b'time'] 2 [1, 2, 3] 1 1\n"
            "to_server 2 0 [b'client-id'] [] 2 [1, 2, 3] 1 1\n");
}

}  // namespace
}  // namespace rpc
}  // namespace kova
