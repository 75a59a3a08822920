// What both ends of a stream negotiate: open-stream settings as a peer sends them reach a real
// server channel through the connection; ack-stream settings reach an opening client channel.
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <gtest/gtest.h>

#include "rpc/log.h"
#include "rpc/rpc_channel_impl.h"
#include "testing/log_capture.h"
#include "testing/rpc/fake_rpc_channel.h"
#include "testing/rpc/channel_harness.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace kova {
namespace rpc {
namespace {

using kova::testing::ChannelHarness;
using kova::testing::ChannelHarnessOptions;
using kova::testing::TempDir;
using kova::testing::WaitUntil;

// Stream settings as they go on the wire. Absent and zero are different inputs to the negotiation,
// hence the signed fields with -1 for absent. The rows below fill this by position: present,
// versions, version, short_names, flow_control, trace.
struct Settings {
  bool present = true;
  std::vector<uint32_t> versions;
  int version = -1;  // -1: absent
  int short_names = -1;
  int flow_control = -1;
  int trace = -1;
};

// Copies only what the row supplies. The early return matters because asking for the mutable
// settings creates the submessage, and an empty one is not the same as none.
void Fill(const Settings& s, ostrim::kova::rpc::StreamControlMsg* control) {
  if (!s.present) return;
  ostrim::kova::rpc::StreamSettingsMsg* settings = control->mutable_stream_settings();
  for (uint32_t v : s.versions) settings->add_versions(v);
  // The comparison lets 0 through, so a row can send a flag that is explicitly off, as the row
  // whose flags only switch on does.
  if (s.version >= 0) settings->set_version(static_cast<uint32_t>(s.version));
  if (s.short_names >= 0) settings->set_short_method_names(static_cast<uint32_t>(s.short_names));
  if (s.flow_control >= 0) settings->set_flow_control(static_cast<uint32_t>(s.flow_control));
  if (s.trace >= 0) settings->set_trace(static_cast<uint32_t>(s.trace));
}

struct Negotiated {
  int version;
  bool short_names;
  bool flow_control;
  bool trace;
};

// Uses EXPECT throughout, so one wrong row reports every value that differs and not just the
// first.
void ExpectNegotiated(const RpcChannelImpl& channel, const Negotiated& expected) {
  EXPECT_EQ(static_cast<int>(channel.version()), expected.version);
  EXPECT_EQ(channel.ShortMethodNamesEnabled(), expected.short_names);
  EXPECT_EQ(channel.FlowControlEnabled(), expected.flow_control);
  EXPECT_EQ(channel.TraceEnabled(), expected.trace);
}

// Log texts serve as signals here: tests wait for a line to learn that a frame has arrived. The
// level is lowered to debug for the life of the fixture, and both ends run in this process, so one
// capture sees the lines of both.
class ChannelHandshakeTest : public ::testing::Test {
 protected:
  kova::testing::ScopedLogLevel level_{library_log_level, log_level::kDebug};
  kova::testing::LogCapture logs_{log_level::kDebug};
  TempDir dir_;
};

TEST_F(ChannelHandshakeTest, ServerChannelNegotiatesFromTheOpenStreamSettings) {
  struct Row {
    const char* name;
    Settings settings;
    Negotiated expected;
  };
  // A versions list takes precedence: {1, 2, 3} gives 3 and {1} gives 1, though the single version
  // says 2 in both. With an empty list, a single version of 2 or 3 gives 2, and none at all gives
  // 1. A flow control flag of 0 still ends up on for the peer listing version 3, but stays off for
  // the older peer. Trace simply follows the peer's value.
  const Row rows[] = {
      {"default client options", {true, {1, 2, 3}, 2, 1, 1, 1}, {3, true, true, true}},
      {"client with rpc_version 1", {true, {1}, 2, 1, 1, 1}, {1, true, true, true}},
      {"client with rpc_version 0", {true, {}, 2, 1, 1, 1}, {2, true, true, true}},
      {"peer offering only the single version 3", {true, {}, 3, -1, -1, -1}, {2, true, false, false}},
      {"no stream settings", {false, {}, -1, -1, -1, -1}, {1, false, false, false}},
      {"older peer with flags", {true, {}, -1, 1, 0, 1}, {1, true, false, true}},
      {"versioned peer: flags only switch on", {true, {1, 2, 3}, 2, 0, 0, -1}, {3, true, true, false}},
      {"versioned peer at 2 asking flow control", {true, {1, 2}, 2, -1, 1, -1}, {2, true, true, false}},
      {"trace comes from the peer", {true, {1, 2}, 2, 1, -1, 0}, {2, true, false, false}},
  };
  ChannelHarness h(ChannelHarnessOptions(), dir_.path());
  ASSERT_TRUE(h.Start());
  // All rows share one pair of connections, so each needs a stream id of its own.
  boost::uuids::random_generator random;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KovaRpcMessage open;
    open.set_stream_id(random());
    open.mutable_stream_control()->set_service(ChannelHarness::kService);
    open.mutable_stream_control()->set_open_stream(true);
    Fill(row.settings, open.mutable_stream_control());
    // A stand-in takes the stream on the sending side, so the ack finds a channel there.
    auto sender = boost::make_shared<kova::testing::FakeRpcChannel>(open.stream_id(), h.pair->client);
    ASSERT_TRUE(h.pair->client->RegisterChannel(sender));
    ASSERT_EQ(h.pair->client->Send(open, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS);
    // The ack is proof that the server has made its channel and settled the settings, so the
    // lookup that follows needs no polling.
    ASSERT_TRUE(WaitUntil([&] { return sender->CountCalls("ReceiveAckStream") == 1; }));
    auto server = boost::dynamic_pointer_cast<RpcChannelImpl>(h.pair->server->GetChannel(open.stream_id()));
    ASSERT_TRUE(server);
    ExpectNegotiated(*server, row.expected);
    // The server channel turns active only once its ack is handed to the connection, which may
    // be after the ack has already reached the peer.
    EXPECT_TRUE(WaitUntil([&] { return server->active(); }));
    // The ack answered with the negotiated version.
    EXPECT_EQ(sender->rpc_version(), static_cast<uint32_t>(row.expected.version));
    h.pair->client->UnregisterChannel(sender);
  }
}

// Covers three outcomes of an ack: it opens the channel, it closes the channel because no version
// is shared, or it refuses and leaves the channel to its time-out.
TEST_F(ChannelHandshakeTest, ClientChannelNegotiatesFromTheAckAndFailsOnRefusals) {
  struct Row {
    const char* name;
    bool ack;
    Settings settings;
    bool opens;
    // Compared only in rows that open; the log text is null in those rows and is required in the
    // others.
    Negotiated expected;
    const char* log;
  };
  const Row rows[] = {
      {"ack at version 2 with short names", true, {true, {1, 2}, 2, 1, -1, 1}, true, {2, true, false, true}, nullptr},
      {"ack at version 3 with every feature", true, {true, {1, 2, 3}, 2, 1, 1, 1}, true, {3, true, true, true},
       nullptr},
      {"ack from an older peer", true, {false, {}, -1, -1, -1, -1}, true, {1, false, false, false}, nullptr},
      {"ack with no common version", true, {true, {7}, -1, 1, 1, 1}, false, {3, true, true, true},
       "ack stream: unsupported version"},
      {"ack with the flag false", false, {true, {1, 2, 3}, 2, 1, 1, 1}, false, {3, true, true, true},
       "Failed to open a channel"},
  };
  ChannelHarness h(ChannelHarnessOptions(), dir_.path());
  ASSERT_TRUE(h.Start());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row waits for the same dropped-frame line, so an old one would let the test send its
    // ack before this row's open had reached the server.
    logs_.Clear();
    // A service the peer does not have: no real ack comes, the test sends its own.
    boost::shared_ptr<RpcChannel> channel =
        h.client_side.factory->NewClientChannel(h.pair->listen_uri(), "ostrim.kova.test.Missing", h.pair->client,
                                                RpcChannelOptions());
    auto impl = boost::dynamic_pointer_cast<RpcChannelImpl>(channel);
    // Shared with the callback, so the promise stays valid if the callback runs after a failed
    // ASSERT has left the test. A second run of the callback would throw from set_value.
    auto opened = std::make_shared<std::promise<boost::system::error_code>>();
    channel->Open([opened](const boost::system::error_code& ec, const boost::shared_ptr<RpcChannel>&) {
      opened->set_value(ec);
    });
    // Shows that the open message has reached the server and found no service. The hand-made ack
    // is then the only answer the channel gets.
    ASSERT_TRUE(WaitUntil([&] { return logs_.FindText("Dropping a frame received from an unknown stream").has_value(); }));
    KovaRpcMessage ack;
    ack.set_stream_id(channel->stream_id());
    ack.mutable_stream_control()->set_ack_stream(row.ack);
    Fill(row.settings, ack.mutable_stream_control());
    ASSERT_EQ(h.pair->server->Send(ack, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS);
    std::future<boost::system::error_code> result = opened->get_future();
    if (row.opens) {
      ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      // An error code converts to false when it holds no error, so this expects a successful open.
      EXPECT_FALSE(result.get());
      ExpectNegotiated(*impl, row.expected);
      EXPECT_TRUE(impl->active());
    } else if (row.ack) {
      // No common version: closed with 12, the open fails.
      ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(result.get().value(), 107);
      EXPECT_EQ(impl->close_reason(), CLOSE_REASON_VERSION_NOT_SUPPORTED);
      EXPECT_TRUE(logs_.FindTag("errorCode:RPC55"));
    } else {
      // A refusal only logs; the channel waits for its activation time-out.
      ASSERT_TRUE(WaitUntil([&] { return logs_.FindText(row.log).has_value(); }));
      // Runs whatever the refusal may have queued, so the checks that nothing was opened or closed
      // are not simply made too early.
      h.DrainUsers();
      // A wait of zero only polls: timeout here means that the open callback has not run yet.
      EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
      EXPECT_FALSE(impl->closed());
      EXPECT_FALSE(impl->active());
      // The harness's timers are moved by hand, so the activation time-out fires without the test
      // sleeping for a minute.
      h.channel_timers.Advance(std::chrono::seconds(60));
      ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(result.get().value(), 107);
      EXPECT_EQ(impl->close_reason(), CLOSE_REASON_ACK_STREAM_TIMEOUT);
    }
    if (row.log) {
      EXPECT_TRUE(logs_.FindText(row.log));
    }
    // The other rows have ended with their channel already closed, by the version check or by the
    // time-out.
    if (row.opens) channel->Close(CLOSE_REASON_CLOSED_BY_USER);
  }
}

TEST_F(ChannelHandshakeTest, AckAfterTheActivationTimeoutFindsNoStreamAndIsAnsweredWithAClose) {
  ChannelHarness h(ChannelHarnessOptions(), dir_.path());
  ASSERT_TRUE(h.Start());
  boost::shared_ptr<RpcChannel> channel = h.client_side.factory->NewClientChannel(
      h.pair->listen_uri(), "ostrim.kova.test.Missing", h.pair->client, RpcChannelOptions());
  auto impl = boost::dynamic_pointer_cast<RpcChannelImpl>(channel);
  auto opened = std::make_shared<std::promise<boost::system::error_code>>();
  channel->Open([opened](const boost::system::error_code& ec, const boost::shared_ptr<RpcChannel>&) {
    opened->set_value(ec);
  });
  ASSERT_TRUE(WaitUntil([&] { return logs_.FindText("Dropping a frame received from an unknown stream").has_value(); }));
  // Lets queued work on the user threads finish before the clock moves, while the open is still
  // pending.
  h.DrainUsers();
  h.channel_timers.Advance(std::chrono::seconds(60));
  std::future<boost::system::error_code> result = opened->get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get().value(), 107);
  // The open callback having run is not taken as proof that the channel already reads as closed,
  // so the state is polled before the reason is checked.
  ASSERT_TRUE(WaitUntil([&] { return impl->closed(); }));
  EXPECT_EQ(impl->close_reason(), CLOSE_REASON_ACK_STREAM_TIMEOUT);
  // The time-out told the peer nothing; a late ack finds no stream and is answered with a close.
  KovaRpcMessage ack;
  ack.set_stream_id(channel->stream_id());
  ack.mutable_stream_control()->set_ack_stream(true);
  // Version 3 would be acceptable to a waiting channel, so it is the missing stream and not the
  // settings that decides the outcome.
  ack.mutable_stream_control()->mutable_stream_settings()->add_versions(3);
  ASSERT_EQ(h.pair->server->Send(ack, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS);
  // The two lines come from opposite ends. The client finds no stream for the ack and answers with
  // a close; the server never made a channel for this service, so the close finds no stream there
  // either.
  ASSERT_TRUE(WaitUntil([&] { return logs_.FindText("Received ack for unknown stream").has_value(); }));
  ASSERT_TRUE(WaitUntil([&] { return logs_.FindText("Received close for unknown stream").has_value(); }));
}

}  // namespace
}  // namespace rpc
}  // namespace kova
