// RpcConnection stream dispatch, against a raw peer that decodes the replies: the refusals and
// their status replies, server channels for registered services with the negotiated stream
// settings, and messages of known streams.
#include <functional>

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
using kova::testing::DecodeFrames;
using kova::testing::FakeRpcChannel;
using kova::testing::MessageBytes;
using kova::testing::RawRpcPeer;
using kova::testing::RpcConnectionPair;
using kova::testing::TempDir;
using kova::testing::WaitUntil;

// Gives each test a server connection that has finished negotiating with a raw peer. The tests
// write frames by hand and read back what the server answers, with fakes for the transport and the
// channels.
class RpcConnectionDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_.reset(new RpcConnectionPair(QuietPair(), dir_.path()));
    // The service and the local id are registered before Listen, so they are known by the time a
    // connection can come in.
    pair_->server_transport->registry().AddService("echo", RpcChannelOptions(), 0);
    pair_->server_transport->AddLocalId("server-id");
    pair_->Listen();
    peer_.reset(new RawRpcPeer(pair_->listen_uri()));
    ASSERT_TRUE(pair_->WaitServer());
    // The server sends its settings without waiting for the peer's. Waiting for them here also
    // guarantees the frame that Replies() takes off.
    ASSERT_TRUE(peer_->WaitFrames(1));
    peer_->Write(MessageBytes(PeerSettings()));
    // The peer cannot see when the server has handled its settings, so the server's own count is
    // awaited before a test sends streams.
    ASSERT_TRUE(WaitUntil([&] { return pair_->server_negotiated.load() == 1; }));
  }
  void TearDown() override {
    // The peer goes first, while the pair it is connected to still exists.
    peer_.reset();
    pair_.reset();
  }
  // The frames after the server's settings.
  std::vector<kova::testing::DecodedFrame> Replies() {
    // Erasing the first element needs a non-empty list, which the wait in SetUp ensures.
    auto frames = DecodeFrames(peer_->Received());
    frames.erase(frames.begin());
    return frames;
  }
  // `count` leaves out the server's settings, hence the extra frame.
  bool WaitReplies(size_t count) { return peer_->WaitFrames(count + 1); }

  TempDir dir_;
  std::unique_ptr<RpcConnectionPair> pair_;
  std::unique_ptr<RawRpcPeer> peer_;
};

TEST_F(RpcConnectionDispatchTest, RefusalsAreAnsweredOnTheSameStreamWithTheCallId) {
  kova::testing::LogCapture capture;
  struct Row {
    const char* name;
    KovaRpcMessage message;
    int32_t code;
    std::string text;
  };
  std::vector<Row> rows;
  {
    KovaRpcMessage data = PayloadMessage(NewId(), 4);
    // A payload on an unknown stream, with nothing that names a service to open.
    rows.push_back({"no service name", data, Status::INTERNAL, ""});
  }
  {
    KovaRpcMessage not_open;
    not_open.set_stream_id(NewId());
    // Names a service that exists but does not ask to open a stream, so the missing open is what
    // gets it refused.
    not_open.mutable_stream_control()->set_service("echo");
    rows.push_back({"not an open-stream", not_open, Status::INTERNAL, ""});
  }
  {
    KovaRpcMessage empty_destination = OpenStream(NewId(), "echo");
    // Set but empty is not the same as unset: this one is an invalid argument, while the row for
    // the unknown service leaves the destination out and is looked up.
    empty_destination.set_destination("");
    rows.push_back({"explicitly empty destination", empty_destination, Status::INVALID_ARGUMENT, ""});
  }
  {
    KovaRpcMessage no_version = OpenStream(NewId(), "echo");
    // Offers 7 as a version, which the server does not share, although the service itself is
    // registered.
    no_version.mutable_stream_control()->mutable_stream_settings()->add_versions(7);
    rows.push_back({"no common stream version", no_version, Status::UNIMPLEMENTED, ""});
  }
  rows.push_back({"service not served", OpenStream(NewId(), "nosuch"), Status::UNAVAILABLE, "No Service nosuch"});
  {
    KovaRpcMessage remote = OpenStream(NewId(), "echo");
    // "echo" is served here, but the destination is not the local id "server-id". Without
    // forwarding the answer is the same as for a missing service.
    remote.set_destination("elsewhere");
    rows.push_back({"remote endpoint id, no forwarding", remote, Status::UNAVAILABLE, "No Service echo"});
  }
  // Each reply is awaited before the next row is sent, so reply `i` belongs to row `i`. The call
  // ids run from 100 to 105 and must come back unchanged.
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    rows[i].message.set_call_id(100 + i);
    peer_->Write(MessageBytes(rows[i].message));
    ASSERT_TRUE(WaitReplies(i + 1));
    const auto reply = Replies().at(i);
    EXPECT_EQ(reply.message.stream_id(), rows[i].message.stream_id());
    EXPECT_EQ(reply.message.call_id(), 100 + i);
    const Status status = MsgToStatus(reply.message.rpc_control().status());
    EXPECT_EQ(status.code, rows[i].code);
    EXPECT_EQ(reply.message.rpc_control().status().message(), rows[i].text);
  }
  // The two rows answered with UNAVAILABLE; the other refusals do not list the services.
  EXPECT_EQ(pair_->server_transport->registry().log_services_calls(), 2u);
  EXPECT_TRUE(capture.FindText("for unknown service nosuch, destination ('') is final, forwarding is not enabled")
                  .has_value());
  EXPECT_TRUE(capture.FindText("destination ('elsewhere') is not final, forwarding is not enabled").has_value());
  // None of the six refusals may leave a channel behind.
  EXPECT_TRUE(pair_->server_factory->channels().empty());
}

TEST_F(RpcConnectionDispatchTest, AckForAnUnknownStreamGetsACloseAndNackCloseAndStatusAreIgnored) {
  KovaRpcMessage nack;
  nack.set_stream_id(NewId());
  // The field is present with the value false, which makes this a refusal of a stream and not a
  // message without an acknowledgement.
  nack.mutable_stream_control()->set_ack_stream(false);
  KovaRpcMessage close;
  close.set_stream_id(NewId());
  close.mutable_stream_control()->set_close_stream(false);
  KovaRpcMessage status;
  status.set_stream_id(NewId());
  FillStatusMsg(Status(Status::INTERNAL, "x"), status.mutable_rpc_control()->mutable_status());
  KovaRpcMessage ack;
  ack.set_stream_id(NewId());
  ack.mutable_stream_control()->set_ack_stream(true);
  // The ack is sent last on purpose: frames are handled in order, so its reply shows that the
  // three before it have been dealt with, and a reply to one of them would have come first.
  peer_->Write(MessageBytes(nack) + MessageBytes(close) + MessageBytes(status) + MessageBytes(ack));
  ASSERT_TRUE(WaitReplies(1));
  // An empty task on the server's loop lets work queued ahead of it run before the replies are
  // counted.
  pair_->env().RunOnLoop([] {});
  const auto replies = Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].message.stream_id(), ack.stream_id());
  EXPECT_TRUE(replies[0].message.stream_control().has_close_stream());
  EXPECT_TRUE(replies[0].message.close_stream());
}

TEST_F(RpcConnectionDispatchTest, RegisteredServiceGetsAServerChannelWithTheNegotiatedSwitches) {
  std::atomic<int> opened{0};
  // The callback runs on the server's side, so the count is atomic and the test waits for it
  // before looking at the channel.
  pair_->server_transport->registry().SetOnStreamOpen([&](const RpcStreamInfo&) { ++opened; });
  pair_->server_transport->registry().SetOnStreamClose([](const RpcStreamInfo&, CloseReason) {});
  const boost::uuids::uuid id = NewId();
  KovaRpcMessage open = OpenStream(id, "echo");
  open.set_destination("server-id");  // a local endpoint id is served here
  auto* settings = open.mutable_stream_control()->mutable_stream_settings();
  // With 1 and 2 offered the server takes the higher, as the SetRpcVersion(2) below shows.
  settings->add_versions(1);
  settings->add_versions(2);
  settings->set_flow_control(1);
  // Carried by the open itself; it belongs to the connection and is checked there as the remote
  // offset, not on the channel.
  open.set_connection_byte_offset(5000);
  peer_->Write(MessageBytes(open));
  ASSERT_TRUE(WaitUntil([&] { return opened.load() == 1; }));
  const auto calls = pair_->server_factory->server_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].endpoint, pair_->listen_uri());
  EXPECT_EQ(calls[0].service, "echo");
  EXPECT_EQ(calls[0].stream_id, id);
  EXPECT_EQ(calls[0].connection.lock(), pair_->server);
  auto channel = pair_->server_factory->channels().at(0);
  // The whole list is compared, so the order counts too: the switches are set before Open. Trace
  // was not asked for and is set to 0; short names were not mentioned and get no call.
  EXPECT_EQ(channel->calls(), (std::vector<std::string>{"SetRpcVersion(2)", "SetFlowControlEnabled(1)",
                                                        "SetTraceEnabled(0)", "Open", "SetOnClose"}));
  EXPECT_TRUE(channel->received().empty());  // the open itself is not passed on
  EXPECT_EQ(pair_->server->remote_byte_offset(), 5000u);
  EXPECT_EQ(pair_->server->GetChannel(id), channel);

  // Known stream: stream offset, data, ack negotiations, then a close with an offset.
  KovaRpcMessage offset;
  offset.set_stream_id(id);
  offset.mutable_stream_control()->mutable_stream_window_update()->set_byte_offset(77);
  KovaRpcMessage data = PayloadMessage(id, 3);
  KovaRpcMessage bare_ack;
  bare_ack.set_stream_id(id);
  bare_ack.mutable_stream_control()->set_ack_stream(true);
  // Copied from the bare ack, so it already accepts the stream and adds a single version.
  KovaRpcMessage single_three = bare_ack;
  single_three.mutable_stream_control()->mutable_stream_settings()->set_version(3);
  KovaRpcMessage close_with_offset;
  close_with_offset.set_stream_id(id);
  close_with_offset.mutable_stream_control()->set_close_stream(true);
  close_with_offset.mutable_stream_control()->mutable_stream_window_update()->set_byte_offset(99);
  // Sent as one write and handled in order; the close comes last, so seeing it on the channel
  // means the four before it are done.
  peer_->Write(MessageBytes(offset) + MessageBytes(data) + MessageBytes(bare_ack) + MessageBytes(single_three) +
               MessageBytes(close_with_offset));
  ASSERT_TRUE(WaitUntil([&] { return channel->CountCalls("Close(") == 1; }));
  const auto later = channel->calls();
  // Skips the five calls of the open, checked above. The bare ack sets version 1 and turns the
  // switches off, the second reads 3 as version 2, and the offset 99 that came with the close
  // leaves no call of its own.
  EXPECT_EQ(std::vector<std::string>(later.begin() + 5, later.end()),
            (std::vector<std::string>{"SetRemoteByteOffset(77)", "SetRpcVersion(1)", "SetShortMethodNamesEnabled(0)",
                                      "SetFlowControlEnabled(0)", "SetTraceEnabled(0)", "ReceiveAckStream",
                                      "SetRpcVersion(2)", "SetTraceEnabled(0)", "ReceiveAckStream", "Close(0,4)"}));
  // The acks and the close are used up by the connection and do not reach the channel as messages.
  EXPECT_EQ(channel->received().size(), 2u);  // the offset message and the data
  // The later ack wins over the version 1 set by the bare one.
  EXPECT_EQ(channel->rpc_version(), 2u);
}

// The acknowledgement of a stream this side opened: its stream settings configure the channel
// (explicit mode without settings, enabling mode with a version list or a single version), a
// version in common with none closes the channel with 12, and a refusal changes nothing.
TEST_F(RpcConnectionDispatchTest, AckOfAKnownStreamNegotiatesItsSettings) {
  kova::testing::LogCapture capture;
  // Lowers the library's level so that its output reaches the capture; the tag checks below depend
  // on what is logged.
  kova::testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
  struct Row {
    const char* name;
    // Changes an ack that already accepts the stream. The first row therefore has nothing to do,
    // and the last one turns the acceptance into a refusal.
    std::function<void(KovaRpcMessage&)> make;
    std::vector<std::string> calls;  // after those of the open
    const char* tag;                 // logged at level 2, or empty
  };
  const std::vector<Row> rows = {
      {"no settings: version 1, both switches off",
       [](KovaRpcMessage&) {},
       {"SetRpcVersion(1)", "SetShortMethodNamesEnabled(0)", "SetFlowControlEnabled(0)", "SetTraceEnabled(0)",
        "ReceiveAckStream"},
       ""},
      {"version list asking for flow control",
       [](KovaRpcMessage& m) {
         auto* settings = m.mutable_stream_control()->mutable_stream_settings();
         settings->add_versions(1);
         settings->add_versions(2);
         settings->set_flow_control(1);
       },
       {"SetRpcVersion(2)", "SetFlowControlEnabled(1)", "SetTraceEnabled(0)", "ReceiveAckStream"},
       ""},
      {"version list with short names and trace",
       [](KovaRpcMessage& m) {
         auto* settings = m.mutable_stream_control()->mutable_stream_settings();
         // Offers 1 to 5 and expects 3, the highest in common. The flow control set to 0 below
         // leads to no call, unlike the ack without settings, which switches it off explicitly.
         for (uint32_t v = 1; v <= 5; ++v) settings->add_versions(v);
         settings->set_short_method_names(1);
         settings->set_flow_control(0);
         settings->set_trace(1);
       },
       {"SetRpcVersion(3)", "SetShortMethodNamesEnabled(1)", "SetTraceEnabled(1)", "ReceiveAckStream"},
       ""},
      {"single version 3 read as 2",
       [](KovaRpcMessage& m) { m.mutable_stream_control()->mutable_stream_settings()->set_version(3); },
       {"SetRpcVersion(2)", "SetTraceEnabled(0)", "ReceiveAckStream"},
       ""},
      {"no version in common",
       [](KovaRpcMessage& m) { m.mutable_stream_control()->mutable_stream_settings()->add_versions(7); },
       {"Close(1,12)"},
       "errorCode:RPC55"},
      {"refused by the peer",
       [](KovaRpcMessage& m) { m.mutable_stream_control()->set_ack_stream(false); },
       {},
       "errorCode:RPC55"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // The last two rows look for the same tag, so an entry left from the row before could pass for
    // this one's.
    capture.Clear();
    const boost::uuids::uuid id = NewId();
    peer_->Write(MessageBytes(OpenStream(id, "echo")));
    // Every row opens a stream of its own on the same connection, and the factory keeps the
    // earlier channels. Row 0 waits for one channel, row 1 for two, and channel `i` is the row's
    // own.
    ASSERT_TRUE(WaitUntil([&] { return pair_->server_factory->channels().size() == i + 1; }));
    auto channel = pair_->server_factory->channels().at(i);
    ASSERT_TRUE(WaitUntil([&] { return channel->CountCalls("Open") == 1; }));
    // Marks where the calls of the open end; what follows is compared with the row.
    const size_t opened = channel->calls().size();
    KovaRpcMessage ack;
    ack.set_stream_id(id);
    ack.mutable_stream_control()->set_ack_stream(true);
    rows[i].make(ack);
    // A data message after the ack shows when the ack has been handled.
    peer_->Write(MessageBytes(ack) + MessageBytes(PayloadMessage(id, 2)));
    // The ack is not passed on as a message, so a size of 1 means the data has arrived. That holds
    // for the row that closes the channel too, as the fake still records what it is given.
    ASSERT_TRUE(WaitUntil([&] { return channel->received().size() == 1; }));
    const auto calls = channel->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + opened, calls.end()), rows[i].calls);
    // An empty tag skips the check; it does not claim that nothing was logged.
    if (*rows[i].tag) {
      const auto logged = capture.FindTag(rows[i].tag);
      ASSERT_TRUE(logged.has_value());
      EXPECT_EQ(logged->level, log_level::kError);
    }
  }
}

TEST_F(RpcConnectionDispatchTest, ConnectionOffsetOnAnUnknownStreamStillRaisesTheRemoteOffset) {
  KovaRpcMessage nack;
  nack.set_stream_id(NewId());
  // A refusal for an unknown stream gets no answer, yet the connection offset it carries has to be
  // taken in before the message is dropped.
  nack.mutable_stream_control()->set_ack_stream(false);
  nack.set_connection_byte_offset(7000);
  KovaRpcMessage ack;
  ack.set_stream_id(NewId());
  ack.mutable_stream_control()->set_ack_stream(true);
  ack.set_connection_byte_offset(6000);  // lower: the offset stays
  // The ack comes second because it is the one that is answered, so its reply shows that both
  // offsets have been seen. The higher 7000 must survive the 6000 that follows.
  peer_->Write(MessageBytes(nack) + MessageBytes(ack));
  ASSERT_TRUE(WaitReplies(1));
  EXPECT_EQ(pair_->server->remote_byte_offset(), 7000u);
  // Receiving an offset is what tells this side that the peer uses flow control on the connection.
  EXPECT_TRUE(pair_->server->remote_flow_control());
}

TEST_F(RpcConnectionDispatchTest, OpenRefusedByTheFlowControlCoherenceCheckGetsNoReply) {
  TempDir dir;
  kova::testing::RpcPairOptions options = QuietPair();
  // Gives the server a receive window of 65536 bytes, while the test adds no flow control to the
  // open below. The option has to be set before the pair is built, so the fixture's own pair
  // cannot serve here.
  options.server_options.rx_window = 1 << 16;
  RpcConnectionPair pair(options, dir.path());
  pair.server_transport->registry().AddService("echo", RpcChannelOptions(), 0);
  pair.Listen();
  RawRpcPeer peer(pair.listen_uri());
  ASSERT_TRUE(pair.WaitServer());
  peer.Write(MessageBytes(PeerSettings()));
  ASSERT_TRUE(WaitUntil([&] { return pair.server_negotiated.load() == 1; }));
  // Installed after the negotiation, so the tag found below comes from the open and not from the
  // start.
  kova::testing::LogCapture capture;
  KovaRpcMessage open = OpenStream(NewId(), "echo");
  KovaRpcMessage probe = PayloadMessage(NewId(), 1);  // answered: shows the open was handled first
  peer.Write(MessageBytes(open) + MessageBytes(probe));
  ASSERT_TRUE(peer.WaitFrames(2));
  pair.env().RunOnLoop([] {});
  const auto frames = DecodeFrames(peer.Received());
  // The settings and the answer to the probe. A reply to the open would have been sent before the
  // probe's and would stand in its place at index 1.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].message.stream_id(), probe.stream_id());
  EXPECT_TRUE(capture.FindTag("errorCode:RPC57").has_value());
  EXPECT_TRUE(pair.server_factory->channels().empty());
}

}  // namespace
}  // namespace rpc
}  // namespace kova
