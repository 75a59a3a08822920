// What an outgoing RpcConnection writes in the harness scenarios, recorded by the relay: the
// frames arrive whole and of the kinds sent, in the layout the connection chose. These
// recordings are the read-loop fuzz target's seeds: with KOVA_RECORD_FUZZ_SEEDS=<dir> each one is
// also written to <dir>/recorded_<scenario>.bin (the target plays the accepted side).
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/tests/rpc_connection_test_util.h"
#include "testing/net/loop_thread.h"
#include "testing/temp_dir.h"

namespace kova {
namespace rpc {
namespace {

using namespace test;  // NOLINT
using kova::testing::ByteRelay;
using kova::testing::DecodedFrame;
using kova::testing::RpcConnectionPair;
using kova::testing::RpcPairOptions;
using kova::testing::TempDir;
using kova::testing::WaitUntil;

// One letter per frame: S settings, K keep-alive request, A keep-alive response, O open,
// C close-stream, D any other stream message.
char Kind(const DecodedFrame& frame) {
  const KovaRpcMessage& m = frame.message;
  if (m.has_settings()) return 'S';
  if (m.has_keep_alive_request()) return 'K';
  if (m.has_keep_alive_response()) return 'A';
  if (m.stream_control().open_stream()) return 'O';
  if (m.stream_control().close_stream()) return 'C';
  return 'D';
}

std::string Kinds(const std::vector<DecodedFrame>& frames) {
  std::string kinds;
  for (const auto& frame : frames) kinds += Kind(frame);
  return kinds;
}

KovaRpcMessage Call(const boost::uuids::uuid& id, uint64_t call_id, const std::string& method, size_t size) {
  KovaRpcMessage message = PayloadMessage(id, size, static_cast<char>('a' + call_id));
  message.set_call_id(call_id);
  message.set_method_name(method);
  return message;
}

KovaRpcMessage Close(const boost::uuids::uuid& id) {
  KovaRpcMessage message;
  message.set_stream_id(id);
  message.mutable_stream_control()->set_close_stream(true);
  return message;
}

void Send(RpcConnection& connection, KovaRpcMessage message, RpcStreamPriority priority) {
  ASSERT_EQ(connection.Send(message, priority).code, Status::SUCCESS);
}

void Forge(KovaRpcMessage& message) {
  auto* header = message.mutable_header()->add_header();
  header->set_key(kSourceConnectionThumbprintKey);
  header->set_value(std::string(64, 'f'));
}

struct Scenario {
  const char* name;
  RpcPairOptions options;
  // Sends on the client and returns the frame kinds the server side must read, settings first.
  std::function<std::string(RpcConnectionPair&)> run;
  bool legacy;  // every frame legacy; else tentative until the peer's settings came, then version 2
};

struct KeepAliveCounts {
  size_t probes = 0;   // requests with even ids
  size_t pings = 0;    // requests with odd ids
  size_t answers = 0;  // responses
};

KeepAliveCounts CountKeepAlive(const std::vector<DecodedFrame>& frames) {
  KeepAliveCounts counts;
  for (const auto& frame : frames) {
    if (Kind(frame) == 'K') ++(frame.message.keep_alive_request().id() % 2 ? counts.pings : counts.probes);
    if (Kind(frame) == 'A') ++counts.answers;
  }
  return counts;
}

TEST(RpcConnectionSeedTest, WhatTheClientWritesArrivesWholeAndInItsLayout) {
  RpcPairOptions quiet = QuietPair();
  quiet.relay = true;
  RpcPairOptions legacy = quiet;
  legacy.client_options.internal = RpcConnectionOptions::Internal();
  legacy.client_options.internal->force_legacy_format = true;
  RpcPairOptions alive = quiet;
  alive.client_options = RpcConnectionOptions();  // keep-alive on
  alive.client_options.ping.enabled = true;
  alive.server_options = RpcConnectionOptions();

  // A served stream: open with stream settings, calls (one cancelled), a window update, close.
  auto echo_stream = [](RpcConnectionPair& pair) {
    const boost::uuids::uuid id = NewId();
    KovaRpcMessage open = OpenStream(id, "echo");
    auto* settings = open.mutable_stream_control()->mutable_stream_settings();
    for (uint32_t v = 1; v <= 3; ++v) settings->add_versions(v);
    settings->set_flow_control(1);
    settings->set_short_method_names(1);
    Send(*pair.client, open, RPC_STREAM_PRIORITY_NORMAL);
    for (uint64_t call = 1; call <= 3; ++call) {
      Send(*pair.client, Call(id, call, "Echo", 16 * call), RPC_STREAM_PRIORITY_NORMAL);
    }
    KovaRpcMessage cancel;
    cancel.set_stream_id(id);
    cancel.set_call_id(2);
    cancel.set_cancel_call(true);
    Send(*pair.client, cancel, RPC_STREAM_PRIORITY_HIGH);
    KovaRpcMessage window;
    window.set_stream_id(id);
    window.set_stream_byte_offset(4096);
    window.set_connection_byte_offset(65536);
    Send(*pair.client, window, RPC_STREAM_PRIORITY_NORMAL);
    Send(*pair.client, Close(id), RPC_STREAM_PRIORITY_NORMAL);
    return std::string("SODDDDDC");
  };
  // Opens a gateway forwards: to its own id (patched) and to another (unchanged), with forged
  // thumbprints on the open and on a later call.
  auto forwarded_streams = [](RpcConnectionPair& pair) {
    const boost::uuids::uuid local = NewId();
    const boost::uuids::uuid remote = NewId();
    KovaRpcMessage open = OpenStream(local, "svc");
    open.set_destination("fuzz-id");
    Forge(open);
    Send(*pair.client, open, RPC_STREAM_PRIORITY_NORMAL);
    KovaRpcMessage call = Call(local, 1, "Do", 6);
    Forge(call);
    Send(*pair.client, call, RPC_STREAM_PRIORITY_NORMAL);
    KovaRpcMessage other = OpenStream(remote, "svc");
    other.set_destination("remote-id");
    Send(*pair.client, other, RPC_STREAM_PRIORITY_NORMAL);
    Send(*pair.client, Call(remote, 1, "Do", 3), RPC_STREAM_PRIORITY_NORMAL);
    Send(*pair.client, Close(local), RPC_STREAM_PRIORITY_NORMAL);
    return std::string("SODODC");
  };
  // One idle period on the manual clock: the client's probe, its pings and its answer to the
  // server's probe, in an order that varies (checked by counting below).
  auto keepalive_and_ping = [](RpcConnectionPair& pair) {
    pair.env().Advance(std::chrono::seconds(61));
    return std::string();
  };
  // Legacy frames from the start, settings included.
  auto legacy_stream = [](RpcConnectionPair& pair) {
    const boost::uuids::uuid id = NewId();
    Send(*pair.client, OpenStream(id, "echo"), RPC_STREAM_PRIORITY_NORMAL);
    Send(*pair.client, Call(id, 1, "Echo", 10), RPC_STREAM_PRIORITY_NORMAL);
    Send(*pair.client, Close(id), RPC_STREAM_PRIORITY_NORMAL);
    return std::string("SODC");
  };

  const Scenario scenarios[] = {
      {"echo_stream", quiet, echo_stream, false},
      {"forwarded_streams", quiet, forwarded_streams, false},
      {"keepalive_and_ping", alive, keepalive_and_ping, false},
      {"legacy_stream", legacy, legacy_stream, true},
  };
  const char* seeds = std::getenv("KOVA_RECORD_FUZZ_SEEDS");
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    TempDir dir;
    RpcConnectionPair pair(scenario.options, dir.path());
    pair.server_transport->registry().AddService("echo");
    ASSERT_TRUE(pair.Start());
    ASSERT_TRUE(pair.WaitNegotiated());
    const std::string expected = scenario.run(pair);
    auto recorded = [&] { return kova::testing::DecodeFrames(pair.relay()->Recorded(ByteRelay::kToServer)); };
    std::vector<DecodedFrame> frames;
    if (expected.empty()) {
      ASSERT_TRUE(WaitUntil([&] {
        const KeepAliveCounts counts = CountKeepAlive(recorded());
        return counts.probes >= 1 && counts.pings >= 1 && counts.answers >= 1;
      })) << Kinds(recorded());
      frames = recorded();
      EXPECT_EQ(Kind(frames.at(0)), 'S');
      EXPECT_EQ(Kinds(frames).find_first_not_of("KA", 1), std::string::npos) << Kinds(frames);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return recorded().size() == expected.size(); })) << Kinds(recorded());
      frames = recorded();
      EXPECT_EQ(Kinds(frames), expected);
    }
    bool negotiated = false;
    for (size_t i = 0; i < frames.size(); ++i) {
      const int layout = frames[i].first_byte & 0x8F;
      if (scenario.legacy) {
        EXPECT_EQ(layout, 0x00) << i;
        continue;
      }
      negotiated = negotiated || layout == 0x01;
      EXPECT_EQ(layout, negotiated ? 0x01 : 0x81) << i;
    }
    if (!scenario.legacy) {
      EXPECT_TRUE(negotiated);
    }
    if (seeds) {
      std::ofstream(std::string(seeds) + "/recorded_" + scenario.name + ".bin", std::ios::binary)
          << pair.relay()->Recorded(ByteRelay::kToServer);
    }
  }
}

}  // namespace
}  // namespace rpc
}  // namespace kova
