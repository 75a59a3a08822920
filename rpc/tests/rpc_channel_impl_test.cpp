// RpcChannelImpl over a recording connection, its operations run by the test (no scheduler):
// handshake messages, activation time-out, closes, texts, call table and server lookup, the
// receive accounting and stream flow control on both sides.
#include "rpc/rpc_channel_impl.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "rpc/log.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_channel_scheduler.h"
#include "testing/wait_until.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/log_capture.h"
#include "testing/rpc/call_doubles.h"
#include "testing/rpc/channel_harness.h"
#include "testing/rpc/recording_rpc_connection.h"

namespace kova {
namespace rpc {
namespace {

using kova::testing::ManualTimerFactory;
using kova::testing::PeerEnvelope;
using kova::testing::RecordingRpcConnection;
using Strings = std::vector<std::string>;

// Full method names in these tests are this service name, a slash and the method, as in
// "ostrim.kova.test.EchoTest/Echo".
const char* const kService = "ostrim.kova.test.EchoTest";

// Counts the receive accounting the channel reports.
class CountingConnection : public RecordingRpcConnection {
 public:
  // The flag is fixed at construction, so a test that wants it set must put its own connection in
  // place before Make creates a default one.
  CountingConnection(uint32_t id, kova::TimerFactory& timers, bool global_flag)
      : RecordingRpcConnection(id, timers, ConnectionPriority::Normal), global_flag_(global_flag) {}
  void OnRxMsgQueued() override { ++queued; }
  void OnRxMsgDequeued() override { ++dequeued; }
  // A message without a payload adds to consumed but adds 0 to consumed_bytes, so the two counters
  // can move apart.
  void OnRxMsgConsumed(const KovaRpcMessage& message) override {
    ++consumed;
    consumed_bytes += message.has_payload() ? message.payload_size() : 0;
  }
  bool IsFlowControlGlobalFlagSet() const override { return global_flag_; }

  // After a drain queued and dequeued must match. The consumed count can be higher, because a
  // message that the channel turns away at Receive is consumed without having been queued.
  std::atomic<int> queued{0};
  std::atomic<int> dequeued{0};
  std::atomic<int> consumed{0};
  std::atomic<uint64_t> consumed_bytes{0};

 private:
  const bool global_flag_;
};

// Timers whose release does not stop them: the test fires them when it likes.
class KeptTimerFactory : public kova::TimerFactory {
 public:
  // Works on a copy of the list, since a callback that schedules a new timer would append to
  // callbacks_ during the loop and invalidate its iterators. Nothing is removed, so a second call
  // fires the same callbacks again.
  void FireAll() {
    std::vector<boost::function<void()>> callbacks = callbacks_;
    for (auto& callback : callbacks) callback();
  }
  size_t scheduled() const { return callbacks_.size(); }

 private:
  class KeptTimer : public kova::Timer {
   public:
    explicit KeptTimer(const boost::function<void()>& callback) : kova::Timer(callback, kova::TimerOptions::Default) {}
    // Cancelling does nothing, and the factory keeps its own copy of the callback, so FireAll
    // still reaches a timer that the channel has cancelled or dropped.
    void CancelImpl() override {}
  };
  boost::shared_ptr<kova::Timer> ScheduleImpl(std::chrono::nanoseconds, const boost::function<void()>& callback) override {
    callbacks_.push_back(callback);
    return boost::make_shared<KeptTimer>(callback);
  }
  boost::shared_ptr<kova::Timer> ScheduleRepeatedImpl(std::chrono::nanoseconds, const boost::function<void()>&,
                                                      const kova::TimerOptions&) override {
    // Repeated timers are not kept: the caller gets a null pointer, and FireAll does not run their
    // callback.
    return boost::shared_ptr<kova::Timer>();
  }
  std::vector<boost::function<void()>> callbacks_;
};

// Sets the receive window in bytes and the priority, and leaves the other options at their
// defaults.
RpcChannelOptions Window(uint64_t window, RpcChannelPriority priority = RPC_CHANNEL_PRIORITY_NORMAL) {
  RpcChannelOptions options;
  options.flow_control.max_rx_window = window;
  options.priority = priority;
  return options;
}

RpcChannelOptions WithVersion(int version) {
  RpcChannelOptions options;
  // A fresh Internal has to be assigned first, so that the arrow on the next line has an object to
  // write to. The cast lets a test pass a number such as 0 unchecked.
  options.internal = RpcChannelOptions::Internal();
  options.internal->rpc_version = static_cast<ostrim::kova::rpc::RpcVersion>(version);
  return options;
}

// Builds the bytes a0 to ae followed by the given one, so ids differ in their last byte alone.
// Id(1) ends in aa ab ac ad ae 01, which is the "aaabacadae01" expected in the channel texts.
boost::uuids::uuid Id(uint8_t last) {
  boost::uuids::uuid id = boost::uuids::uuid();
  for (size_t i = 0; i < 16; ++i) id.data[i] = static_cast<uint8_t>(0xa0 + i);
  id.data[15] = last;
  return id;
}

// Member order matters here. The registry's initializer registers service_, so service_ must be
// declared earlier, and since members are destroyed in reverse order the connection and the
// registry go before the service and the timers they were given.
class ChannelTest : public ::testing::Test {
 protected:
  boost::shared_ptr<CountingConnection> MakeConnection(bool global_flag = false) {
    auto made = boost::make_shared<CountingConnection>(9, timers_, global_flag);
    made->SetRemoteEndpoint(net::Endpoint("tcp://10.1.2.3:4000"));
    return made;
  }
  // Builds a channel without opening it. The null scheduler means that queued operations wait
  // until the test calls Run. Client channels get id 1 and server channels id 2, so two channels
  // of the same side made by this method share a stream id.
  boost::shared_ptr<RpcChannelImpl> Make(RpcChannelSide side, const RpcChannelOptions& options = RpcChannelOptions(),
                                         const std::string& endpoint = "tcp://127.0.0.1:5000",
                                         kova::TimerFactory* timers = nullptr) {
    // An existing connection is reused. A test that loops over rows resets connection_ first, to
    // start with no recorded messages and with counters at zero.
    if (!connection_) connection_ = MakeConnection();
    return boost::make_shared<RpcChannelImpl>(endpoint, kService, Id(side == RPC_CHANNEL_SIDE_CLIENT ? 1 : 2), side,
                                              connection_, registry_, boost::shared_ptr<ChannelScheduler>(),
                                              timers ? *timers : timers_, options);
  }
  // An open server channel (acknowledged) with the registry's EchoTestService; peers send full
  // method names unless a test switches short names on.
  boost::shared_ptr<RpcChannelImpl> OpenServer(const RpcChannelOptions& options = RpcChannelOptions()) {
    auto channel = Make(RPC_CHANNEL_SIDE_SERVER, options);
    channel->SetShortMethodNamesEnabled(false);
    channel->Open();
    // Open leaves the work in the queue; the acknowledgement goes out and the channel becomes
    // active during this Run.
    Run(*channel);
    return channel;
  }
  // One Process call may stop with work left, so it is repeated until it returns false. Operations
  // that were queued by other operations are therefore run too.
  static void Run(RpcChannel& channel) {
    while (channel.Process(1000)) {
    }
  }
  // Returns a new vector on each call. Keep a message by value, as the tests do with Sent()[0],
  // because a reference into the temporary vector would dangle after the statement.
  std::vector<KovaRpcMessage> Sent() {
    std::vector<KovaRpcMessage> out;
    for (const auto& sent : connection_->Sent()) out.push_back(sent.message);
    return out;
  }
  // Status codes sent back for calls, as "id:code".
  Strings StatusReplies() {
    Strings out;
    for (const auto& message : Sent()) {
      // Messages without a status, such as the acknowledgement of the open, are left out, so a
      // test can compare the whole list with just the replies it expects.
      if (message.rpc_control().has_status()) {
        out.push_back(std::to_string(message.call_id()) + ":" + std::to_string(message.rpc_control().status().code()));
      }
    }
    return out;
  }
  // Releases the recording connection's reference, so the channel can go.
  void Forget(const boost::shared_ptr<RpcChannelImpl>& channel) { connection_->UnregisterChannel(channel); }

  // Some of the expected texts may be logged at a low level, so the library logs down to trace for
  // as long as the fixture lives.
  kova::testing::ScopedLogLevel level_{library_log_level, log_level::kTrace};
  kova::testing::LogCapture logs_;
  ManualTimerFactory timers_;
  kova::testing::EchoTestService service_;
  boost::shared_ptr<RpcServiceRegistry> registry_ = [this] {
    auto made = boost::make_shared<RpcServiceRegistry>(3);
    made->RegisterService(&service_, RpcServiceOptions());
    return made;
  }();
  boost::shared_ptr<CountingConnection> connection_;
};

// Checks both directions of the handshake: what a client offers for three configured versions,
// then what a server acknowledges after negotiating down.
TEST_F(ChannelTest, OpenStreamAndAckCarryTheVersionsAndFlagsOfTheChannel) {
  struct Row {
    const char* name;
    RpcChannelOptions options;
    std::vector<uint32_t> versions;
    bool short_names;
    bool flow_control;
  };
  // The offered list counts from 1 up to the configured version: the default gives 1, 2, 3 and
  // version 0 gives an empty list. With versions 1 and 0 the channel itself has short names and
  // flow control switched off.
  const Row rows[] = {
      {"default", RpcChannelOptions(), {1, 2, 3}, true, true},
      {"rpc_version 1", WithVersion(1), {1}, false, false},
      {"rpc_version 0", WithVersion(0), {}, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    connection_.reset();
    auto client = Make(RPC_CHANNEL_SIDE_CLIENT, row.options, "kova://peer-endpoint");
    EXPECT_EQ(client->ShortMethodNamesEnabled(), row.short_names);
    EXPECT_EQ(client->FlowControlEnabled(), row.flow_control);
    client->Open([](const boost::system::error_code&, const boost::shared_ptr<RpcChannel>&) {});
    Run(*client);
    ASSERT_EQ(Sent().size(), 1u);
    const KovaRpcMessage open = Sent()[0];
    EXPECT_EQ(open.stream_id(), client->stream_id());
    EXPECT_TRUE(open.open_stream());
    EXPECT_EQ(open.service(), kService);
    EXPECT_EQ(open.destination(), "peer-endpoint");
    const auto& settings = open.stream_control().stream_settings();
    EXPECT_EQ(std::vector<uint32_t>(settings.versions().begin(), settings.versions().end()), row.versions);
    // These four fields hold the same values in every row, even where the channel has the feature
    // off. Of the settings checked here, it is the versions list that shows the configured limit.
    EXPECT_EQ(settings.version(), 2u);
    EXPECT_EQ(settings.short_method_names(), 1u);
    EXPECT_EQ(settings.flow_control(), 1u);
    EXPECT_EQ(settings.trace(), 1u);
    EXPECT_TRUE(client->TraceEnabled());
    client->Close(false, CLOSE_REASON_SHUTDOWN);
    Run(*client);
  }

  // The ack holds only the negotiated features, and the negotiated version's list.
  connection_.reset();
  auto server = Make(RPC_CHANNEL_SIDE_SERVER);
  // Takes the place of negotiation with a version 2 peer and must come before Open, since the ack
  // is built from these values. Version 2 yields the list 1, 2 and keeps short names but not flow
  // control; trace is missing because the next line turns it off.
  server->SetRpcVersion(static_cast<ostrim::kova::rpc::RpcVersion>(2));
  server->SetTraceEnabled(false);
  server->Open();
  EXPECT_FALSE(server->active());
  Run(*server);
  EXPECT_TRUE(server->active());
  ASSERT_EQ(Sent().size(), 1u);
  const KovaRpcMessage ack_message = Sent()[0];
  const auto& ack = ack_message.stream_control();
  EXPECT_TRUE(ack.ack_stream());
  // Accepts a field that is absent as well as one that is present and false.
  EXPECT_FALSE(ack.has_open_stream() && ack.open_stream());
  EXPECT_EQ(std::vector<uint32_t>(ack.stream_settings().versions().begin(), ack.stream_settings().versions().end()),
            (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(ack.stream_settings().version(), 2u);
  EXPECT_EQ(ack.stream_settings().short_method_names(), 1u);
  EXPECT_FALSE(ack.stream_settings().has_flow_control());
  EXPECT_FALSE(ack.stream_settings().has_trace());
  EXPECT_TRUE(logs_.FindText("Adjusting stream version local:(3) remote:(2)"));
  Forget(server);
}

// Drives the client's open into its 60 second limit with the manual timers, and checks that the
// open callback, the close callback and the connection's bookkeeping each see the failure.
TEST_F(ChannelTest, ActivationTimeoutFailsTheOpenAndTellsThePeerNothing) {
  auto client = Make(RPC_CHANNEL_SIDE_CLIENT);
  std::vector<boost::system::error_code> opens;
  std::vector<CloseReason> closes;
  client->Open([&](const boost::system::error_code& ec, const boost::shared_ptr<RpcChannel>& channel) {
    opens.push_back(ec);
    EXPECT_EQ(channel.get(), client.get());
  });
  client->SetOnClose([&](const RpcStreamInfo& info, CloseReason reason) {
    closes.push_back(reason);
    EXPECT_EQ(info.state, RPC_STREAM_STATE_CLOSED);
  });
  Run(*client);
  // The open channel holds one retain on the connection; the close has to give it back, which the
  // zero count at the end checks.
  EXPECT_EQ(connection_->RetainCount(), 1u);
  // One second short of the limit, so the open must still be pending. The next advance makes
  // exactly 60 seconds.
  timers_.Advance(std::chrono::seconds(59));
  Run(*client);
  EXPECT_TRUE(opens.empty());
  timers_.Advance(std::chrono::seconds(1));
  // Checked before the next Run, so the text has to be logged when the timer fires and not by a
  // later queued step.
  EXPECT_TRUE(logs_.FindText("Activation timeout expired"));
  Run(*client);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0], boost::system::errc::make_error_code(boost::system::errc::not_connected));
  EXPECT_EQ(closes, (std::vector<CloseReason>{CLOSE_REASON_ACK_STREAM_TIMEOUT}));
  ASSERT_EQ(Sent().size(), 1u);  // the open only: no close-stream
  EXPECT_TRUE(connection_->Channels().empty());
  EXPECT_EQ(connection_->RetainCount(), 0u);
  EXPECT_FALSE(client->connection());
}

// Covers the race where the time-out fires although the ack has already arrived. The manual timers
// would lose the callback once the channel drops its timer, so this test uses the factory that
// keeps it.
TEST_F(ChannelTest, ActivationTimerAfterTheAckOnlyLogs) {
  KeptTimerFactory kept;
  auto client = Make(RPC_CHANNEL_SIDE_CLIENT, RpcChannelOptions(), "tcp://127.0.0.1:5000", &kept);
  int opens = 0;
  // Starts as an error, so the later check for success proves that the callback really wrote the
  // result.
  boost::system::error_code result = boost::system::errc::make_error_code(boost::system::errc::io_error);
  client->Open([&](const boost::system::error_code& ec, const boost::shared_ptr<RpcChannel>&) {
    ++opens;
    result = ec;
  });
  Run(*client);
  client->ReceiveAckStream();
  Run(*client);
  EXPECT_EQ(opens, 1);
  EXPECT_FALSE(result);
  // Exactly one timer must have been scheduled; otherwise FireAll would run something other than
  // the activation time-out, or nothing at all.
  ASSERT_EQ(kept.scheduled(), 1u);
  kept.FireAll();
  Run(*client);
  EXPECT_TRUE(logs_.FindText("Ignoring Activation Timeout in current state"));
  EXPECT_FALSE(client->closed());
  EXPECT_EQ(opens, 1);
  // The channel is still open, so the connection's reference would keep it alive after this test
  // body, longer than the local timer factory it was built with.
  Forget(client);
}

// The user's close and the activation timer could both fail the pending open. The test closes
// first and then lets the time pass, to show that the callback runs a single time.
TEST_F(ChannelTest, CloseOnAnOpeningClientSendsCloseStreamAndFailsTheOpenOnce) {
  auto client = Make(RPC_CHANNEL_SIDE_CLIENT);
  std::vector<boost::system::error_code> opens;
  client->Open([&](const boost::system::error_code& ec, const boost::shared_ptr<RpcChannel>&) { opens.push_back(ec); });
  Run(*client);
  client->Close(CLOSE_REASON_CLOSED_BY_USER);
  Run(*client);
  ASSERT_EQ(opens.size(), 1u);
  // Value and category are checked separately: 107 is the Linux number for "not connected", and
  // the category must be the generic one, so that comparisons with boost's errc values work.
  EXPECT_EQ(opens[0].value(), 107);
  EXPECT_EQ(&opens[0].category(), &boost::system::generic_category());
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_TRUE(Sent()[1].close_stream());
  // The activation timer went with the close.
  timers_.Advance(std::chrono::seconds(120));
  Run(*client);
  EXPECT_EQ(opens.size(), 1u);
  EXPECT_FALSE(logs_.FindText("Activation timeout expired"));
}

// Shows that a close takes effect when its queued operation runs. Two closes can therefore both be
// queued without a complaint, and the one that runs first fixes the reason and whether the peer is
// told.
TEST_F(ChannelTest, SecondCloseBeforeDoCloseOnlyLogsAndLateSetOnCloseRunsAtOnce) {
  auto server = OpenServer();
  int first = 0, second = 0;
  std::vector<CloseReason> late;
  // Replaced by the next SetOnClose before the close runs, so this callback must not be called:
  // the channel keeps a single close callback.
  server->SetOnClose([&](const RpcStreamInfo&, CloseReason) { ++first; });
  server->SetOnClose([&](const RpcStreamInfo&, CloseReason reason) {
    ++second;
    EXPECT_EQ(reason, CLOSE_REASON_SHUTDOWN);
  });
  server->Close(false, CLOSE_REASON_SHUTDOWN);
  server->Close(true, CLOSE_REASON_CLOSED_BY_USER);
  // Still zero, because neither close has run yet. The second one finds the channel closed during
  // the Run below and logs then.
  EXPECT_EQ(logs_.CountText("Couldn't close - already closed"), 0u);
  Run(*server);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(logs_.CountText("Couldn't close - already closed"), 1u);
  EXPECT_EQ(server->close_reason(), CLOSE_REASON_SHUTDOWN);
  // The first close (notify false) won: no close-stream went out.
  for (const auto& message : Sent()) EXPECT_FALSE(message.close_stream());
  // The channel is already closed at the time of this call, so the text is logged by Close itself
  // and the count rises to 2 without a Run.
  server->Close(CLOSE_REASON_CLOSED_BY_USER);
  EXPECT_EQ(logs_.CountText("Couldn't close - already closed"), 2u);
  EXPECT_TRUE(logs_.FindTag("errorCode:RPC56"));
  // A callback set after the close still gets the reason of the close that won, here the shutdown,
  // and the earlier callback is not run again.
  server->SetOnClose([&](const RpcStreamInfo& info, CloseReason reason) {
    late.push_back(reason);
    EXPECT_EQ(info.state, RPC_STREAM_STATE_CLOSED);
  });
  Run(*server);
  EXPECT_EQ(late, (std::vector<CloseReason>{CLOSE_REASON_SHUTDOWN}));
  EXPECT_EQ(second, 1);
}

TEST_F(ChannelTest, DestroyingAnActiveChannelSendsCloseStreamAndCallsNoCallback) {
  auto server = OpenServer();
  int closes = 0;
  server->SetOnClose([&](const RpcStreamInfo&, CloseReason) { ++closes; });
  // The connection's reference has to go first. Otherwise the reset below would not drop the last
  // one and the destructor would not run.
  Forget(server);
  const size_t before = Sent().size();
  server.reset();
  ASSERT_EQ(Sent().size(), before + 1);
  EXPECT_TRUE(Sent().back().close_stream());
  EXPECT_EQ(closes, 0);
  EXPECT_TRUE(logs_.FindText("Destroyed"));
}

TEST_F(ChannelTest, InfoAndTextOfClientServerAndClosedChannels) {
  auto client = Make(RPC_CHANNEL_SIDE_CLIENT, Window(65536));
  auto server = Make(RPC_CHANNEL_SIDE_SERVER);
  // The text shows the service, "to" for a client or "on" for a server, the endpoint, the
  // connection id, the last six bytes of the stream id, the state and finally the receive window,
  // which is 0 when none was set.
  EXPECT_EQ(client->ToString(), "RpcChannel[ostrim.kova.test.EchoTest to tcp://127.0.0.1:5000 cid:9 aaabacadae01 OPEN 65536]");
  EXPECT_EQ(server->ToString(), "RpcChannel[ostrim.kova.test.EchoTest on tcp://127.0.0.1:5000 cid:9 aaabacadae02 OPEN 0]");
  EXPECT_EQ(client->Name(), "RpcChannel[aaabacadae01 ostrim.kova.test.EchoTest]");
  RpcStreamInfo info = client->GetInfo();
  EXPECT_EQ(info.side, RPC_STREAM_SIDE_CLIENT);
  EXPECT_EQ(info.state, RPC_STREAM_STATE_OPEN);  // never "opening"
  EXPECT_EQ(info.dst, std::optional<std::string>("tcp://127.0.0.1:5000"));
  EXPECT_FALSE(info.src);
  EXPECT_FALSE(info.target_conn_id);
  EXPECT_EQ(info.conn_id, 9u);
  EXPECT_EQ(info.priority, RPC_STREAM_PRIORITY_NORMAL);
  EXPECT_EQ(server->GetInfo().side, RPC_STREAM_SIDE_SERVICE);
  server->Close(false, CLOSE_REASON_SHUTDOWN);
  Run(*server);
  // The connection id is still printed after the close, so the text does not depend on the channel
  // still holding its connection.
  EXPECT_EQ(server->ToString(), "RpcChannel[ostrim.kova.test.EchoTest on tcp://127.0.0.1:5000 cid:9 aaabacadae02 CLOSED 0]");
  EXPECT_EQ(server->GetInfo().state, RPC_STREAM_STATE_CLOSED);

  // A remote net endpoint id shows the connection's remote endpoint.
  auto by_id = Make(RPC_CHANNEL_SIDE_CLIENT, RpcChannelOptions(), "kova://connection@tcp:10.1.2.3:4000");
  EXPECT_EQ(by_id->GetInfo().dst, std::optional<std::string>("tcp://10.1.2.3:4000"));
}

TEST_F(ChannelTest, NewCallTypesAndCallsOnAClosedChannel) {
  auto client = Make(RPC_CHANNEL_SIDE_CLIENT);
  RpcMethod odd("", "", "", "Odd", "ostrim.kova.test.EchoTest/Odd", static_cast<RpcMethodType>(7), CLIENT);
  // The unknown type is refused before anything is queued and uses up no call id: the Echo call
  // below still gets id 0.
  EXPECT_FALSE(client->NewCall(odd));
  EXPECT_EQ(client->queued_operations(), 0u);
  // Call ids are given out by NewCall itself, before any Run. The returned pointers are dropped at
  // once, yet both calls count as live after the Run because the channel holds its own references.
  EXPECT_EQ(client->NewCall(kova::testing::EchoMethod())->call_id, 0u);
  EXPECT_EQ(client->NewCall(kova::testing::ChatMethod())->call_id, 1u);
  Run(*client);
  EXPECT_EQ(client->live_calls(), 2u);

  client->Close(false, CLOSE_REASON_SHUTDOWN);
  Run(*client);
  EXPECT_EQ(client->live_calls(), 0u);
  auto consumer = boost::make_shared<kova::testing::WaitingConsumer>();
  // On a closed channel NewCall still returns a call object. The failure comes after Start,
  // through the call's status and the consumer, so both are checked.
  boost::intrusive_ptr<RpcCall> late = client->NewCall(kova::testing::EchoMethod());
  ASSERT_TRUE(late);
  late->Start(ClientContext(), consumer);
  Run(*client);
  EXPECT_TRUE(logs_.FindText("Is already closed - won't link call"));
  EXPECT_EQ(late->status().code, Status::COMMUNICATION_ERROR);
  EXPECT_EQ(consumer->final_code(), Status::COMMUNICATION_ERROR);
}

// Each row feeds raw peer messages to a fresh server channel and compares the status replies, the
// log and the number of handler runs.
TEST_F(ChannelTest, ServerLookupOfNewAndUnknownCalls) {
  struct Row {
    const char* name;
    bool short_names;
    std::vector<KovaRpcMessage> messages;
    Strings replies;
    const char* log;  // a text that must appear (null: none)
    const char* tag;
    int runs;  // Echo handler runs
  };
  const std::string echo = "ostrim.kova.test.EchoTest/Echo";
  const std::string req = kova::testing::RequestBytes(1, "r");
  // Replies read "id:code". An unknown method gives 11, while a duplicate open or a payload for an
  // unknown call gives 12. A failure status for an unknown call gets no reply; it is just logged.
  const Row rows[] = {
      {"unknown method", false, {PeerEnvelope(5).Method("ostrim.kova.test.EchoTest/Nope").Payload(req).Wire()},
       {"5:11"}, "Can't find RPC method ostrim.kova.test.EchoTest/Nope", "errorCode:RPC503", 0},
      {"second open of a live call id", false,
       {PeerEnvelope(6).Method("ostrim.kova.test.EchoTest/Chat").WindowUpdate(1).Wire(),
        PeerEnvelope(6).Method("ostrim.kova.test.EchoTest/Chat").WindowUpdate(1).Wire()},
       {"6:12"}, "Can't start new call (0x0006", "errorCode:RPC50", 0},
      {"payload for an unknown call id", false, {PeerEnvelope(8).Payload(req).Wire()}, {"8:12"},
       "Received message for non existing call 0x0008", "errorCode:RPC54", 0},
      {"unavailable for an unknown call id", false, {PeerEnvelope(9).WithStatus(13).Wire()}, {},
       "Received failed status : UNAVAILABLE", "errorCode:RPC503", 0},
      {"other failure for an unknown call id", false, {PeerEnvelope(9).WithStatus(5).Wire()}, {},
       "Ignoring received message for non existing call 0x0009 with status PERMISSION_DENIED", nullptr, 0},
      {"full name without short names", false, {PeerEnvelope(1).Method(echo).Payload(req).Wire()}, {"1:0"}, nullptr,
       nullptr, 1},
      {"short name with short names", true, {PeerEnvelope(1).Method("Echo").Payload(req).Wire()}, {"1:0"}, nullptr,
       nullptr, 1},
      {"short name without short names", false, {PeerEnvelope(1).Method("Echo").Payload(req).Wire()}, {"1:11"},
       "Can't find RPC method Echo", "errorCode:RPC503", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logs_.Clear();
    connection_.reset();
    // The service is shared by the rows, so its run count is compared with the value from before
    // the row.
    const int runs_before = service_.runs(RMT_SIMPLE);
    auto server = OpenServer();
    // OpenServer has switched short names off. The row's setting must be in place before its
    // messages are received and looked up.
    server->SetShortMethodNamesEnabled(row.short_names);
    for (const auto& message : row.messages) server->Receive(message);
    Run(*server);
    EXPECT_EQ(StatusReplies(), row.replies);
    if (row.log) {
      EXPECT_TRUE(logs_.FindText(row.log)) << row.log;
    }
    if (row.tag) {
      EXPECT_TRUE(logs_.FindTag(row.tag)) << row.tag;
    }
    EXPECT_EQ(service_.runs(RMT_SIMPLE) - runs_before, row.runs);
    // The accounting must balance in the failing rows too: a message that finds no method or call
    // is still dequeued and consumed.
    EXPECT_EQ(connection_->queued.load(), static_cast<int>(row.messages.size()));
    EXPECT_EQ(connection_->dequeued.load(), connection_->queued.load());
    EXPECT_EQ(connection_->consumed.load(), connection_->queued.load());
    // Ends the call that the second row leaves live, and lets the connection release the channel
    // before the next row.
    server->Close(false, CLOSE_REASON_SHUTDOWN);
    Run(*server);
  }
  // The live call of the second row was untouched by the duplicate: it was still in the table
  // until the close.
}

// Here the method lookup succeeds but the type 9 has no kind of call to go with it, so the reply
// is code 12 and not the 11 of an unknown method.
TEST_F(ChannelTest, UnknownMethodTypeAnswersInternalAndMakesNoCall) {
  class OddMethod : public RpcServiceMethod {
   public:
    OddMethod() : RpcServiceMethod("", "", "", "Odd", "ostrim.kova.test.Odd/Odd", static_cast<RpcMethodType>(9), SERVER) {}
    MethodHandler* handler() override { return nullptr; }
  };
  class OddService : public ServiceBase {
   public:
    OddService() {
      descriptor_.name = "ostrim.kova.test.Odd";
      // The descriptor points into this object, so the service must stay where it is and outlive
      // its registration.
      descriptor_.methods = {&method_};
    }
    const RpcServiceDescriptor* service() override { return &descriptor_; }

   private:
    OddMethod method_;
    RpcServiceDescriptor descriptor_;
  };
  OddService odd;
  registry_->RegisterService(&odd, RpcServiceOptions());
  auto server = OpenServer();
  server->Receive(PeerEnvelope(3).Method("ostrim.kova.test.Odd/Odd").Wire());
  Run(*server);
  EXPECT_TRUE(logs_.FindText("Unexpected method type 9"));
  EXPECT_EQ(StatusReplies(), (Strings{"3:12"}));
  EXPECT_EQ(server->live_calls(), 0u);
  server->Close(false, CLOSE_REASON_SHUTDOWN);
  Run(*server);
  // The service is local while the registry lives as long as the fixture, so it has to be taken
  // out before it is destroyed.
  registry_->UnregisterService(&odd);
}

TEST_F(ChannelTest, WindowUpdateOnlyMessageIsConsumedWithoutReply) {
  auto server = OpenServer(Window(1000));
  const size_t before = Sent().size();
  KovaRpcMessage update;
  update.set_stream_byte_offset(5000);
  server->SetRemoteByteOffset(5000);
  server->Receive(update);
  Run(*server);
  EXPECT_EQ(Sent().size(), before);
  // The message carries no call id or payload, so it must not be treated as one for an unknown
  // call, which would log this tag and send a reply.
  EXPECT_FALSE(logs_.FindTag("errorCode:RPC54"));
  EXPECT_EQ(connection_->consumed.load(), 1);
  EXPECT_EQ(connection_->dequeued.load(), 1);
  EXPECT_TRUE(server->remote_flow_control());
  server->Close(false, CLOSE_REASON_SHUTDOWN);
  Run(*server);
}

TEST_F(ChannelTest, ReceiveAccountingBalancesWhenTheChannelClosesOrGoesWithMessagesQueued) {
  const std::string req = kova::testing::RequestBytes(1, "r");
  // Closed with 500 messages queued behind the close.
  {
    auto server = OpenServer();
    server->Close(false, CLOSE_REASON_SHUTDOWN);
    for (int i = 0; i < 500; ++i) server->Receive(PeerEnvelope(100 + i).Payload(req).Wire());
    Run(*server);
    EXPECT_EQ(connection_->queued.load(), 500);
    EXPECT_EQ(connection_->dequeued.load(), 500);
    EXPECT_EQ(connection_->consumed.load(), 500);
    // After the close: consumed, never queued.
    server->Receive(PeerEnvelope(7).Payload(req).Wire());
    EXPECT_EQ(connection_->queued.load(), 500);
    // 500 drained from the queue plus the late one. The late message must still be reported as
    // consumed although it never entered the queue.
    EXPECT_EQ(connection_->consumed.load(), 501);
    EXPECT_TRUE(logs_.FindTag("errorCode:RPC52"));
  }
  // Destroyed with messages still queued.
  connection_.reset();
  {
    auto server = OpenServer();
    for (int i = 0; i < 20; ++i) server->Receive(PeerEnvelope(100 + i).Payload(req).Wire());
    Forget(server);
    // There was no Run, so the 20 messages are still queued. Dropping the last reference makes the
    // destructor account for them; the fixture still holds the connection, so the counters can be
    // read afterwards.
    server.reset();
  }
  EXPECT_EQ(connection_->queued.load(), 20);
  EXPECT_EQ(connection_->dequeued.load(), 20);
  EXPECT_EQ(connection_->consumed.load(), 20);
}

TEST_F(ChannelTest, TakenMessagesReachTheirOwnCallsAndAreCountedOnceEach) {
  const std::string echo = "ostrim.kova.test.EchoTest/Echo";
  // Run after every message (one node serves them all) or after several (more in flight than
  // there are spare nodes).
  for (const int batch : {1, 3, 7}) {
    SCOPED_TRACE(batch);
    connection_.reset();
    auto server = OpenServer();
    Strings expected;
    uint64_t bytes = 0;
    const int runs_before = service_.runs(RMT_SIMPLE);
    for (int id = 1; id <= 14; ++id) {
      // Payload lengths differ with the id, from 9 to 126 filler characters, so a message lost,
      // repeated or accounted with the wrong size would show in the byte total.
      const std::string req = kova::testing::RequestBytes(id, std::string(static_cast<size_t>(id) * 9, 'q'));
      KovaRpcMessage message = PeerEnvelope(id).Method(echo).Payload(req).Wire();
      // Must be read before TakeReceived, which empties the message.
      bytes += message.payload_size();
      EXPECT_TRUE(server->TakeReceived(message));
      EXPECT_EQ(message.payload_size(), 0u);  // taken, not copied
      expected.push_back(std::to_string(id) + ":0");
      // With a batch of 3 this runs after ids 3, 6, 9 and 12, and the Run behind the loop serves
      // 13 and 14. With 7 it runs after 7 and 14, leaving that last Run nothing to do.
      if (id % batch == 0) Run(*server);
    }
    Run(*server);
    EXPECT_EQ(StatusReplies(), expected);
    EXPECT_EQ(service_.runs(RMT_SIMPLE) - runs_before, 14);
    EXPECT_EQ(connection_->queued.load(), 14);
    EXPECT_EQ(connection_->dequeued.load(), 14);
    EXPECT_EQ(connection_->consumed.load(), 14);
    EXPECT_EQ(connection_->consumed_bytes.load(), bytes);
    server->Close(false, CLOSE_REASON_SHUTDOWN);
    Run(*server);
  }
}

TEST_F(ChannelTest, ThrowingOperationIsLoggedAndTheQueueGoesOn) {
  auto server = OpenServer();
  int after = 0;
  server->Append([] { throw std::runtime_error("boom"); });
  // An empty operation must not stop the queue either; the counter behind it proves that both bad
  // entries were passed.
  server->Append(RpcChannelImpl::Operation());
  server->Append([&] { ++after; });
  // Three operations fit into the limit of 10, so a single Process call handles them and returns
  // false for an empty queue.
  EXPECT_FALSE(server->Process(10));
  EXPECT_EQ(after, 1);
  EXPECT_TRUE(logs_.FindText("Exception in queued operation: boom"));
  EXPECT_TRUE(logs_.FindTag("errorCode:RPC500"));
  server->Close(false, CLOSE_REASON_SHUTDOWN);
  Run(*server);
}

// The update rule: W window, A announced, R received, C consumed (after this consumption).
TEST(ChannelWindowRuleTest, UpdateNeededOnlyWithSmallBacklogAndLowCredit) {
  struct Row {
    // A, R and C are running byte totals. R - C is the backlog not yet consumed, and A - C is the
    // credit left above what has been consumed.
    uint64_t W, A, R, C;
    bool needed;
  };
  // An update needs R - C < W / 2 and A - C < W * 2 / 3, both in integer division. For W = 1000
  // the limits are 500 and 666. With A = 0 and C = 400 the unsigned difference wraps to a huge
  // credit, so no update is due.
  const Row rows[] = {
      {1000, 1000, 400, 400, true},   // backlog 0 < 500, credit 600 < 666
      {1000, 1000, 300, 300, false},  // credit 700 >= 666
      {1000, 1000, 900, 300, false},  // backlog 600 >= 500
      {1000, 1000, 800, 334, false},  // credit 666 >= 666
      {1000, 1000, 800, 335, true},   // backlog 465, credit 665
      {1000, 1400, 800, 800, true},   // credit 600
      {1000, 0, 400, 400, false},     // before the first offset A - C wraps
      {3, 3, 1, 1, false},            // integer division: backlog 0 < 1, credit 2 >= 3 * 2 / 3
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "W=" << row.W << " A=" << row.A << " R=" << row.R << " C=" << row.C);
    EXPECT_EQ(RpcChannelImpl::WindowUpdateNeeded(row.W, row.A, row.R, row.C), row.needed);
  }
}

// Applies the window rule through a real channel: payloads are received and consumed, and the pure
// window updates that go out are counted.
TEST_F(ChannelTest, ConsumptionSchedulesOneWindowUpdate) {
  struct Row {
    const char* name;
    std::vector<size_t> payloads;
    size_t updates;
  };
  const Row rows[] = {
      {"first 300 bytes leave enough credit", {300}, 0},
      {"400 bytes schedule one update", {400}, 1},
      {"two consumptions in a row queue one update", {400, 400}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logs_.Clear();
    connection_.reset();
    auto server = Make(RPC_CHANNEL_SIDE_SERVER, Window(1000));
    server->SetShortMethodNamesEnabled(false);
    // Sets the announced offset by hand, as this channel is never opened and so sends no ack to
    // announce it.
    server->SetByteOffset(1000);
    // A client-streaming call (opened by a message that carries only a window update): its
    // requests are only counted, nothing is sent back.
    server->Receive(PeerEnvelope(1).Method("ostrim.kova.test.EchoTest/Collect").WindowUpdate(1).Wire());
    for (size_t n : row.payloads) server->Receive(PeerEnvelope(1).Payload(std::string(n, 'x')).Wire());
    Run(*server);
    size_t updates = 0;
    for (const auto& message : Sent()) {
      // Other messages can carry an offset as well; one without an rpc control header is a window
      // update on its own.
      if (message.has_stream_byte_offset() && !message.frame_header().has_rpc_control()) ++updates;
    }
    EXPECT_EQ(updates, row.updates);
    if (row.payloads.size() == 2) {
      EXPECT_TRUE(logs_.FindText("StreamFlowControl window update was already scheduled"));
      // Both payloads arrive before the Run. The first consumption has backlog 400 and credit 600,
      // so it queues the update; the second finds it queued. The update is built after both, so it
      // announces 800 consumed plus the window of 1000.
      EXPECT_EQ(Sent().back().stream_byte_offset(), 1800u);
    }
    // The mark must be cleared once the update has been handled, or later consumptions would take
    // it as still queued and the peer would get no more credit.
    EXPECT_FALSE(server->window_update_scheduled());
    // The live call holds the channel until the close releases it.
    server->Close(false, CLOSE_REASON_SHUTDOWN);
    Run(*server);
  }
}

TEST_F(ChannelTest, SendChecksThePeersWindowAtItsBoundary) {
  auto payload = [](size_t n) {
    KovaRpcMessage message;
    message.set_call_id(0);
    std::string bytes(n, 'p');
    message.set_payload(boost::intrusive_ptr<SharedBuffer>(
        new SharedBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    return message;
  };
  auto client = Make(RPC_CHANNEL_SIDE_CLIENT);
  // Before the peer's first offset nothing is refused for its size.
  auto big = payload(1 << 20);
  EXPECT_EQ(client->Send(big).code, Status::SUCCESS);
  // Send hands the message to the connection directly, so it is recorded without a Run.
  EXPECT_TRUE(Sent()[0].has_priority());
  // Leaves the peer's window 100 bytes above the 1048576 already sent. The next sends use 60 and
  // then 40, which reaches the limit exactly and is allowed; one more byte is refused.
  client->SetRemoteByteOffset((1 << 20) + 100);
  auto sixty = payload(60);
  EXPECT_EQ(client->Send(sixty).code, Status::SUCCESS);
  EXPECT_FALSE(Sent()[1].has_priority());  // only the first message carries it
  auto forty = payload(40);
  EXPECT_EQ(client->Send(forty).code, Status::SUCCESS);
  auto one = payload(1);
  EXPECT_EQ(client->Send(one).code, Status::STREAM_CONGESTED);
  EXPECT_TRUE(logs_.FindText("StreamFlowControl can't send message"));
  // The refused Send has queued the close; it takes this Run to close the channel and send the
  // close-stream.
  Run(*client);
  EXPECT_EQ(client->close_reason(), CLOSE_REASON_STREAM_CONGESTED);
  EXPECT_TRUE(Sent().back().close_stream());
  auto after = payload(1);
  // Once closed, the channel reports a communication error instead of congestion.
  EXPECT_EQ(client->Send(after).code, Status::COMMUNICATION_ERROR);
}

TEST_F(ChannelTest, FlagFileLeavesThePeersWindowUnenforcedButOffsetsStillGoOut) {
  connection_ = MakeConnection(true);
  auto client = Make(RPC_CHANNEL_SIDE_CLIENT, Window(1000));
  // A window of 10 is too small for the 16 byte payload, so the Send below succeeds only because
  // the connection's flag is set.
  client->SetRemoteByteOffset(10);
  KovaRpcMessage message;
  message.set_call_id(0);
  message.set_payload(boost::intrusive_ptr<SharedBuffer>(new SharedBuffer(reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16)));
  EXPECT_EQ(client->Send(message).code, Status::SUCCESS);
  // The flag does not stop the channel's own announcements: nothing consumed yet plus the window
  // of 1000.
  EXPECT_EQ(Sent()[0].stream_byte_offset(), 1000u);
  EXPECT_EQ(client->announced_offset(), 1000u);
  EXPECT_FALSE(client->closed());
  Forget(client);
}

// The receiving side of the window check: one byte too many closes the stream, but only where the
// peer asked for flow control and the flag file is not set.
TEST_F(ChannelTest, ReceiverClosesAStreamThatOverrunsItsAnnouncedWindow) {
  struct Row {
    const char* name;
    bool global_flag;
    bool peer_flow_control;
    bool closes;
  };
  const Row rows[] = {
      {"both sides negotiated flow control", false, true, true},
      {"flag file on the receiver", true, true, false},
      {"peer settings without flow control", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logs_.Clear();
    connection_ = MakeConnection(row.global_flag);
    auto server = Make(RPC_CHANNEL_SIDE_SERVER, Window(100));
    // Stands for the settings in the peer's open message, so it is set before the channel is
    // opened and acknowledges.
    server->SetPeerFlowControlRequested(row.peer_flow_control);
    server->SetShortMethodNamesEnabled(false);
    server->Open();
    Run(*server);
    EXPECT_EQ(server->announced_offset(), 100u);  // the ack carried the offset
    server->Receive(PeerEnvelope(1).Method("ostrim.kova.test.EchoTest/Collect").WindowUpdate(1).Wire());
    server->Receive(PeerEnvelope(1).Payload(std::string(60, 'a')).Wire());
    // The 60 bytes before this fit the window of 100; these 41 make 101, one byte over. The
    // message that opened the call had no payload and does not count.
    server->Receive(PeerEnvelope(1).Payload(std::string(41, 'b')).Wire());
    Run(*server);
    EXPECT_EQ(server->closed(), row.closes);
    EXPECT_EQ(static_cast<bool>(logs_.FindText("StreamFlowControl peer exceeded the window (60+41=101) > 100")),
              row.closes);
    if (row.closes) {
      EXPECT_EQ(server->close_reason(), CLOSE_REASON_STREAM_CONGESTED);
      EXPECT_TRUE(Sent().back().close_stream());
      // The opening message and the 60 bytes were queued. The message that overran was refused on
      // arrival, so it is missing here, yet it counts as consumed: three messages and 60 + 41 =
      // 101 bytes.
      EXPECT_EQ(connection_->queued.load(), 2);
      EXPECT_EQ(connection_->consumed.load(), 3);
      EXPECT_EQ(connection_->consumed_bytes.load(), 101u);
    } else {
      server->Close(false, CLOSE_REASON_SHUTDOWN);
      Run(*server);
    }
    EXPECT_EQ(connection_->dequeued.load(), connection_->queued.load());
  }
}

// The factory holds weak pointers to the registry and the scheduler. The test first uses it while
// both are alive, then with each of them expired in turn.
TEST_F(ChannelTest, FactoryMakesBothSidesAndThrowsWhenTheRegistryOrSchedulerIsGone) {
  kova::testing::LoopThread loop;
  kova::AsioDispatcher user(loop.io());
  auto scheduler = boost::make_shared<RpcChannelScheduler>(1, user);
  RpcChannelFactory::UuidGenerator uuids;
  connection_ = MakeConnection();
  {
    RpcChannelFactory factory(registry_, scheduler, uuids, timers_);
    auto client = factory.NewClientChannel("tcp://127.0.0.1:1", kService, connection_, Window(5));
    auto client2 = factory.NewClientChannel("tcp://127.0.0.1:1", kService, connection_, Window(5));
    // Client channels get a newly generated stream id even for equal arguments, while a server
    // channel takes the id passed in, which belongs to the peer's stream.
    EXPECT_NE(client->stream_id(), client2->stream_id());
    EXPECT_EQ(connection_->RetainCount(), 2u);
    auto server = factory.NewServerChannel("tcp://127.0.0.1:1", kService, Id(7), connection_, Window(5));
    EXPECT_EQ(server->stream_id(), Id(7));
    EXPECT_EQ(server->GetInfo().side, RPC_STREAM_SIDE_SERVICE);
    EXPECT_TRUE(connection_->Channels().empty());  // nothing registered
    EXPECT_EQ(connection_->Sent().size(), 0u);
  }
  // The channels were never opened or closed, so their destruction at the end of the block has to
  // give back the retains.
  EXPECT_EQ(connection_->RetainCount(), 0u);
  boost::weak_ptr<RpcServiceRegistry> gone_registry;
  {
    auto registry = boost::make_shared<RpcServiceRegistry>(5);
    // The only shared pointer ends with this block, so the weak pointer is expired by the time the
    // factory uses it.
    gone_registry = registry;
  }
  RpcChannelFactory without_registry(gone_registry, scheduler, uuids, timers_);
  EXPECT_THROW(without_registry.NewClientChannel("tcp://127.0.0.1:1", kService, connection_, Window(5)),
               boost::bad_weak_ptr);
  boost::weak_ptr<ChannelScheduler> gone_scheduler;
  {
    auto other = boost::make_shared<RpcChannelScheduler>(2, user);
    gone_scheduler = other;
  }
  RpcChannelFactory without_scheduler(registry_, gone_scheduler, uuids, timers_);
  EXPECT_THROW(without_scheduler.NewServerChannel("tcp://127.0.0.1:1", kService, Id(3), connection_, Window(5)),
               boost::bad_weak_ptr);
  loop.Drain();
}

// Here a real scheduler runs the operations on the loop thread, so the test never calls Run and
// waits for the counters instead.
TEST_F(ChannelTest, SchedulerRunsOtherChannelsAroundAThrowingOperationAndServesPriority7AsNormal) {
  kova::testing::LoopThread loop;
  kova::AsioDispatcher user(loop.io());
  auto scheduler = boost::make_shared<RpcChannelScheduler>(4, user);
  connection_ = MakeConnection();
  std::vector<boost::shared_ptr<RpcChannelImpl>> channels;
  for (int p : {1, 2, 7}) {
    // Built directly, because Make passes a null scheduler and the same id for every server
    // channel. These get the ids 11, 12 and 17.
    channels.push_back(boost::make_shared<RpcChannelImpl>(
        "tcp://127.0.0.1:5000", kService, Id(static_cast<uint8_t>(10 + p)), RPC_CHANNEL_SIDE_SERVER, connection_,
        registry_, scheduler, timers_, Window(0, static_cast<RpcChannelPriority>(p))));
  }
  // Atomic because the operations increment the counters on another thread while this one polls
  // them.
  std::atomic<int> ran[3] = {{0}, {0}, {0}};
  for (int round = 0; round < 20; ++round) {
    for (int c = 0; c < 3; ++c) {
      // Goes in just before the first channel's fourth increment, so that channel reaches 20 only
      // if its queue carries on after the exception.
      if (c == 0 && round == 3) channels[0]->Append([] { throw std::logic_error("bad step"); });
      // The channel index is captured by value, as the loop variable has moved on by the time the
      // operation runs.
      channels[c]->Append([&ran, c] { ++ran[c]; });
    }
  }
  ASSERT_TRUE(kova::testing::WaitUntil([&] { return ran[0] == 20 && ran[1] == 20 && ran[2] == 20; }));
  // The counters can reach 20 while the last operation is still finishing on the loop, so the loop
  // is drained before the logs and the queues are checked.
  loop.Drain();
  EXPECT_EQ(logs_.CountText("Exception in queued operation: bad step"), 1u);
  for (auto& channel : channels) EXPECT_EQ(channel->queued_operations(), 0u);
}

}  // namespace
}  // namespace rpc
}  // namespace kova
