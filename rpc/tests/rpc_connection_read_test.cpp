// RpcConnection receive side: bad input from a raw peer and what each refusal closes with, the
// pause at 2000 waiting messages and the resume at 1000, receive-side flow control, frames after
// the transport is gone, and keep-alive end to end on manual time.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "rpc/log.h"
#include "rpc/tests/rpc_connection_test_util.h"
#include "testing/log_capture.h"
#include "testing/net/loop_thread.h"
#include "testing/temp_dir.h"

namespace kova {
namespace rpc {
namespace {

using namespace test;  // NOLINT
using kova::testing::ByteRelay;
using kova::testing::RawRpcPeer;
using kova::testing::RpcConnectionPair;
using kova::testing::TempDir;
using kova::testing::WaitUntil;

std::string SettingsBytes() { return kova::testing::MessageBytes(PeerSettings()); }

TEST(RpcConnectionReadTest, EveryRefusalClosesWithItsReasonOnceAndTheListenerGoesOn) {
  const boost::uuids::uuid nil = boost::uuids::uuid();
  const boost::uuids::uuid id = NewId();
  KovaRpcMessage nothing;  // nil stream, neither settings nor keep-alive
  KovaRpcMessage request_without_id;
  request_without_id.mutable_keep_alive_request()->set_timestamp(5);
  KovaRpcMessage odd_response;
  odd_response.mutable_keep_alive_response()->set_id(3);
  KovaRpcMessage no_common_version;
  no_common_version.mutable_settings()->add_versions(4);
  no_common_version.mutable_settings()->add_versions(5);
  std::string chunk_past_body = kova::testing::Version2FrameBytes(id, {{2, "abc"}});
  chunk_past_body[28] = 100;  // the chunk claims 100 bytes in an 11-byte body
  const std::string two_stream_controls = kova::testing::Version2FrameBytes(id, {{2, ""}, {3, ""}, {2, ""}});
  std::vector<std::pair<uint32_t, std::string>> empty_chunks(RpcFrame::kMaxChunks + 1, {4, ""});
  const std::string too_many_chunks = kova::testing::Version2FrameBytes(id, empty_chunks);
  std::string bad_first_byte = kova::testing::LegacyFrameBytes(id, "", "", "");
  bad_first_byte[0] = 0x02;
  const char* const closing = "ReadCallback - closing connection";
  const struct {
    const char* name;
    bool handshake;
    std::string bytes;
    int action;  // 0 write, 1 write then close, 2 write then reset
    CloseReason reason;
    const char* line;  // a tag ("errorCode:...") or a text the refusal logs
    int level;
  } cases[] = {
      {"unknown layout", true, bad_first_byte, 0, CLOSE_REASON_PROTOCOL_ERROR, "errorCode:RPC400", log_level::kError},
      {"payload over 64 MiB", true, kova::testing::LegacyFrameBytes(id, "", "", "", false, 0x4000001), 0,
       CLOSE_REASON_PROTOCOL_ERROR, "errorCode:RPC8", log_level::kError},
      {"chunk past its body", true, chunk_past_body, 0, CLOSE_REASON_PROTOCOL_ERROR, "errorCode:RPC400",
       log_level::kError},
      {"a part twice", true, two_stream_controls, 0, CLOSE_REASON_PROTOCOL_ERROR, "errorCode:RPC400",
       log_level::kError},
      {"more chunks than a frame carries", true, too_many_chunks, 0, CLOSE_REASON_PROTOCOL_ERROR,
       "errorCode:RPC400", log_level::kError},
      {"stream control garbage", true, kova::testing::LegacyFrameBytes(id, "\xff\xff\xff", "", ""), 0,
       CLOSE_REASON_PROTOCOL_ERROR, "errorCode:RPC5", log_level::kError},
      {"control message of no kind", true, kova::testing::MessageBytes(nothing), 0, CLOSE_REASON_PROTOCOL_ERROR,
       "errorCode:RPC20", log_level::kError},
      {"keep-alive request without id", true, kova::testing::MessageBytes(request_without_id), 0,
       CLOSE_REASON_KEEPALIVE_ERROR, "errorCode:RPC20", log_level::kError},
      {"odd response without ping", true, kova::testing::MessageBytes(odd_response), 0, CLOSE_REASON_KEEPALIVE_ERROR,
       "errorCode:RPC32", log_level::kError},
      {"no common version", false, kova::testing::MessageBytes(no_common_version), 0,
       CLOSE_REASON_VERSION_NOT_SUPPORTED, "errorCode:RPC2", log_level::kError},
      // End of stream is routine (debug), any other read error a warning.
      {"half a header then close", true, std::string(10, '\0'), 1, CLOSE_REASON_CLOSED_BY_REMOTE, closing,
       log_level::kDebug},
      {"reset", true, std::string(), 2, CLOSE_REASON_NETWORK_ERROR, closing, log_level::kWarning},
  };
  (void)nil;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A UNIX peer cannot reset: that row runs over TCP.
    RpcConnectionPair pair(QuietPair(c.action == 2 ? kova::testing::RpcPairOptions::Kind::kTcp
                                                   : kova::testing::RpcPairOptions::Kind::kUnix),
                           dir.path());
    pair.Listen();
    auto peer = std::make_unique<RawRpcPeer>(pair.listen_uri());
    ASSERT_TRUE(pair.WaitServer());
    if (c.handshake) {
      peer->Write(SettingsBytes());
      ASSERT_TRUE(WaitUntil([&] { return pair.server_negotiated.load() == 1; }));
    }
    boost::shared_ptr<RpcConnection> offender = pair.AcceptedServer();
    auto channel = boost::make_shared<kova::testing::FakeRpcChannel>(NewId(), offender);
    ASSERT_TRUE(offender->RegisterChannel(channel));
    kova::testing::LogCapture capture;
    kova::testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
    if (!c.bytes.empty()) peer->Write(c.bytes);
    if (c.action == 1) peer->Close();
    if (c.action == 2) peer->Reset();
    ASSERT_TRUE(pair.server_closed.Wait());
    pair.env().RunOnLoop([] {});
    EXPECT_EQ(pair.server_closed.reasons(), std::vector<CloseReason>{c.reason});
    EXPECT_EQ(channel->calls(), std::vector<std::string>{"Close(0," + std::to_string(c.reason) + ")"});
    const std::string line = c.line;
    const auto logged = line.rfind("errorCode:", 0) == 0 ? capture.FindTag(line) : capture.FindText(line);
    ASSERT_TRUE(logged.has_value()) << line;
    EXPECT_EQ(logged->level, c.level) << logged->text;
    // The listener goes on: a second peer negotiates.
    RawRpcPeer second(pair.listen_uri());
    ASSERT_TRUE(WaitUntil([&] { return pair.AcceptedServer() != offender; }));
    const boost::shared_ptr<RpcConnection> accepted = pair.AcceptedServer();
    second.Write(SettingsBytes());
    EXPECT_TRUE(WaitUntil([&] { return accepted->state() == RpcConnection::CONNECTION_STATE_CONNECTED; }));
  }
}

TEST(RpcConnectionReadTest, ReadingPausesAtTwoThousandWaitingAndResumesOnceAtOneThousand) {
  TempDir dir;
  RpcConnectionPair pair(QuietPair(), dir.path());
  pair.server_transport->registry().AddService("echo");
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(pair.WaitNegotiated());
  kova::testing::LogCapture capture(log_level::kDebug);
  kova::testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
  const boost::uuids::uuid id = NewId();
  KovaRpcMessage open = OpenStream(id, "echo");
  ASSERT_EQ(pair.client->Send(open, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS);
  const int total = 2100;
  for (int i = 0; i < total; ++i) {
    KovaRpcMessage message = PayloadMessage(id, 8, static_cast<char>('a' + i % 26));
    message.set_call_id(i);
    ASSERT_EQ(pair.client->Send(message, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS);
  }
  ASSERT_TRUE(WaitUntil([&] { return pair.server->reading() == 2; }));
  auto channel = pair.server_factory->channels().at(0);
  const uint64_t paused_at = pair.server->rx_queued();
  EXPECT_GE(paused_at, 2000u);
  EXPECT_LE(paused_at, 2001u);
  EXPECT_EQ(channel->received().size(), paused_at);
  ASSERT_TRUE(capture.FindText("read suspended").has_value());
  EXPECT_EQ(capture.FindText("read suspended")->level, log_level::kDebug);
  // Down to 1001 nothing happens.
  channel->DequeueAndConsume(paused_at - 1001);
  pair.env().RunOnLoop([] {});
  EXPECT_EQ(pair.server->reading(), 2u);
  EXPECT_EQ(capture.CountText("read resumed"), 0u);
  channel->DequeueAndConsume(1);
  ASSERT_TRUE(WaitUntil([&] { return channel->received().size() == static_cast<size_t>(total); }));
  channel->DequeueAndConsume(total);  // dequeues while reading: no further resume
  pair.env().RunOnLoop([] {});
  ASSERT_EQ(capture.CountText("read resumed"), 1u);
  EXPECT_EQ(capture.FindText("read resumed")->level, log_level::kDebug);
  const auto received = channel->received();
  for (int i = 0; i < total; ++i) ASSERT_EQ(received[i].call_id(), static_cast<uint64_t>(i));
  EXPECT_EQ(pair.server->rx_queued(), 0u);
}

// A process sink that runs `action` once, on the logging thread, at the first message
// containing `needle`: it lands the action exactly where that line is logged.
class TriggerSink : public LogSink {
 public:
  TriggerSink(std::string needle, std::function<void()> action)
      : needle_(std::move(needle)), action_(std::move(action)) {}
  void Write(const LogRecord& record) override {
    if (record.text.find(needle_) == std::string_view::npos || fired_.exchange(true)) return;
    action_();
  }
  bool fired() const { return fired_.load(); }

 private:
  const std::string needle_;
  const std::function<void()> action_;
  std::atomic<bool> fired_{false};
};

// The channels drain to nothing just as the read loop pauses (inside "read suspended"): the
// loop must still go on, since no later dequeue will come to resume it.
TEST(RpcConnectionReadTest, DequeuesWhileTheLoopPausesStillResumeIt) {
  TempDir dir;
  RpcConnectionPair pair(QuietPair(), dir.path());
  pair.server_transport->registry().AddService("echo");
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(pair.WaitNegotiated());
  boost::shared_ptr<RpcConnection> server = pair.server;
  for (uint64_t i = 0; i < RpcConnection::kRxPauseThreshold; ++i) server->OnRxMsgQueued();
  auto sink = std::make_shared<TriggerSink>("read suspended", [server] {
    for (uint64_t i = 0; i < RpcConnection::kRxPauseThreshold; ++i) server->OnRxMsgDequeued();
  });
  struct SinkScope {
    explicit SinkScope(std::shared_ptr<LogSink> sink) : previous(Logger::SetSink(std::move(sink))) {}
    ~SinkScope() { Logger::SetSink(previous); }
    std::shared_ptr<LogSink> previous;
  } scope(sink);
  kova::testing::ScopedLogLevel global(Logger::logLevel, log_level::kDebug);
  kova::testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
  const boost::uuids::uuid id = NewId();
  KovaRpcMessage open = OpenStream(id, "echo");
  ASSERT_EQ(pair.client->Send(open, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return sink->fired(); }));
  KovaRpcMessage payload = PayloadMessage(id, 8);
  ASSERT_EQ(pair.client->Send(payload, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return pair.server_factory->channels().size() == 1; }));
  auto channel = pair.server_factory->channels().at(0);
  EXPECT_TRUE(WaitUntil([&] { return channel->received().size() == 1; }));
  EXPECT_EQ(server->rx_queued(), channel->received().size());
}

TEST(RpcConnectionReadTest, RemoteOffsetOnlyRisesAndConsumedCountsPayloadWhileLocalFlowControlIsOn) {
  kova::testing::LogCapture capture;
  RpcConnectionOptions windowed = Quiet();
  windowed.rx_window = 1000;
  Standalone on("tcp://127.0.0.1:1", RpcConnection::CONNECTION_TYPE_OUTGOING, windowed);
  on.connection->SetRemoteByteOffset(100);
  on.connection->SetRemoteByteOffset(50);
  EXPECT_EQ(on.connection->remote_byte_offset(), 100u);
  EXPECT_TRUE(on.connection->remote_flow_control());
  ASSERT_EQ(capture.CountText("ConnectionFlowControl remote enabled"), 1u);
  EXPECT_EQ(capture.FindText("ConnectionFlowControl remote enabled")->level, log_level::kInfo);

  KovaRpcMessage no_payload;
  KovaRpcMessage empty_payload = PayloadMessage(NewId(), 0);
  KovaRpcMessage payload = PayloadMessage(NewId(), 100);
  on.connection->OnRxMsgConsumed(no_payload);
  on.connection->OnRxMsgConsumed(empty_payload);
  EXPECT_EQ(on.connection->CalculateByteOffset(), 1000u);
  on.connection->OnRxMsgConsumed(payload);
  EXPECT_EQ(on.connection->CalculateByteOffset(), 1100u);

  Standalone off("tcp://127.0.0.1:1");  // no receive window: local flow control off
  off.connection->OnRxMsgConsumed(payload);
  EXPECT_EQ(off.connection->CalculateByteOffset(), 0u);
}

TEST(RpcConnectionReadTest, FramesAfterTheTransportIsGoneAreDroppedAndReadingStops) {
  TempDir dir;
  RpcConnectionPair pair(QuietPair(), dir.path());
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(pair.WaitNegotiated());
  kova::testing::LogCapture capture(log_level::kDebug);
  kova::testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
  pair.DestroyTransport(true);
  KovaRpcMessage first = PayloadMessage(NewId(), 4);
  KovaRpcMessage second = PayloadMessage(NewId(), 4);
  pair.client->Send(first, RPC_STREAM_PRIORITY_NORMAL);
  ASSERT_TRUE(WaitUntil([&] { return capture.FindText("received after transport was shut down").has_value(); }));
  pair.client->Send(second, RPC_STREAM_PRIORITY_NORMAL);
  pair.env().RunOnLoop([] {});
  EXPECT_EQ(capture.CountText("received after transport was shut down"), 1u);
  EXPECT_EQ(capture.FindText("received after transport was shut down")->level, log_level::kDebug);
  EXPECT_EQ(pair.server->reading(), 0u);
  EXPECT_EQ(pair.server->state(), RpcConnection::CONNECTION_STATE_CONNECTED);
}

// Keep-alive end to end on the manual clock. Virtual time moves only in Advance, so a step is
// deterministic once everything it made due has run: the probes of an idle period are settled
// when each side has gone back to MONITOR (the peer's answer arrived), and a posted probe task
// or close has run once the loop ran once more after the Advance.
TEST(RpcConnectionReadTest, KeepAliveHoldsIdlePeersAndClosesWhenAnswersAreSwallowed) {
  kova::testing::LogCapture capture;
  kova::testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
  TempDir dir;
  kova::testing::RpcPairOptions options;
  options.relay = true;
  // The server outlasts the client's retries, so only the client's probes run out.
  options.server_options.keepalive.probe_max_retry = 4;
  RpcConnectionPair pair(options, dir.path());
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(pair.WaitNegotiated());
  const std::chrono::seconds period(options.client_options.keepalive.max_idle_time + 1);
  ASSERT_EQ(options.client_options.keepalive.probe_rsp_timeout + 1, period.count());
  auto monitoring = [&](unsigned id) {
    const std::string name = "RpcConnection[" + std::to_string(id) + " ";
    size_t count = 0;
    for (const auto& m : capture.Messages()) {
      if (m.text.find("Keepalive - state changed to MONITOR") != std::string::npos &&
          m.text.find(name) != std::string::npos) {
        ++count;
      }
    }
    return count;
  };
  auto count_frames = [&](ByteRelay::Direction direction, bool requests) {
    size_t count = 0;
    for (const auto& frame : kova::testing::DecodeFrames(pair.relay()->Recorded(direction))) {
      if (requests ? frame.message.has_keep_alive_request() : frame.message.has_keep_alive_response()) ++count;
    }
    return count;
  };
  ASSERT_TRUE(WaitUntil([&] { return monitoring(1) == 1 && monitoring(2) == 1; }));

  // Every idle period: each side probes once and the other answers; neither closes.
  const size_t idle_periods = 40;
  for (size_t step = 1; step <= idle_periods; ++step) {
    SCOPED_TRACE("idle period " + std::to_string(step));
    pair.env().Advance(period);
    ASSERT_TRUE(WaitUntil([&] { return monitoring(1) == step + 1 && monitoring(2) == step + 1; }));
  }
  for (auto direction : {ByteRelay::kToServer, ByteRelay::kToClient}) {
    EXPECT_EQ(count_frames(direction, true), idle_periods);
    EXPECT_EQ(count_frames(direction, false), idle_periods);
  }
  EXPECT_TRUE(pair.client_closed.reasons().empty());
  EXPECT_TRUE(pair.server_closed.reasons().empty());

  // The server's answers (and its probes) are swallowed: the client probes, times out, probes
  // again, and closes with 7 when the second answer timer runs out, at the third period.
  pair.relay()->Swallow(ByteRelay::kToClient, true);
  const size_t sent_before = count_frames(ByteRelay::kToServer, true);
  for (size_t step = 1; step <= 3; ++step) {
    SCOPED_TRACE("silent period " + std::to_string(step));
    pair.env().Advance(period);
    pair.env().RunOnLoop([] {});  // the posted probe task or close
    if (step < 3) {
      ASSERT_TRUE(WaitUntil([&] { return count_frames(ByteRelay::kToServer, true) == sent_before + step; }));
      EXPECT_TRUE(pair.client_closed.reasons().empty());
    }
  }
  EXPECT_EQ(pair.client_closed.reasons(), std::vector<CloseReason>{CLOSE_REASON_KEEPALIVE_EXPIRED});
  EXPECT_TRUE(capture.FindTag("errorCode:RPC31").has_value());
  // The server then reads the end of the stream.
  ASSERT_TRUE(pair.server_closed.Wait());
  EXPECT_EQ(pair.server_closed.reasons(), std::vector<CloseReason>{CLOSE_REASON_CLOSED_BY_REMOTE});
}

}  // namespace
}  // namespace rpc
}  // namespace kova
