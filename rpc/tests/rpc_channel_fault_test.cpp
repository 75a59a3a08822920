// Channels under faults between real connections: the link cut mid-call through the relay, a
// receiver whose user dispatcher is blocked (with and without stream flow control), a peer
// overrunning the announced stream window, and 100 000 messages through a 64 KiB window.
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <gtest/gtest.h>

#include "rpc/log.h"
#include "rpc/rpc_channel_impl.h"
#include "test/kova_test.pb.h"
#include "testing/log_capture.h"
#include "testing/rpc/call_doubles.h"
#include "testing/rpc/fake_rpc_channel.h"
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

// The seq and payload come back in the consumer's events, as in Next:7:slow, so the tests can
// check order and loss message by message.
ostrim::kova::test::TestRequestMsg Request(uint64_t seq, const std::string& payload) {
  ostrim::kova::test::TestRequestMsg request;
  request.set_seq(seq);
  request.set_payload(payload);
  return request;
}

// Holds a user thread until released (or destroyed).
class Blocker {
 public:
  // The handler parks the loop's thread on the future. It holds a shared_future because a posted
  // handler may need to be copied, and the shared state stays valid in the handler even after the
  // Blocker is gone. The post returns at once, so work queued earlier still runs before the thread
  // stops.
  explicit Blocker(kova::testing::LoopThread& loop) {
    std::shared_future<void> released = release_.get_future().share();
    boost::asio::post(loop.io(), [released] { released.wait(); });
  }
  // Frees the thread also when a failed ASSERT leaves the test early. Blockers are declared after
  // the harness, so they are destroyed first and the harness is not torn down with a thread still
  // parked.
  ~Blocker() { Release(); }
  void Release() {
    // Setting a promise twice throws, so the flag makes an explicit Release followed by the
    // destructor harmless. The flag has no lock: call Release from one thread only.
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

struct CloseLog {
  std::mutex mutex;
  std::vector<CloseReason> reasons;
  RpcChannel::CloseCallback Callback() {
    return [this](const RpcStreamInfo&, CloseReason reason) {
      std::lock_guard<std::mutex> guard(mutex);
      reasons.push_back(reason);
    };
  }
  // Returns a copy made under the lock, so a test can compare the whole list while a callback may
  // still be adding to it.
  std::vector<CloseReason> get() {
    std::lock_guard<std::mutex> guard(mutex);
    return reasons;
  }
};

// Polls until the server has a channel for the stream and returns it as the implementation type,
// whose byte counters and close state the tests read. The result of the wait is not reported, so a
// time-out comes back as null and callers must check for it. The server connection must already
// exist.
boost::shared_ptr<RpcChannelImpl> ServerChannel(ChannelHarness& h, const boost::uuids::uuid& id) {
  boost::shared_ptr<RpcChannelImpl> found;
  WaitUntil([&] {
    found = boost::dynamic_pointer_cast<RpcChannelImpl>(h.pair->server->GetChannel(id));
    return static_cast<bool>(found);
  });
  return found;
}

TEST(ChannelFaultTest, PeerVanishingMidCallEndsEveryCallAndCallsEachCallbackOnce) {
  TempDir dir;
  ChannelHarnessOptions options;
  // The relay sits between the two connections; the test needs it to cut the link at a chosen
  // moment and to count the bytes that went towards the server.
  options.pair.relay = true;
  ChannelHarness h(options, dir.path());
  ASSERT_TRUE(h.Start());
  auto a = h.OpenClient();
  auto b = h.OpenClient();
  ASSERT_TRUE(a && b);
  CloseLog a_closed, b_closed;
  a->SetOnClose(a_closed.Callback());
  b->SetOnClose(b_closed.Callback());
  h.DrainUsers();

  // The server takes the calls in but answers nothing.
  Blocker blocked(h.server_side.user_loop);
  auto unary = boost::make_shared<WaitingConsumer>();
  auto unary_call = h.StartCall(a, kova::testing::EchoMethod(), unary);
  const auto request = Request(1, "u");
  unary_call->Send(&request);
  auto watch = boost::make_shared<WaitingConsumer>();
  auto watch_call = h.StartCall(b, kova::testing::WatchMethod(), watch);
  const auto watch_request = Request(5, "w");
  watch_call->Send(&watch_request);
  auto collect = boost::make_shared<WaitingConsumer>();
  auto collect_call = h.StartCall(a, kova::testing::CollectMethod(), collect);
  // No Done follows these requests, so the call is still open in the sending direction when the
  // link goes down.
  for (uint64_t i = 0; i < 3; ++i) {
    const auto r = Request(i, "c");
    collect_call->Send(&r);
  }
  // A third channel stays opening: its acknowledgement waits on the blocked server.
  boost::shared_ptr<RpcChannel> opening =
      h.client_side.factory->NewClientChannel(h.pair->listen_uri(), ChannelHarness::kService, h.pair->client,
                                              RpcChannelOptions());
  std::mutex open_mutex;
  std::vector<boost::system::error_code> opens;
  // Each run of the callback adds an entry, so the later check for exactly one catches both a lost
  // and a repeated completion. The mutex is needed because the callback may run while the test
  // thread polls.
  opening->Open([&](const boost::system::error_code& ec, const boost::shared_ptr<RpcChannel>&) {
    std::lock_guard<std::mutex> guard(open_mutex);
    opens.push_back(ec);
  });
  h.client_side.user_loop.Drain();
  // The unary, watch and collect calls sent 1 + 1 + 3 = 5 requests. Seeing at least four messages
  // queued shows that traffic has crossed the link and is held up behind the blocked user thread
  // before the cut.
  ASSERT_TRUE(WaitUntil([&] { return h.pair->server->rx_queued() >= 4; }));

  // The next bytes towards the server cut the link with a reset.
  h.pair->relay()->CutAfter(kova::testing::ByteRelay::kToServer, 0, true);
  const auto last = Request(9, "c");
  // This send supplies the bytes that trip the cut; without it the relay would have nothing to
  // react to.
  collect_call->Send(&last);
  ASSERT_TRUE(unary->WaitFinal() && watch->WaitFinal() && collect->WaitFinal());
  EXPECT_EQ(unary->final_code(), Status::COMMUNICATION_ERROR);
  EXPECT_EQ(watch->final_code(), Status::COMMUNICATION_ERROR);
  EXPECT_EQ(collect->final_code(), Status::COMMUNICATION_ERROR);
  ASSERT_TRUE(h.pair->client_closed.Wait());
  // The reason is taken from the connection's own close and compared with what both channels
  // report, so the test checks that it is passed on without fixing its value.
  const CloseReason reason = h.pair->client_closed.reasons()[0];
  ASSERT_TRUE(WaitUntil([&] { return a_closed.get().size() == 1 && b_closed.get().size() == 1; }));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(open_mutex);
    return opens.size() == 1;
  }));
  // Taken after every call and callback has ended. The later send on the finished call must leave
  // this size unchanged.
  const size_t sent_to_server = h.pair->relay()->Recorded(kova::testing::ByteRelay::kToServer).size();
  h.client_side.user_loop.Drain();
  // Comparing the full list checks two things at once: the callback ran a single time, and its
  // reason is the connection's.
  EXPECT_EQ(a_closed.get(), (std::vector<CloseReason>{reason}));
  EXPECT_EQ(b_closed.get(), (std::vector<CloseReason>{reason}));
  {
    std::lock_guard<std::mutex> guard(open_mutex);
    EXPECT_EQ(opens.size(), 1u);
    // The channel that was still opening learns of the loss through its open callback, with an
    // error value of 107, and not by waiting for its activation time-out.
    EXPECT_EQ(opens[0].value(), 107);
  }
  EXPECT_EQ(unary->final_count() + watch->final_count() + collect->final_count(), 3);
  // Nothing more goes out on the dead link.
  collect_call->Send(&last);
  // Gives anything the late send queued on the user thread a chance to run before the recorded
  // bytes are measured again.
  h.client_side.user_loop.Drain();
  EXPECT_EQ(h.pair->relay()->Recorded(kova::testing::ByteRelay::kToServer).size(), sent_to_server);
  blocked.Release();
}

// The options set no max_rx_window, and the brake expected here is the connection itself: it stops
// reading once too many received messages wait for the user thread, and starts again as they are
// consumed.
TEST(ChannelFaultTest, SlowConsumerWithoutStreamFlowControlPausesTheConnectionAndLosesNothing) {
  TempDir dir;
  ChannelHarness h(ChannelHarnessOptions(), dir.path());
  ASSERT_TRUE(h.Start());
  auto channel = h.OpenClient();
  ASSERT_TRUE(channel);
  auto chat = boost::make_shared<WaitingConsumer>();
  auto call = h.StartCall(channel, kova::testing::ChatMethod(), chat);
  // Must be large enough to reach RpcConnection::kRxPauseThreshold, or the wait for the pause
  // below would time out.
  constexpr uint64_t kCount = 3000;
  {
    // The block limits how long the server's user thread is held: leaving it releases the thread,
    // and the queued messages begin to flow to the service.
    Blocker blocked(h.server_side.user_loop);
    for (uint64_t i = 0; i < kCount; ++i) {
      const auto r = Request(i, "slow");
      call->Send(&r);
    }
    ASSERT_TRUE(WaitUntil([&] { return h.pair->server->reading() == 2; }));  // paused
    EXPECT_GE(h.pair->server->rx_queued(), RpcConnection::kRxPauseThreshold);
  }
  ASSERT_TRUE(chat->WaitNext(kCount, std::chrono::seconds(30)));
  call->Done(Status(Status::SUCCESS));
  ASSERT_TRUE(chat->WaitFinal());
  EXPECT_EQ(chat->final_code(), 0);
  const std::vector<std::string> events = chat->events();
  // The 3000 responses are framed by Prepare in front and the remote and call status behind, 3003
  // events in all. Response i is therefore at index i + 1.
  ASSERT_EQ(events.size(), kCount + 3);
  for (uint64_t i = 0; i < kCount; ++i) ASSERT_EQ(events[i + 1], "Next:" + std::to_string(i) + ":slow");
  // An empty queue comes first, since the connection may stay paused while messages are still
  // waiting.
  ASSERT_TRUE(WaitUntil([&] { return h.pair->server->rx_queued() == 0; }));
  EXPECT_NE(h.pair->server->reading(), 2u);
}

// Messages already queued for a channel must be taken off the connection's count even if the
// channel closes before they are consumed. If they were not, the count would stay above zero and
// could keep the connection paused for its other streams.
TEST(ChannelFaultTest, MessagesQueuedOnAClosingChannelLeaveTheCountsBalanced) {
  TempDir dir;
  ChannelHarness h(ChannelHarnessOptions(), dir.path());
  ASSERT_TRUE(h.Start());
  auto channel = h.OpenClient();
  ASSERT_TRUE(channel);
  auto collect = boost::make_shared<WaitingConsumer>();
  auto call = h.StartCall(channel, kova::testing::CollectMethod(), collect);
  {
    Blocker blocked(h.server_side.user_loop);
    for (uint64_t i = 0; i < 500; ++i) {
      const auto r = Request(i, "q");
      call->Send(&r);
    }
    // All 500 requests must be waiting on the server before the close is sent, so that the close
    // overtakes none of them on the client side.
    ASSERT_TRUE(WaitUntil([&] { return h.pair->server->rx_queued() >= 500; }));
    channel->Close(CLOSE_REASON_CLOSED_BY_USER);
    h.client_side.user_loop.Drain();
  }
  ASSERT_TRUE(WaitUntil([&] { return h.pair->server->rx_queued() == 0; }));
  EXPECT_NE(h.pair->server->reading(), 2u);  // not paused
  // The client never sent Done, so it is the close of the channel that has to bring this call to
  // its end.
  ASSERT_TRUE(collect->WaitFinal());
}

TEST(ChannelFaultTest, SmallStreamWindowEndsTheSendersCallWithStreamCongested) {
  TempDir dir;
  ChannelHarnessOptions options;
  // Set on the service side, so this is the credit the server announces and the client has to
  // respect when sending.
  options.service.channel.flow_control.max_rx_window = 1024;
  ChannelHarness h(options, dir.path());
  ASSERT_TRUE(h.Start());
  auto congested = h.OpenClient();
  auto other = h.OpenClient();
  ASSERT_TRUE(congested && other);
  CloseLog client_closed, server_closed;
  congested->SetOnClose(client_closed.Callback());
  boost::shared_ptr<RpcChannelImpl> server = ServerChannel(h, congested->stream_id());
  ASSERT_TRUE(server);
  server->SetOnClose(server_closed.Callback());
  h.DrainUsers();
  auto chat = boost::make_shared<WaitingConsumer>();
  auto call = h.StartCall(congested, kova::testing::ChatMethod(), chat);
  {
    Blocker blocked(h.server_side.user_loop);
    // The payloads alone come to 200 * 40 = 8000 bytes, far beyond the 1024 byte window, and the
    // blocked consumer cannot renew the credit.
    for (uint64_t i = 0; i < 200; ++i) {
      const auto r = Request(i, std::string(40, 'z'));
      call->Send(&r);
    }
    // Waited for while the server's user thread is still blocked, so the failure cannot depend on
    // the service having handled any request.
    ASSERT_TRUE(chat->WaitFinal());
    EXPECT_EQ(chat->final_code(), Status::STREAM_CONGESTED);
  }
  ASSERT_TRUE(WaitUntil([&] { return client_closed.get().size() == 1 && server_closed.get().size() == 1; }));
  EXPECT_EQ(client_closed.get()[0], CLOSE_REASON_STREAM_CONGESTED);
  // The peer learns of the close from the close-stream message, which carries no reason.
  EXPECT_EQ(server_closed.get()[0], CLOSE_REASON_CLOSED_BY_REMOTE);
  // The other stream of the connection keeps working.
  EXPECT_EQ(h.Unary(other, 3, "still")->final_code(), 0);
}

TEST(ChannelFaultTest, PeerSendingPastTheAnnouncedWindowIsClosedOnlyWhereBothSidesNegotiated) {
  struct Row {
    const char* name;
    // The first two flags are inputs: the receiver's global flow control flag and whether the open
    // message asks for flow control. The last is the expected outcome, which is a close only with
    // the flag unset and the peer asking.
    bool flag_file;
    bool peer_asks_flow_control;
    bool closes;
  };
  const Row rows[] = {
      {"both sides negotiated", false, true, true},
      {"flag file on the receiver", true, true, false},
      {"peer settings without flow control", false, false, false},
  };
  kova::testing::ScopedLogLevel level(library_log_level, log_level::kWarning);
  kova::testing::LogCapture logs_(log_level::kWarning);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The capture lives across all rows. Without clearing it, the overrun text logged by the first
    // row would satisfy the wait of a later one.
    logs_.Clear();
    TempDir dir;
    ChannelHarnessOptions options;
    options.service.channel.flow_control.max_rx_window = 1000;
    options.pair.flow_control_global_flag = row.flag_file;
    ChannelHarness h(options, dir.path());
    ASSERT_TRUE(h.Start());
    // The stream is opened by hand on the client connection, bypassing any channel's checks.
    KovaRpcMessage open;
    open.set_stream_id(boost::uuids::random_generator()());
    open.mutable_stream_control()->set_service(ChannelHarness::kService);
    open.mutable_stream_control()->set_open_stream(true);
    auto* settings = open.mutable_stream_control()->mutable_stream_settings();
    for (uint32_t v : {1u, 2u, 3u}) settings->add_versions(v);
    settings->set_version(2);
    if (row.peer_asks_flow_control) settings->set_flow_control(1);
    // A stand-in takes the stream on the client connection, so the ack finds a channel.
    auto sender = boost::make_shared<kova::testing::FakeRpcChannel>(open.stream_id(), h.pair->client);
    ASSERT_TRUE(h.pair->client->RegisterChannel(sender));
    ASSERT_EQ(h.pair->client->Send(open, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS);
    boost::shared_ptr<RpcChannelImpl> server = ServerChannel(h, open.stream_id());
    ASSERT_TRUE(server);
    // The offset of 1000 is awaited in each row, including those that expect no close. What
    // differs between the rows is whether overrunning it has consequences.
    ASSERT_TRUE(WaitUntil([&] { return server->announced_offset() == 1000; }));
    // A client-streaming call, opened by a message that carries only a window update.
    KovaRpcMessage call_open;
    call_open.set_stream_id(open.stream_id());
    call_open.set_call_id(1);
    call_open.set_method_name("Collect");
    call_open.set_stream_byte_offset(1);
    ASSERT_EQ(h.pair->client->Send(call_open, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS);
    // Nothing is consumed (and no credit renewed) until every message has arrived.
    std::unique_ptr<Blocker> blocked(new Blocker(h.server_side.user_loop));
    // Each message counts as 405 bytes: 400 of payload text and 5 of encoding. The totals run 405,
    // 810, 1215, so the third is the first to pass the window of 1000.
    for (int i = 0; i < 3; ++i) {
      KovaRpcMessage data;
      data.set_stream_id(open.stream_id());
      data.set_call_id(1);
      const std::string bytes = kova::testing::RequestBytes(i, std::string(400, 'p'));
      data.set_payload(boost::intrusive_ptr<SharedBuffer>(
          new SharedBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
      ASSERT_EQ(h.pair->client->Send(data, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS);
    }
    // Two ways to know that the third message has arrived. The bound of 1200 lies between 810 and
    // 1215, so two messages cannot meet it; where the overrun is enforced, the log line serves
    // instead.
    ASSERT_TRUE(WaitUntil([&] {
      return server->received_bytes() >= 1200 ||
             static_cast<bool>(logs_.FindText("StreamFlowControl peer exceeded the window (810+405=1215) > 1000"));
    }));
    blocked.reset();
    if (row.closes) {
      ASSERT_TRUE(WaitUntil([&] { return server->closed(); }));
      EXPECT_EQ(server->close_reason(), CLOSE_REASON_STREAM_CONGESTED);
    } else {
      // Consuming at least 1200 bytes means all three messages reached the service, although they
      // went past the announced window.
      ASSERT_TRUE(WaitUntil([&] { return server->consumed_bytes() >= 1200; }));
      EXPECT_FALSE(server->closed());
    }
    ASSERT_TRUE(WaitUntil([&] { return h.pair->server->rx_queued() == 0; }));
    // The sender only stands in for this row's stream; it is removed after the server's queue has
    // emptied.
    h.pair->client->UnregisterChannel(sender);
    // The connection and its other streams are unaffected.
    auto channel = h.OpenClient();
    ASSERT_TRUE(channel);
    EXPECT_EQ(h.Unary(channel, 1, "fine")->final_code(), 0);
  }
}

TEST(ChannelFaultTest, HundredThousandMessagesThroughA64KiBWindowArriveInOrder) {
  TempDir dir;
  ChannelHarnessOptions options;
  options.service.channel.flow_control.max_rx_window = 65536;
  ChannelHarness h(options, dir.path());
  ASSERT_TRUE(h.Start());
  // The service options limit the requests and these limit the echoes, so credit has to be renewed
  // in both directions for the test to finish.
  RpcChannelOptions windowed;
  windowed.flow_control.max_rx_window = 65536;
  auto client_windowed = h.OpenClient(windowed);
  ASSERT_TRUE(client_windowed);
  auto impl = boost::dynamic_pointer_cast<RpcChannelImpl>(client_windowed);
  ASSERT_TRUE(impl->FlowControlEnabled());
  auto chat = boost::make_shared<WaitingConsumer>();
  auto call = h.StartCall(client_windowed, kova::testing::ChatMethod(), chat);
  constexpr uint64_t kCount = 100000;
  constexpr uint64_t kInFlight = 1000;  // about 20 KiB: well inside one window
  for (uint64_t i = 0; i < kCount; ++i) {
    // Keeps the sender a bounded distance ahead. At i = 1100 it waits for 100 responses, then
    // sends 100 more before the next check, so at most 1100 messages are unanswered. Sending
    // freely could overrun the window and end the call as congested.
    if (i >= kInFlight && i % 100 == 0) {
      ASSERT_TRUE(chat->WaitNext(i - kInFlight, std::chrono::seconds(20))) << i;
    }
    const auto r = Request(i, "0123456789");
    call->Send(&r);
  }
  ASSERT_TRUE(chat->WaitNext(kCount, std::chrono::seconds(30)));
  call->Done(Status(Status::SUCCESS));
  ASSERT_TRUE(chat->WaitFinal());
  EXPECT_EQ(chat->final_code(), 0);
  const std::vector<std::string> events = chat->events();
  ASSERT_EQ(events.size(), kCount + 3);
  for (uint64_t i = 0; i < kCount; ++i) ASSERT_EQ(events[i + 1], "Next:" + std::to_string(i) + ":0123456789");
  EXPECT_FALSE(impl->closed());
  EXPECT_TRUE(impl->remote_flow_control());
  // Both ends renewed the credit many times over.
  EXPECT_GT(impl->remote_offset(), 20u * 65536u);
  // Twenty windows are 1310720 bytes. The offset is a running total, so it can pass this mark from
  // a 64 KiB window only by being renewed repeatedly.
  EXPECT_GT(impl->announced_offset(), 20u * 65536u);
}

}  // namespace
}  // namespace rpc
}  // namespace kova
