// RpcConnection lifecycle over real sockets: naming and states, connect and accept, the
// negotiation time-out, scheduled and deferred closes, Close and its order, close handlers,
// sending outside the connected states, the peer's window and the transmit order.
#include <boost/make_shared.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include "net/connection_options.h"
#include "rpc/log.h"
#include "rpc/rpc_connection.h"
#include "testing/log_capture.h"
#include "testing/net/loop_thread.h"
#include "testing/net/pending_connect.h"
#include "testing/rpc/rpc_connection_pair.h"
#include "testing/rpc/srr_reference_model.h"
#include "testing/temp_dir.h"

namespace kova {
namespace rpc {
namespace {

using kova::testing::CloseRecorder;
using kova::testing::FakeChannelFactory;
using kova::testing::FakeRpcChannel;
using kova::testing::FakeRpcTransport;
using kova::testing::RpcConnectionPair;
using kova::testing::RpcPairOptions;
using kova::testing::TempDir;
using kova::testing::WaitUntil;

// Keepalive is off so that tests which move the manual clock, by up to ten hours in one case, meet
// only the timers they are about.
RpcConnectionOptions Quiet() {
  RpcConnectionOptions options;
  options.keepalive.enabled = false;
  return options;
}

RpcPairOptions QuietPair(RpcPairOptions::Kind kind = RpcPairOptions::Kind::kUnix) {
  RpcPairOptions options;
  options.kind = kind;
  options.client_options = Quiet();
  options.server_options = Quiet();
  return options;
}

// A connection over a net connection that is never connected.
struct Standalone {
  // Builds the connection by hand from a net connection of its own environment, with no listener
  // or peer. Timers are manual, so time moves only when a test advances it. With `fake_resolver`
  // set, a test can hold a host name and keep the connect from getting past name resolution.
  explicit Standalone(const std::string& uri, RpcConnection::ConnectionType type = RpcConnection::CONNECTION_TYPE_OUTGOING,
                      const RpcConnectionOptions& options = Quiet(), bool fake_resolver = false) {
    kova::testing::TransportEnvOptions env_options;
    env_options.manual_timers = true;
    env_options.fake_resolver = fake_resolver;
    env.reset(new kova::testing::TransportEnv(env_options));
    auto net_connection = env->transport()->NewConnection(net::Endpoint(uri), net::ConnectionOptions()).get_impl();
    // The 7 is the connection id that the `ToString` checks expect in "RpcConnection[7 ...". The
    // transport goes in as a weak pointer, so the `transport` member is what keeps it alive for
    // the connection.
    connection = boost::make_shared<RpcConnection>(7, factory, boost::weak_ptr<Transport>(transport), net_connection,
                                                   net::Endpoint(uri), type, options, boost::shared_ptr<RpcMetrics>(),
                                                   env->dispatcher(), env->dispatcher(), env->timers(), false, false);
    // From here on this connection's close handler is taken: `closed` records the reason of each
    // close.
    connection->RegisterOnClose(closed.Handler());
  }
  // Closing here makes the close handler run while `closed` still exists. The empty task then
  // waits for the loop, so that work queued there before it is done before the members go away.
  ~Standalone() {
    connection->Close(CLOSE_REASON_SHUTDOWN);
    env->RunOnLoop([] {});
  }
  // Declared first and therefore destroyed last: the connection uses the dispatcher, the timers
  // and the net connection that come from this environment.
  std::unique_ptr<kova::testing::TransportEnv> env;
  boost::shared_ptr<FakeRpcTransport> transport = boost::make_shared<FakeRpcTransport>();
  boost::shared_ptr<FakeChannelFactory> factory = boost::make_shared<FakeChannelFactory>();
  boost::shared_ptr<RpcConnection> connection;
  CloseRecorder closed;
};

boost::uuids::uuid NewId() { return boost::uuids::random_generator()(); }

// Holding back one direction through the relay makes the two sides differ for a while: the server
// has the client's settings and is Connected, while the client has seen none and stays
// Negotiating. Releasing the direction lets the client finish, after which its negotiated defaults
// are checked.
TEST(RpcConnectionLifecycleTest, NameAndStatesFromInitToClosedWithTheDefaultsNegotiated) {
  TempDir dir;
  RpcPairOptions options = QuietPair();
  options.relay = true;
  RpcConnectionPair pair(options, dir.path());
  // The pause has to come before `Start`, or the server's settings could reach the client before
  // its Negotiating state is looked at.
  pair.relay()->Pause(kova::testing::ByteRelay::kToClient);
  ASSERT_TRUE(pair.Start());
  // The server's settings are held in the relay: the client stays negotiating.
  EXPECT_TRUE(WaitUntil([&] { return pair.server->state() == RpcConnection::CONNECTION_STATE_CONNECTED; }));
  EXPECT_EQ(pair.client->state(), RpcConnection::CONNECTION_STATE_NEGOTIATING);
  // The text holds the id, the state, "to" for the connecting side or "on" for the accepting side,
  // and the endpoint. The client names the relay's socket because that is where it connects; the
  // server names the socket it listens on.
  EXPECT_EQ(pair.client->ToString(), "RpcConnection[1 Negotiating to unix://" + dir.path() + "/relay.sock 0]");
  EXPECT_EQ(pair.server->ToString(), "RpcConnection[2 Connected on unix://" + dir.path() + "/rpc.sock 0]");
  pair.relay()->Resume(kova::testing::ByteRelay::kToClient);
  ASSERT_TRUE(pair.WaitNegotiated());
  EXPECT_EQ(pair.client->state(), RpcConnection::CONNECTION_STATE_CONNECTED);
  EXPECT_EQ(pair.client->rpc_version(), 3u);
  EXPECT_TRUE(pair.client->flow_control_enabled());
  EXPECT_FALSE(pair.client->IsLocalFlowControlEnabled());  // no receive window configured
  EXPECT_TRUE(pair.client->traces_enabled());
  EXPECT_EQ(pair.client->frame_format(), RpcFrame::FORMAT_VERSION2);
  EXPECT_EQ(pair.client->GetInfo().remote_endpoint_ids, std::vector<std::string>{"server-id"});
  EXPECT_EQ(pair.server->GetInfo().remote_endpoint_ids, std::vector<std::string>{"client-id"});
  EXPECT_EQ(pair.client_transport->settings_notices(), 1u);
  pair.client->Close(CLOSE_REASON_CLOSED_BY_USER);
  // The closing side shows Closed as soon as `Close` returns, so nothing is waited for here. The
  // other side finds out through the socket, which is why the server's recorder is waited on
  // before its reason is read.
  EXPECT_EQ(pair.client->ToString(), "RpcConnection[1 Closed to unix://" + dir.path() + "/relay.sock 0]");
  EXPECT_TRUE(pair.server_closed.Wait());
  EXPECT_EQ(pair.server_closed.reasons(), std::vector<CloseReason>{CLOSE_REASON_CLOSED_BY_REMOTE});
  EXPECT_EQ(pair.client_negotiated.load(), 1);
  // 9 stands for a value outside the enumeration: the conversion must still give a readable text.
  EXPECT_EQ(RpcConnection::ConnectionStateToCStr(static_cast<RpcConnection::ConnectionState>(9)),
            std::string("<RpcConnection::ConnectionState::INVALID>"));
}

// Runs the same negotiation over both socket kinds. The peer certificate tells them apart: over
// TLS each side holds the other's, over plain TCP neither has one, so both checks compare with
// `tls`.
TEST(RpcConnectionLifecycleTest, NegotiatesOverTcpAndTls) {
  for (auto kind : {RpcPairOptions::Kind::kTcp, RpcPairOptions::Kind::kTls}) {
    SCOPED_TRACE(kind == RpcPairOptions::Kind::kTcp ? "tcp" : "tls");
    TempDir dir;
    RpcConnectionPair pair(QuietPair(kind), dir.path());
    ASSERT_TRUE(pair.Start());
    ASSERT_TRUE(pair.WaitNegotiated());
    EXPECT_EQ(pair.server->state(), RpcConnection::CONNECTION_STATE_CONNECTED);
    const bool tls = kind == RpcPairOptions::Kind::kTls;
    EXPECT_EQ(static_cast<bool>(pair.server->GetRemoteAuthentication().certificate()), tls);
    EXPECT_EQ(static_cast<bool>(pair.client->GetRemoteAuthentication().certificate()), tls);
  }
}

// Nothing listens on the socket path, so the one connect attempt fails. The second call must
// neither start another attempt nor add a callback: `connected` ends at 1, the negotiation
// callback is not called, and the state goes back to Init rather than to Closed.
TEST(RpcConnectionLifecycleTest, ConnectTwiceStartsOneConnectAndARefusedConnectReturnsToInit) {
  TempDir dir;
  Standalone s("unix://" + dir.path() + "/nobody.sock");
  EXPECT_EQ(s.connection->ToString(), "RpcConnection[7 Init to unix://" + dir.path() + "/nobody.sock 0]");
  std::atomic<int> connected{0}, negotiated{0};
  boost::system::error_code seen;
  std::mutex mutex;
  auto on_connected = [&](const boost::system::error_code& ec) {
    // The callback may run on another thread than the test, so `seen` is written and read under
    // the mutex; the counter goes up last, once the error is in place.
    std::lock_guard<std::mutex> guard(mutex);
    seen = ec;
    ++connected;
  };
  auto on_negotiated = [&](const boost::system::error_code&) { ++negotiated; };
  s.connection->InternalAsyncConnect(on_connected, on_negotiated);
  s.connection->InternalAsyncConnect(on_connected, on_negotiated);
  ASSERT_TRUE(WaitUntil([&] { return connected.load() > 0; }));
  // One empty round trip through the loop gives a surplus callback the chance to run before the
  // count is checked. Without it a second call could arrive just after the test had passed.
  s.env->RunOnLoop([] {});
  EXPECT_EQ(connected.load(), 1);
  EXPECT_EQ(negotiated.load(), 0);
  {
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_TRUE(seen);
  }
  EXPECT_EQ(s.connection->state(), RpcConnection::CONNECTION_STATE_INIT);
}

// Connecting is cut short at the socket (a listener that never accepts) or at the name (the fake
// resolver holds it): either way the close stays a close.
TEST(RpcConnectionLifecycleTest, CloseWhileConnectingStaysClosedAndRefusesChannels) {
  kova::testing::PendingConnectListener pending;
  const struct {
    const char* name;
    std::string uri;
    bool fake_resolver;
  } cases[] = {{"pending connect", "tcp://127.0.0.1:" + std::to_string(pending.port()), false},
               {"held name", "tcp://held.test:4000", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standalone s(c.uri, RpcConnection::CONNECTION_TYPE_OUTGOING, Quiet(), c.fake_resolver);
    // The name must be held before the connect starts, or the resolver could answer first and the
    // case would no longer stop at the name.
    if (c.fake_resolver) s.env->fake_resolver().Hold("held.test");
    std::atomic<int> connected{0}, negotiated{0};
    std::atomic<int> error_value{0};
    s.connection->InternalAsyncConnect(
        [&](const boost::system::error_code& ec) {
          // Stored before the counter is raised, because the test waits for the counter and then
          // reads the error.
          error_value = ec.value();
          ++connected;
        },
        [&](const boost::system::error_code&) { ++negotiated; });
    EXPECT_EQ(s.connection->state(), RpcConnection::CONNECTION_STATE_CONNECTING);
    EXPECT_EQ(s.connection->ToString(), "RpcConnection[7 Connecting to " + c.uri + " 0]");
    s.connection->Close(CLOSE_REASON_CLOSED_BY_USER);
    ASSERT_TRUE(WaitUntil([&] { return connected.load() > 0; }));
    s.env->RunOnLoop([] {});
    EXPECT_EQ(connected.load(), 1);
    // The close ends the attempt with an error passed to the connect callback; the negotiation
    // callback stays silent. The late result of the attempt must not move the state from Closed
    // back to Init, as a refused connect does.
    EXPECT_NE(error_value.load(), 0);
    EXPECT_EQ(negotiated.load(), 0);
    EXPECT_EQ(s.connection->state(), RpcConnection::CONNECTION_STATE_CLOSED);
    auto channel = boost::make_shared<FakeRpcChannel>(NewId(), s.connection);
    // A closed connection does not take the channel, and does not just drop it either: the channel
    // itself gets one `Close` call, so its owner is not left waiting on a channel that nobody
    // serves.
    EXPECT_FALSE(s.connection->RegisterChannel(channel));
    EXPECT_EQ(channel->calls(), std::vector<std::string>{"Close(0,0)"});
    EXPECT_EQ(s.closed.reasons(), std::vector<CloseReason>{CLOSE_REASON_CLOSED_BY_USER});
  }
}

// The peer connects but sends no settings. With a time-out of 60 the server is still open after 59
// s and closes at 59 + 1 = 60 s. A time-out of 0 means no limit: after the same 60 s and ten more
// hours the server is still Negotiating.
TEST(RpcConnectionLifecycleTest, AcceptedPeerWithoutSettingsClosesExactlyAtTheNegotiationTimeout) {
  for (int64_t timeout : {int64_t(60), int64_t(0)}) {
    SCOPED_TRACE(timeout);
    TempDir dir;
    RpcPairOptions options = QuietPair();
    options.server_options.negotiation_timeout = timeout;
    RpcConnectionPair pair(options, dir.path());
    pair.Listen();
    kova::testing::RawRpcPeer peer(pair.listen_uri());
    ASSERT_TRUE(peer.Connected());
    // The clock may only be moved once the server's connection exists; time advanced before that
    // would not count towards its time-out.
    ASSERT_TRUE(pair.WaitServer());
    pair.env().Advance(std::chrono::seconds(59));
    EXPECT_TRUE(pair.server_closed.reasons().empty());
    pair.env().Advance(std::chrono::seconds(1));
    if (timeout == 0) {
      pair.env().Advance(std::chrono::hours(10));
      EXPECT_TRUE(pair.server_closed.reasons().empty());
      EXPECT_EQ(pair.server->state(), RpcConnection::CONNECTION_STATE_NEGOTIATING);
    } else {
      // The reason is read without waiting, so the test relies on the due timer having run by the
      // time `Advance` returns.
      EXPECT_EQ(pair.server_closed.reasons(), std::vector<CloseReason>{CLOSE_REASON_SETTINGS_TIMEOUT});
    }
  }
}

TEST(RpcConnectionLifecycleTest, OnlyTheLastScheduledCloseFiresAndTheDeferredCloseFollowsTheRetainCount) {
  TempDir dir;
  RpcConnectionPair pair(QuietPair(), dir.path());
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(pair.WaitNegotiated());
  // Retain, Unretain arms the 300 s close; a Retain within it cancels.
  pair.server->Retain();
  pair.server->Unretain();
  pair.env().Advance(std::chrono::seconds(200));
  // Comes 200 s into the 300 s wait. The next advance brings the total to 400 s, well past the
  // point where the close would have fired, and the server must still be open.
  pair.server->Retain();
  pair.env().Advance(std::chrono::seconds(200));
  EXPECT_TRUE(pair.server_closed.reasons().empty());

  pair.client->ScheduleClose(CLOSE_REASON_CLOSED_BY_USER, 500);
  // Replaces the close due at 500 ms instead of adding to it. At 999 ms nothing has happened, so
  // the first one is gone; at 1000 ms the connection closes once, with the second call's reason.
  pair.client->ScheduleClose(CLOSE_REASON_SHUTDOWN, 1000);
  pair.env().Advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(pair.client_closed.reasons().empty());
  pair.env().Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(pair.client_closed.reasons(), std::vector<CloseReason>{CLOSE_REASON_SHUTDOWN});
}

// The counterpart of the cancelled case: nobody retains the connection again, so it is open at 299
// s and closed at 300 s. No caller gave a reason for this close, hence the unknown one.
TEST(RpcConnectionLifecycleTest, DeferredCloseClosesWithUnknownReasonAfterThreeHundredSeconds) {
  TempDir dir;
  RpcConnectionPair pair(QuietPair(), dir.path());
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(pair.WaitNegotiated());
  pair.client->Retain();
  pair.client->Unretain();
  pair.env().Advance(std::chrono::seconds(299));
  EXPECT_TRUE(pair.client_closed.reasons().empty());
  pair.env().Advance(std::chrono::seconds(1));
  EXPECT_EQ(pair.client_closed.reasons(), std::vector<CloseReason>{CLOSE_REASON_UNKNOWN});
  EXPECT_FALSE(pair.client->ScheduleClose());  // closed: nothing scheduled
}

// The close handler notes what has already happened when it is called, which turns the order of
// the steps inside `Close` into something that can be compared. The rest checks that a second
// close, a late handler and a late forwarder are turned away.
TEST(RpcConnectionLifecycleTest, CloseRunsItsStepsOnceInOrderAndRefusesLaterHandlers) {
  TempDir dir;
  RpcConnectionPair pair(QuietPair(), dir.path());
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(pair.WaitNegotiated());
  kova::testing::LogCapture capture;
  // Some of the lines looked for below are logged at debug level, so the library's level has to be
  // lowered for the capture to see them.
  kova::testing::ScopedLogLevel level(library_log_level, log_level::kTrace);

  std::vector<std::string> order;
  std::mutex mutex;
  auto channel = boost::make_shared<FakeRpcChannel>(NewId(), pair.client);
  ASSERT_TRUE(pair.client->RegisterChannel(channel));
  auto forwarder = boost::make_shared<kova::testing::FakeStreamForwarder>(NewId(), RPC_STREAM_PRIORITY_NORMAL);
  ASSERT_TRUE(pair.client->AddForwarder(forwarder->stream_id(), forwarder));
  // The stream id is already taken by the line above, so the second forwarder is refused and an
  // error with its own tag is logged.
  EXPECT_FALSE(pair.client->AddForwarder(forwarder->stream_id(), forwarder));
  EXPECT_TRUE(capture.FindTag("errorCode:RPC60").has_value());

  // Refusals of a second handler; an empty one clears.
  EXPECT_FALSE(pair.client->RegisterOnClose([](CloseReason) {}));
  EXPECT_TRUE(pair.client->RegisterOnClose(boost::function<void(CloseReason)>()));
  boost::shared_ptr<RpcConnection> client = pair.client;
  // Each entry is a count taken at the moment of the call. Seeing 1 for the transport's
  // unregistering, the channel's close and the forwarder's release means all three were done
  // before the handler ran. The 5 in "Close(0,5)" is the same number that the handler receives as
  // its reason.
  EXPECT_TRUE(pair.client->RegisterOnClose([&, client](CloseReason reason) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      order.push_back("on_close " + std::to_string(reason));
      order.push_back("unregistered " + std::to_string(pair.client_transport->unregister_calls()));
      order.push_back("channel " + std::to_string(channel->CountCalls("Close(0,5)")));
      order.push_back("forwarder released " + std::to_string(pair.client_transport->remote().releases().size()));
    }
    // Called after the guard's block has ended: `mutex` is not recursive, so a handler entered
    // again from here while it was still held would lock up. The captured `client` keeps the
    // connection alive during the nested call.
    client->Close(CLOSE_REASON_SHUTDOWN);  // from the handler: already closed
  }));
  pair.client->Close(CLOSE_REASON_CLOSED_BY_USER);
  pair.client->Close(CLOSE_REASON_CLOSED_BY_USER);
  std::lock_guard<std::mutex> guard(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"on_close 5", "unregistered 1", "channel 1", "forwarder released 1"}));
  // One line comes from the close inside the handler and one from the second close outside it. The
  // count is taken before the late `RegisterOnClose` below, whose own message contains the same
  // words and would make it three.
  EXPECT_EQ(capture.CountText("is already closed"), 2u);
  EXPECT_EQ(pair.client_transport->unregister_calls(), 1u);
  EXPECT_EQ(channel->CountCalls("Close("), 1u);
  EXPECT_FALSE(pair.client->RegisterOnClose([](CloseReason) {}));
  EXPECT_TRUE(capture.FindText("is already closed, cannot set OnClose handler").has_value());
  // Starts the capture afresh, so that the line found next can only come from the late
  // `AddForwarder`.
  capture.Clear();
  EXPECT_FALSE(pair.client->AddForwarder(NewId(), forwarder));
  const auto refused = capture.FindText("- not connected");
  ASSERT_TRUE(refused.has_value());
  // A forwarder that arrives after the close is an ordinary race, so the refusal is expected at
  // debug level and not as an error.
  EXPECT_EQ(refused->level, log_level::kDebug);
}

// The raw peer sends no settings, so negotiation is still open when the server closes. The waiting
// callback must then be told, or its owner would wait for ever. The pair's own callback has been
// replaced and stays at 0.
TEST(RpcConnectionLifecycleTest, PendingNegotiationCallbackHearsNotConnectedAtClose) {
  TempDir dir;
  RpcConnectionPair pair(QuietPair(), dir.path());
  pair.Listen();
  kova::testing::RawRpcPeer peer(pair.listen_uri());
  ASSERT_TRUE(pair.WaitServer());
  std::atomic<int> negotiated_error{0};
  // A second Accept replaces the callback; the close hands it ENOTCONN.
  pair.server->Accept([&](const boost::system::error_code& ec) { negotiated_error = ec.value(); });
  pair.server->Close(CLOSE_REASON_CLOSED_BY_USER);
  // Read straight after `Close`, with no wait: the callback has to be called before `Close`
  // returns.
  EXPECT_EQ(negotiated_error.load(), ENOTCONN);
  EXPECT_EQ(pair.server_negotiated.load(), 0);
}

// Covers both forms of `Send`, the message and the ready serialized frame, in Init, and the
// message form again after the close. A refused message must leave no trace in the queue.
TEST(RpcConnectionSendTest, RefusedOutsideNegotiatingAndConnected) {
  TempDir dir;
  Standalone s("unix://" + dir.path() + "/nobody.sock");
  KovaRpcMessage message;
  message.set_stream_id(NewId());
  EXPECT_EQ(s.connection->Send(message, RPC_STREAM_PRIORITY_NORMAL).code, Status::COMMUNICATION_ERROR);
  EXPECT_EQ(s.connection->Send(message.Serialize(RpcFrame::FORMAT_VERSION2), RPC_STREAM_PRIORITY_NORMAL, false).code,
            Status::COMMUNICATION_ERROR);
  s.connection->Close(CLOSE_REASON_CLOSED_BY_USER);
  EXPECT_EQ(s.connection->Send(message, RPC_STREAM_PRIORITY_NORMAL).code, Status::COMMUNICATION_ERROR);
  EXPECT_EQ(s.connection->EgressQueueSize(), 0u);
}

// The payload size is given exactly because the window test counts these bytes; headers do not
// enter its sums.
KovaRpcMessage Payload(const boost::uuids::uuid& id, size_t size, char fill = 'x') {
  KovaRpcMessage message;
  message.set_stream_id(id);
  std::string bytes(size, fill);
  message.set_payload(boost::intrusive_ptr<SharedBuffer>(
      new SharedBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  return message;
}

// With the peer's offset at 1000 the sums are 900, then 900 again for the message without payload,
// then 1000, which still fits because the limit itself is allowed. One byte more would make 1001
// and is refused as congested. With the global flag set, the connection does not hold sends back
// at the offset and the same byte goes out.
TEST(RpcConnectionSendTest, PeerWindowBoundaryAndTheGlobalFlag) {
  for (bool global_flag : {false, true}) {
    SCOPED_TRACE(global_flag);
    TempDir dir;
    RpcPairOptions options = QuietPair();
    options.flow_control_global_flag = global_flag;
    RpcConnectionPair pair(options, dir.path());
    ASSERT_TRUE(pair.Start());
    ASSERT_TRUE(pair.WaitNegotiated());
    pair.client->SetRemoteByteOffset(1000);
    const boost::uuids::uuid id = NewId();
    KovaRpcMessage first = Payload(id, 900);
    EXPECT_EQ(pair.client->Send(first, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS);
    KovaRpcMessage empty;
    empty.set_stream_id(id);
    EXPECT_EQ(pair.client->Send(empty, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS);
    KovaRpcMessage fits = Payload(id, 100);
    EXPECT_EQ(pair.client->Send(fits, RPC_STREAM_PRIORITY_NORMAL).code, Status::SUCCESS);
    KovaRpcMessage over = Payload(id, 1);
    EXPECT_EQ(pair.client->Send(over, RPC_STREAM_PRIORITY_NORMAL).code,
              global_flag ? Status::SUCCESS : Status::CONNECTION_CONGESTED);
    // A refused message is not counted: the total stays at 1000, and reaches 1001 only where the
    // last byte was accepted.
    EXPECT_EQ(pair.client->tx_bytes(), global_flag ? 1001u : 1000u);
  }
}

TEST(RpcConnectionSendTest, OverSizeMessageGivesInternalAndQueuesNothing) {
  TempDir dir;
  RpcConnectionPair pair(QuietPair(), dir.path());
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(pair.WaitNegotiated());
  kova::testing::LogCapture capture;
  KovaRpcMessage message;
  message.set_stream_id(NewId());
  // The long service name swells the stream control part of the message, not its payload. The
  // failure therefore shows up when the frame is built, before anything can be queued.
  message.mutable_stream_control()->set_service(std::string(300, 's'));
  EXPECT_EQ(pair.client->Send(message, RPC_STREAM_PRIORITY_NORMAL).code, Status::INTERNAL);
  EXPECT_TRUE(capture.FindTag("errorCode:RPC20").has_value());
  EXPECT_EQ(pair.client->EgressQueueSize(), 0u);
}

// Frames queued behind a write that cannot finish (the relay stops reading) leave by the
// weighted rule.
TEST(RpcConnectionSendTest, QueuedFramesLeaveInTheWeightedOrder) {
  TempDir dir;
  RpcPairOptions options = QuietPair();
  options.relay = true;
  RpcConnectionPair pair(options, dir.path());
  ASSERT_TRUE(pair.Start());
  ASSERT_TRUE(pair.WaitNegotiated());
  // Paused only after negotiation, since the client's settings have to pass in this direction
  // first.
  pair.relay()->Pause(kova::testing::ByteRelay::kToServer);
  // Marks where the recording stands now. Cutting it off here later removes the settings frame, so
  // that index 0 is the large frame.
  const size_t before = pair.relay()->Recorded(kova::testing::ByteRelay::kToServer).size();
  // A large frame fills the socket buffers so that the next ones queue.
  const boost::uuids::uuid big_id = NewId();
  KovaRpcMessage big = Payload(big_id, 2 << 20);
  ASSERT_EQ(pair.client->Send(big, RPC_STREAM_PRIORITY_LOW).code, Status::SUCCESS);
  // An empty queue means the large frame has been taken out for writing. Only then is it certain
  // to be first on the wire and to have no part in the weighted choice, which the model does not
  // know about.
  ASSERT_TRUE(WaitUntil([&] { return pair.client->EgressQueueSize() == 0; }));
  kova::testing::SrrReferenceModel model = kova::testing::SrrReferenceModel::Transmit();
  const RpcStreamPriority priorities[] = {RPC_STREAM_PRIORITY_LOW, RPC_STREAM_PRIORITY_NORMAL,
                                          RPC_STREAM_PRIORITY_HIGH, RPC_STREAM_PRIORITY_QUILLON};
  std::vector<boost::uuids::uuid> ids;
  for (int i = 0; i < 40; ++i) {
    // Mixes the priorities in a fixed but uneven pattern. For i = 0 to 4 the index is 0, 3, 2, 2,
    // 1, which gives low, quillon, high, high, normal.
    const RpcStreamPriority p = priorities[(i * 7 + i / 3) % 4];
    ids.push_back(NewId());
    KovaRpcMessage message = Payload(ids.back(), 10);
    ASSERT_EQ(pair.client->Send(message, p).code, Status::SUCCESS);
    // The model gets the same priorities in the same order, with `i` as the id, so that a popped
    // id leads straight to the stream in `ids`.
    model.Push(static_cast<uint32_t>(p), i);
  }
  // All 40 must still be waiting. Had some already left, they would have gone out before the
  // others were queued, and the order would no longer match the model.
  EXPECT_EQ(pair.client->EgressQueueSize(), 40u);
  pair.relay()->Resume(kova::testing::ByteRelay::kToServer);
  ASSERT_TRUE(WaitUntil([&] {
    return kova::testing::DecodeFrames(pair.relay()->Recorded(kova::testing::ByteRelay::kToServer).substr(before))
               .size() == 41;
  }));
  const auto frames =
      kova::testing::DecodeFrames(pair.relay()->Recorded(kova::testing::ByteRelay::kToServer).substr(before));
  EXPECT_EQ(frames[0].message.stream_id(), big_id);
  // Frame 0 is the large one, so comparison starts at 1 and takes one entry from the model for
  // each frame. The expected total of 41 frames is that one plus the 40 queued.
  for (size_t i = 1; i < frames.size(); ++i) {
    auto popped = model.Pop();
    ASSERT_TRUE(popped);
    EXPECT_EQ(frames[i].message.stream_id(), ids[popped->id]) << i;
  }
}

}  // namespace
}  // namespace rpc
}  // namespace kova
