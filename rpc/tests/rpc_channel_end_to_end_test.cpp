// Real channels, factories, registries and schedulers on both ends of two RPC connections over
// UNIX, loopback TCP and TLS: open, the four call types, close from either side.
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "rpc/log.h"
#include "rpc/rpc_channel_impl.h"
#include "test/kova_test.pb.h"
#include "testing/log_capture.h"
#include "testing/rpc/call_doubles.h"
#include "testing/rpc/channel_harness.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace kova {
namespace rpc {
namespace {

using kova::testing::ChannelHarness;
using kova::testing::ChannelHarnessOptions;
using kova::testing::RpcPairOptions;
using kova::testing::TempDir;
using kova::testing::WaitingConsumer;
using kova::testing::WaitUntil;
using Strings = std::vector<std::string>;

// The seq is more than a label: the watch call below sends 3 and gets three responses, numbered 0
// to 2, while the unary and chat calls get their own seq back.
ostrim::kova::test::TestRequestMsg Request(uint64_t seq, const std::string& payload) {
  ostrim::kova::test::TestRequestMsg request;
  request.set_seq(seq);
  request.set_payload(payload);
  return request;
}

// The server channel the peer's open made (null until there is one).
boost::shared_ptr<RpcChannel> ServerChannel(ChannelHarness& h, const boost::uuids::uuid& id) {
  // The server connection itself may still be unset, so it is tested before the lookup. Both gaps
  // read as null, which lets callers poll this inside WaitUntil.
  return h.pair->server ? h.pair->server->GetChannel(id) : boost::shared_ptr<RpcChannel>();
}

// Records each run of a channel's close callback, so a second run shows as a count of 2. The
// callback captures this, so the object must outlive the last moment at which the channel can call
// it. The mutex lets the test poll count() while a callback is adding its entry.
struct CloseSeen {
  std::mutex mutex;
  std::vector<CloseReason> reasons;
  std::vector<RpcStreamInfo> infos;
  RpcChannel::CloseCallback Callback() {
    return [this](const RpcStreamInfo& info, CloseReason reason) {
      std::lock_guard<std::mutex> guard(mutex);
      reasons.push_back(reason);
      infos.push_back(info);
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(mutex);
    return reasons.size();
  }
};

class ChannelEndToEndTest : public ::testing::TestWithParam<RpcPairOptions::Kind> {
 protected:
  ChannelHarnessOptions Options() {
    ChannelHarnessOptions options;
    options.pair.kind = GetParam();
    return options;
  }
  TempDir dir_;
};

TEST_P(ChannelEndToEndTest, OpenRunsEveryCallTypeAndCountsCallIdsFromZero) {
  ChannelHarness h(Options(), dir_.path());
  ASSERT_TRUE(h.Start());
  boost::system::error_code ec;
  boost::shared_ptr<RpcChannel> channel = h.OpenClient(RpcChannelOptions(), &ec);
  ASSERT_TRUE(channel) << ec.message();
  // Polled because the client's open can complete before the test sees the server's channel. Both
  // ends share the stream id, so the client's id finds the peer's channel.
  ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(ServerChannel(h, channel->stream_id())); }));
  boost::shared_ptr<RpcChannel> server = ServerChannel(h, channel->stream_id());
  EXPECT_EQ(server->GetInfo().side, RPC_STREAM_SIDE_SERVICE);
  EXPECT_EQ(channel->GetInfo().side, RPC_STREAM_SIDE_CLIENT);
  EXPECT_EQ(channel->GetInfo().state, RPC_STREAM_STATE_OPEN);
  EXPECT_TRUE(channel->FlowControlEnabled());
  EXPECT_TRUE(channel->ShortMethodNamesEnabled());

  // Unary.
  auto unary = h.Unary(channel, 7, "hello");
  EXPECT_EQ(unary->final_code(), 0);
  // Comparing the whole list pins the order as well as the content: Prepare, one Next per response
  // written as seq:payload, then the remote status, and the call status last.
  EXPECT_EQ(unary->events(), (Strings{"Prepare", "Next:7:hello", "RemoteStatus:0", "CallStatus:0"}));

  // Server stream: three responses.
  auto watch = boost::make_shared<WaitingConsumer>();
  auto watch_call = h.StartCall(channel, kova::testing::WatchMethod(), watch);
  const auto watch_request = Request(3, "w");
  watch_call->Send(&watch_request);
  // No Done is sent for this call type: the single request is enough for the server to stream its
  // answers and finish.
  ASSERT_TRUE(watch->WaitFinal());
  EXPECT_EQ(watch->events(),
            (Strings{"Prepare", "Next:0:w", "Next:1:w", "Next:2:w", "RemoteStatus:0", "CallStatus:0"}));

  // Client stream: four requests, one answer counting them.
  auto collect = boost::make_shared<WaitingConsumer>();
  auto collect_call = h.StartCall(channel, kova::testing::CollectMethod(), collect);
  for (uint64_t i = 0; i < 4; ++i) {
    const auto request = Request(i, "c");
    collect_call->Send(&request);
  }
  // Done ends the client's half of the call. The one answer carries the number of requests in its
  // seq, so four sends give Next:4.
  collect_call->Done(Status(Status::SUCCESS));
  ASSERT_TRUE(collect->WaitFinal());
  EXPECT_EQ(collect->events(), (Strings{"Prepare", "Next:4:collected", "RemoteStatus:0", "CallStatus:0"}));

  // Bidirectional: every request echoed, in order.
  auto chat = boost::make_shared<WaitingConsumer>();
  auto chat_call = h.StartCall(channel, kova::testing::ChatMethod(), chat);
  for (uint64_t i = 0; i < 5; ++i) {
    const auto request = Request(i, "x" + std::to_string(i));
    chat_call->Send(&request);
  }
  // All five echoes are awaited before Done, so the expected list does not depend on how the end
  // of the requests would be ordered against echoes still under way.
  ASSERT_TRUE(chat->WaitNext(5));
  chat_call->Done(Status(Status::SUCCESS));
  ASSERT_TRUE(chat->WaitFinal());
  EXPECT_EQ(chat->events(), (Strings{"Prepare", "Next:0:x0", "Next:1:x1", "Next:2:x2", "Next:3:x3", "Next:4:x4",
                                     "RemoteStatus:0", "CallStatus:0"}));
  // Each call has reached its end by now, so a total of 4 means one final status apiece; a
  // repeated one would make it 5.
  EXPECT_EQ(unary->final_count() + watch->final_count() + collect->final_count() + chat->final_count(), 4);

  // Call ids 0..3 on the client; the server calls took them.
  EXPECT_EQ(watch_call->call_id, 1u);
  EXPECT_EQ(chat_call->call_id, 3u);
  // A second channel starts again at 0.
  boost::shared_ptr<RpcChannel> second = h.OpenClient();
  ASSERT_TRUE(second);
  auto again = boost::make_shared<WaitingConsumer>();
  // This call is started only to read its id. No request is sent on it, and the count of simple
  // runs below is still expected to be 1.
  EXPECT_EQ(h.StartCall(second, kova::testing::EchoMethod(), again)->call_id, 0u);
  EXPECT_EQ(h.service.runs(RMT_SIMPLE), 1);
  EXPECT_EQ(h.service.runs(RMT_BIDI_STREAMING), 1);
}

TEST_P(ChannelEndToEndTest, CloseFromEitherSideRunsThePeersCloseCallbackOnceWithClosedByRemote) {
  // Each pass builds its own harness, so the second direction starts from new connections and
  // empty registries.
  for (const bool client_closes : {true, false}) {
    SCOPED_TRACE(client_closes ? "client closes" : "server closes");
    ChannelHarness h(Options(), dir_.path());
    ASSERT_TRUE(h.Start());
    boost::shared_ptr<RpcChannel> channel = h.OpenClient();
    ASSERT_TRUE(channel);
    ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(ServerChannel(h, channel->stream_id())); }));
    boost::shared_ptr<RpcChannel> server = ServerChannel(h, channel->stream_id());
    CloseSeen client_seen, server_seen;
    channel->SetOnClose(client_seen.Callback());
    server->SetOnClose(server_seen.Callback());
    // Lets work left over from the set-up run on both user threads before the close, so that it
    // cannot mix with the callbacks under test.
    h.DrainUsers();
    (client_closes ? channel : server)->Close(CLOSE_REASON_CLOSED_BY_USER);
    ASSERT_TRUE(WaitUntil([&] { return client_seen.count() == 1 && server_seen.count() == 1; }));
    // The wait above stops at the first callback on each side. Draining the user threads gives a
    // duplicate already queued there the chance to run, and the counts are then checked again.
    h.DrainUsers();
    EXPECT_EQ(client_seen.count(), 1u);
    EXPECT_EQ(server_seen.count(), 1u);
    CloseSeen& closer = client_closes ? client_seen : server_seen;
    CloseSeen& peer = client_closes ? server_seen : client_seen;
    // Only the side that called Close sees the reason it passed in. The other side reports the
    // remote close, whichever end of the connection it is.
    EXPECT_EQ(closer.reasons[0], CLOSE_REASON_CLOSED_BY_USER);
    EXPECT_EQ(peer.reasons[0], CLOSE_REASON_CLOSED_BY_REMOTE);
    EXPECT_EQ(peer.infos[0].state, RPC_STREAM_STATE_CLOSED);
    // Both connections must have dropped the stream from their registries, or later frames with
    // this id would still find a closed channel.
    EXPECT_FALSE(h.pair->server->GetChannel(channel->stream_id()));
    EXPECT_FALSE(h.pair->client->GetChannel(channel->stream_id()));
    // The connection stays up for other streams.
    boost::shared_ptr<RpcChannel> next = h.OpenClient();
    ASSERT_TRUE(next);
    EXPECT_EQ(h.Unary(next, 1, "after")->final_code(), 0);
  }
}

// Runs every test of the fixture once per connection kind. The lambda supplies the last part of
// the test name, so a failure reads as Unix, Tcp or Tls instead of an index.
INSTANTIATE_TEST_SUITE_P(Kinds, ChannelEndToEndTest,
                         ::testing::Values(RpcPairOptions::Kind::kUnix, RpcPairOptions::Kind::kTcp,
                                           RpcPairOptions::Kind::kTls),
                         [](const ::testing::TestParamInfo<RpcPairOptions::Kind>& info) {
                           switch (info.param) {
                             case RpcPairOptions::Kind::kUnix:
                               return std::string("Unix");
                             case RpcPairOptions::Kind::kTcp:
                               return std::string("Tcp");
                             case RpcPairOptions::Kind::kTls:
                               return std::string("Tls");
                           }
                           // Reached only for a value that no case lists; it keeps the lambda
                           // returning a string on every path.
                           return std::string("Other");
                         });

}  // namespace
}  // namespace rpc
}  // namespace kova
