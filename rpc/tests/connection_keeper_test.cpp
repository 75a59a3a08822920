// Connection keepers against a scripted transport, recording connections and manual timers:
// builder defaults, the connect back-off and the failure classification, reconnecting after
// closes (the reconnect back-off restarting once connected), Connect in each state, results in
// the wrong state, and what dropping the last handle does in each state.
#include "rpc/connection_keeper.h"

#include <cerrno>
#include <chrono>
#include <vector>

#include <boost/asio/ssl/error.hpp>
#include <gtest/gtest.h>

#include "rpc/connection_keeper_builder.h"
#include "rpc/error.h"
#include "rpc/log.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/log_capture.h"
#include "testing/rpc/queue_dispatcher.h"
#include "testing/rpc/recording_rpc_connection.h"
#include "testing/rpc/scripted_transport.h"

namespace kova {
namespace rpc {
namespace {

using std::chrono::milliseconds;
using testing::ErrorCode;
using testing::RecordingRpcConnection;
using testing::ScriptedTransport;

// What the keeper's callbacks reported, in order of arrival.
struct Record {
  std::vector<ConnectionInfo> connects;
  std::vector<std::pair<std::string, CloseReason>> closes;
  std::vector<ConnectionKeeper::FailureReason> failures;
};

// Gives each test a keeper's surroundings under full control: two queues that run when drained,
// timers that move when advanced, and a transport that answers as scripted. Nothing happens
// between a call and the next Run or Advance, so states in between can be checked.
struct KeeperTest : ::testing::Test {
  // Members are initialized in declaration order, so the internal queue exists before the
  // transport takes it, and all four parts exist before they are bundled for the builder.
  KeeperTest() : transport(internal), internals{user, internal, timers, transport} {}

  void Run() {
    // Work on one queue may post to the other, so both are drained until a pass finds nothing in
    // either. The limit of 100 passes keeps two queues that feed each other forever from hanging
    // the test.
    for (int i = 0; i < 100; ++i) {
      if (internal.Drain() + user.Drain() == 0) return;
    }
  }
  ConnectionKeeperBuilder Builder() {
    ConnectionKeeperBuilder builder(internals, endpoint);
    builder.setConnectCallback([this](const ConnectionInfo& info) { record.connects.push_back(info); });
    return builder;
  }
  // Kept apart from Builder because a keeper without a close callback behaves differently after a
  // close. Returns the builder it was given, for chaining.
  ConnectionKeeperBuilder& Watched(ConnectionKeeperBuilder& builder) {
    return builder.setCloseCallback([this](net::Endpoint ep, CloseReason reason) {
      record.closes.emplace_back(ep.uri, reason);
    });
  }
  boost::shared_ptr<RecordingRpcConnection> NewConnection(uint32_t id) {
    auto connection = RecordingRpcConnection::Create(id, timers);
    // The empty error code means success: a connect attempt is answered with this connection.
    transport.Script({{}, connection});
    return connection;
  }
  // The delays of every one-shot timer scheduled so far, in ms.
  std::vector<long> Delays() const {
    std::vector<long> delays;
    for (const auto& schedule : timers.Schedules()) {
      delays.push_back(static_cast<long>(std::chrono::duration_cast<milliseconds>(schedule.delay).count()));
    }
    return delays;
  }
  // The delay starts at 10 ms, doubles and is cut at 25 ms: 10, 20, then 25 instead of 40. The
  // argument counts retries after the first attempt, so 3 allows four attempts in all and 0 allows
  // one.
  static RetryPolicy Policy(uint32_t attempts) { return RetryPolicy(milliseconds(10), milliseconds(25), 2.0, attempts); }

  testing::QueueDispatcher user;
  testing::QueueDispatcher internal;
  testing::ManualTimerFactory timers;
  ScriptedTransport transport;
  ConnectionKeeper::RpcInternals internals;
  net::Endpoint endpoint{"tcp://127.0.0.1:4300"};
  Record record;
};

// With neither a close callback nor a reconnect policy, the keeper does not follow the connection
// after it is up.
TEST_F(KeeperTest, BuilderDefaultsConnectOnceAndLeaveACloseUnnoticed) {
  auto connection = NewConnection(11);
  ConnectionKeeper keeper = Builder().build();
  EXPECT_EQ(ConnectionKeeper::IDLE, keeper.GetState());
  keeper.Connect();
  EXPECT_EQ(0u, transport.request_count()) << "Connect only posts";
  Run();
  ASSERT_EQ(1u, record.connects.size());
  EXPECT_EQ(11u, record.connects[0].id);
  EXPECT_EQ(ConnectionKeeper::CONNECTED, keeper.GetState());
  // The one reference counted here is the keeper's own.
  EXPECT_EQ(1u, connection->RetainCount());
  connection->Close(CLOSE_REASON_CLOSED_BY_REMOTE);
  Run();
  // The state still reads CONNECTED although the connection is closed, so a caller with this setup
  // cannot learn of a close from GetState.
  EXPECT_EQ(ConnectionKeeper::CONNECTED, keeper.GetState());
  EXPECT_EQ(1u, record.connects.size());
  EXPECT_EQ(1u, transport.request_count());
  EXPECT_TRUE(timers.Schedules().empty());
}

TEST_F(KeeperTest, FailuresAreRetriedOnTheConnectBackOffThenClassified) {
  // The library number sits above the low 23 bits and the reason below them, so kSsl | 134 means
  // library 20, reason 134.
  const int kSsl = 20 << 23;  // an OpenSSL error of the SSL library
  struct Row {
    boost::system::error_code error;
    ConnectionKeeper::FailureReason reason;
  };
  // Pairs the transport's error with the reason the user hears. Several errors share OTHER_ERROR,
  // among them EHOSTDOWN, although EHOSTUNREACH has a reason of its own.
  const Row rows[] = {
      {ErrorCode(ETIMEDOUT), ConnectionKeeper::TIMED_OUT},
      {boost::system::error_code(ECONNREFUSED, boost::system::system_category()), ConnectionKeeper::CONNECTION_REFUSED},
      {ErrorCode(EHOSTDOWN), ConnectionKeeper::OTHER_ERROR},
      {ErrorCode(EHOSTUNREACH), ConnectionKeeper::HOST_UNREACHABLE},
      {ErrorCode(ENXIO), ConnectionKeeper::OTHER_ERROR},
      {boost::system::error_code(kSsl | 134, boost::asio::error::get_ssl_category()),
       ConnectionKeeper::CERTIFICATE_VERIFY_FAILED},
      {boost::system::error_code(kSsl | 1046, boost::asio::error::get_ssl_category()),
       ConnectionKeeper::CERTIFICATE_REJECTED_BY_PEER},
      {boost::system::error_code(kSsl | 1048, boost::asio::error::get_ssl_category()), ConnectionKeeper::TLS_ERROR},
      {boost::system::error_code(boost::asio::ssl::error::stream_truncated), ConnectionKeeper::OTHER_ERROR},
      {error::make_error_code(error::ShutDown), ConnectionKeeper::OTHER_ERROR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error.message());
    // Timers and transport are new for each row, so the schedules and the request count start from
    // zero.
    testing::ManualTimerFactory local_timers;
    ScriptedTransport local(internal);
    // Answers each attempt of this row with the same error, however many the keeper makes.
    local.SetDefault({row.error});
    ConnectionKeeper::RpcInternals local_internals{user, internal, local_timers, local};
    std::vector<ConnectionKeeper::FailureReason> failures;
    ConnectionKeeper keeper = ConnectionKeeperBuilder(local_internals, endpoint)
                                  .setRetryPolicy(Policy(3))
                                  .setFailureCallback([&failures](ConnectionKeeper::FailureReason reason) {
                                    failures.push_back(reason);
                                  })
                                  .build();
    keeper.Connect();
    Run();
    // 25 ms is the longest delay of the policy, so one step fires whatever timer is armed. Three
    // steps use up the retries; the rest would expose a fourth one.
    for (int i = 0; i < 10; ++i) {
      local_timers.Advance(milliseconds(25));
      Run();
    }
    std::vector<long> delays;
    for (const auto& schedule : local_timers.Schedules()) {
      delays.push_back(static_cast<long>(std::chrono::duration_cast<milliseconds>(schedule.delay).count()));
    }
    EXPECT_EQ((std::vector<long>{10, 20, 25}), delays);
    // The first attempt plus three retries. The failure callback runs once, after the last of
    // them, and not for each failed attempt.
    EXPECT_EQ(4u, local.request_count());
    EXPECT_EQ(std::vector<ConnectionKeeper::FailureReason>{row.reason}, failures);
    EXPECT_EQ(ConnectionKeeper::FAILED, keeper.GetState());
  }
}

// FAILED is not final: a later Connect begins a new attempt.
TEST_F(KeeperTest, ZeroAttemptsGivesUpAtTheFirstFailureAndConnectStartsAgain) {
  transport.Script({ErrorCode(ECONNREFUSED)});
  ConnectionKeeperBuilder builder = Builder();
  builder.setRetryPolicy(Policy(0)).setFailureCallback(
      [this](ConnectionKeeper::FailureReason reason) { record.failures.push_back(reason); });
  ConnectionKeeper keeper = builder.build();
  keeper.Connect();
  Run();
  EXPECT_EQ(std::vector<ConnectionKeeper::FailureReason>{ConnectionKeeper::CONNECTION_REFUSED}, record.failures);
  // With no retries allowed the keeper goes straight to the failure callback and never arms a
  // timer.
  EXPECT_TRUE(timers.Schedules().empty());
  NewConnection(12);
  keeper.Connect();
  Run();
  EXPECT_EQ(1u, record.connects.size());
  EXPECT_EQ(ConnectionKeeper::CONNECTED, keeper.GetState());
}

// Closes four connections in turn and checks that each reconnect waits 10 ms, the first delay of
// the policy.
TEST_F(KeeperTest, ReconnectsAfterEveryCloseFromTheFirstReconnectDelay) {
  ConnectionKeeperBuilder builder = Builder();
  Watched(builder).setReconnectPolicy(ReconnectPolicy(ReconnectPolicy::RECONNECT, Policy(2)));
  ConnectionKeeper keeper = builder.build();
  auto first = NewConnection(21);
  keeper.Connect();
  Run();
  ASSERT_EQ(1u, record.connects.size());
  boost::shared_ptr<RecordingRpcConnection> current = first;
  // Four rounds against a policy of two attempts: if a successful connect did not reset the
  // back-off, the attempts would run out before the loop ends.
  for (uint32_t round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Scripted before the close, so that the answer is ready when the reconnect timer fires.
    auto next = NewConnection(22 + round);
    current->Close(CLOSE_REASON_NETWORK_ERROR);
    Run();
    ASSERT_EQ(round + 1, record.closes.size());
    EXPECT_EQ(endpoint.uri, record.closes.back().first);
    EXPECT_EQ(CLOSE_REASON_NETWORK_ERROR, record.closes.back().second);
    // The close is reported to the user first, and the keeper then waits for its timer instead of
    // connecting at once.
    EXPECT_EQ(ConnectionKeeper::WAITING, keeper.GetState());
    EXPECT_EQ(10, Delays().back()) << "the reconnect back-off restarts once connected";
    // The keeper gives up its reference to the closed connection already while waiting, not when
    // the next one arrives.
    EXPECT_EQ(0u, current->RetainCount());
    timers.Advance(milliseconds(10));
    Run();
    ASSERT_EQ(round + 2, record.connects.size());
    EXPECT_EQ(22 + round, record.connects.back().id);
    current = next;
  }
}

// The first connect succeeds, so the failure comes from the reconnect policy alone. With zero
// attempts the close leads directly to FAILED, and the close reason is not mapped to a reason of
// its own.
TEST_F(KeeperTest, UsedUpReconnectBackOffFailsWithOtherError) {
  ConnectionKeeperBuilder builder = Builder();
  builder.setReconnectPolicy(ReconnectPolicy(ReconnectPolicy::RECONNECT, Policy(0)))
      .setFailureCallback([this](ConnectionKeeper::FailureReason reason) { record.failures.push_back(reason); });
  ConnectionKeeper keeper = builder.build();
  auto connection = NewConnection(31);
  keeper.Connect();
  Run();
  connection->Close(CLOSE_REASON_CLOSED_BY_REMOTE);
  Run();
  EXPECT_EQ(std::vector<ConnectionKeeper::FailureReason>{ConnectionKeeper::OTHER_ERROR}, record.failures);
  EXPECT_EQ(ConnectionKeeper::FAILED, keeper.GetState());
}

// A behaviour value other than RECONNECT is treated as no reconnect, even though its retry policy
// would allow five attempts.
TEST_F(KeeperTest, BehaviourOtherThanReconnectActsAsNoReconnect) {
  ConnectionKeeperBuilder builder = Builder();
  Watched(builder).setReconnectPolicy(
      ReconnectPolicy(static_cast<ReconnectPolicy::ReconnectBehavior>(2), Policy(5)));
  ConnectionKeeper keeper = builder.build();
  auto connection = NewConnection(41);
  keeper.Connect();
  Run();
  connection->Close(CLOSE_REASON_CLOSED_BY_REMOTE);
  Run();
  EXPECT_EQ(1u, record.closes.size());
  // Here a close callback is set, so the close is noticed and the state returns to IDLE, unlike
  // the keeper built with defaults, which stays CONNECTED.
  EXPECT_EQ(ConnectionKeeper::IDLE, keeper.GetState());
  EXPECT_TRUE(timers.Schedules().empty());
  EXPECT_EQ(1u, transport.request_count());
}

// Walks one keeper through connecting, connected and waiting, and calls Connect in each of them.
TEST_F(KeeperTest, ConnectInEachState) {
  kova::testing::LogCapture logs;
  // Opens the log down to trace level, since the two ignored requests are recognised by their log
  // texts.
  kova::testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
  ConnectionKeeperBuilder builder = Builder();
  Watched(builder).setReconnectPolicy(ReconnectPolicy(ReconnectPolicy::RECONNECT, Policy(5)));
  ConnectionKeeper keeper = builder.build();
  auto first = NewConnection(51);
  keeper.Connect();
  // Both calls are posted before either runs, so the second one finds the attempt of the first
  // under way and is dropped with a log line.
  keeper.Connect();
  Run();
  EXPECT_EQ(1u, transport.request_count());
  EXPECT_TRUE(logs.FindText("is already trying to connect. Ignoring this extra connection request").has_value());

  // While connected: the held connection is closed with 5, unnoticed, and a new one opened.
  auto second = NewConnection(52);
  keeper.Connect();
  Run();
  EXPECT_EQ(std::vector<CloseReason>{CLOSE_REASON_CLOSED_BY_USER}, first->CloseCalls());
  // A close made by the keeper itself does not reach the close callback, although one is set.
  EXPECT_TRUE(record.closes.empty());
  ASSERT_EQ(2u, record.connects.size());
  EXPECT_EQ(52u, record.connects[1].id);

  // While waiting for a back-off: only the warning.
  transport.Script({ErrorCode(ECONNREFUSED)});
  second->Close(CLOSE_REASON_NETWORK_ERROR);
  Run();
  EXPECT_EQ(ConnectionKeeper::WAITING, keeper.GetState());
  keeper.Connect();
  Run();
  EXPECT_TRUE(logs.FindText("is waiting for the backoff timer to expire").has_value());
  // Still the two attempts from before: the timer is never advanced, so the scripted refusal has
  // not been asked for.
  EXPECT_EQ(2u, transport.request_count());
}

// An answer that arrives while the keeper is waiting is ignored, and the connection in it stays
// open, because somebody else may be using it.
TEST_F(KeeperTest, ConnectionDeliveredInTheWrongStateIsLeftToItsOtherUsers) {
  ConnectionKeeperBuilder builder = Builder();
  Watched(builder).setReconnectPolicy(ReconnectPolicy(ReconnectPolicy::RECONNECT, Policy(5)));
  ConnectionKeeper keeper = builder.build();
  auto first = NewConnection(61);
  keeper.Connect();
  Run();
  // A Connect queued before the close's reconnect decision: its attempt is answered while
  // the keeper waits for its reconnect timer.
  transport.Script({{}, nullptr, true});
  // Posted ahead of the close, so the attempt goes out first and its held answer is still open
  // when the close puts the keeper into WAITING.
  keeper.Connect();
  first->Close(CLOSE_REASON_NETWORK_ERROR);
  Run();
  EXPECT_EQ(ConnectionKeeper::WAITING, keeper.GetState());
  // The answer is the registered connection that a stub's channel already uses.
  auto late = RecordingRpcConnection::Create(62, timers);
  // Plays the part of the other user. The count of 1 checked below is this reference, so the
  // keeper has neither added one nor dropped this one.
  late->Retain();
  ASSERT_EQ(1u, transport.ReleaseHeld({{}, late}));
  Run();
  EXPECT_TRUE(late->CloseCalls().empty());
  EXPECT_EQ(1u, late->RetainCount());
  // Just the first connection was reported; the late one never reaches the connect callback.
  EXPECT_EQ(1u, record.connects.size());
}

// Covers three states in which the last handle can go. Each block ends the keeper's scope at the
// point under test, and the checks follow outside it.
TEST_F(KeeperTest, DroppingTheLastHandle) {
  // While waiting: the timer is cancelled.
  {
    transport.Script({ErrorCode(ECONNREFUSED)});
    ConnectionKeeper keeper = Builder().setRetryPolicy(Policy(3)).build();
    keeper.Connect();
    Run();
    EXPECT_EQ(1u, timers.ArmedCount());
  }
  // Checked without a Run in between: the timer is disarmed by the time the handle's destructor
  // returns.
  EXPECT_EQ(0u, timers.ArmedCount());
  // While connecting: a late connection is closed with 5.
  {
    transport.Script({{}, nullptr, true});
    ConnectionKeeper keeper = Builder().build();
    keeper.Connect();
    Run();
  }
  auto late = RecordingRpcConnection::Create(71, timers);
  // The keeper is gone when its attempt is answered. No other reference was taken on this
  // connection, in contrast to the test above, and it is closed rather than left open.
  transport.ReleaseHeld({{}, late});
  Run();
  EXPECT_EQ(std::vector<CloseReason>{CLOSE_REASON_CLOSED_BY_USER}, late->CloseCalls());
  // While connected: released on the internal dispatcher; a posted connect callback still runs.
  auto held = NewConnection(72);
  {
    ConnectionKeeper keeper = Builder().build();
    keeper.Connect();
    // Draining just the internal queue completes the connect but leaves the user's callback
    // waiting, which is the one entry counted next.
    internal.Drain();
    EXPECT_EQ(1u, user.Queued());
  }
  // Leaving the scope only queues the release, so the connection is still open until the next Run.
  EXPECT_TRUE(held->CloseCalls().empty()) << "released by a posted step";
  Run();
  EXPECT_EQ(std::vector<CloseReason>{CLOSE_REASON_CLOSED_BY_USER}, held->CloseCalls());
  EXPECT_EQ(0u, held->RetainCount());
  // The callback queued before the keeper went away still delivers connection 72. Connection 71
  // was never reported, so the count is 1.
  ASSERT_EQ(1u, record.connects.size());
  EXPECT_EQ(72u, record.connects[0].id);
}

TEST(FailureReasonTest, Names) {
  EXPECT_STREQ("CERTIFICATE_REJECTED_BY_PEER", FailureReasonToCStr(ConnectionKeeper::CERTIFICATE_REJECTED_BY_PEER));
  // 0 is not one of the named reasons, so the name lookup has to answer with its marker text.
  EXPECT_STREQ("<FailureReason::INVALID>", FailureReasonToCStr(static_cast<ConnectionKeeper::FailureReason>(0)));
}

}  // namespace
}  // namespace rpc
}  // namespace kova
