// Stub creation against a scripted transport, a channel factory whose channels open on their
// own loop, and manual timers: exactly one callback per creation in every outcome, retries,
// the time-out (which drops a scheduled retry), a late channel closed with 9, the flow-control
// check, the transport's shut-down, and a creator started by hand under its own lock.
#include "rpc/stub_factory.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "rpc/log.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_service_registry.h"
#include "rpc/tests/opening_channel.h"
#include "test/kova_test.kova.pb.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/log_capture.h"
#include "testing/rpc/queue_dispatcher.h"
#include "testing/rpc/recording_rpc_connection.h"
#include "testing/rpc/scripted_transport.h"

namespace kova {
namespace rpc {
namespace {

using ostrim::kova::test::EchoTest;
using std::chrono::milliseconds;
using testing::ErrorCode;
using testing::ScriptedTransport;
using test_stub::OpeningChannelFactory;

// A connection that does local flow control, so a stream without a window is refused.
class FlowControlledConnection : public testing::RecordingRpcConnection {
 public:
  FlowControlledConnection(uint32_t id, kova::TimerFactory& timers)
      : RecordingRpcConnection(id, timers, ConnectionPriority::Normal) {}
  // Reporting true is what makes the creation refuse this connection when the channel options
  // carry no receive window; RefusedReceiveWindowIsRetried depends on it.
  bool IsLocalFlowControlEnabled() const override { return true; }
};

// The status starts as STUB_NOT_CREATED, so only `calls` tells a reported failure from a creation
// that has not answered yet.
struct Outcome {
  int calls = 0;
  StubCreationStatus status = STUB_NOT_CREATED;
  boost::optional<EchoTest::Stub> stub;
};

struct StubFactoryTest : ::testing::Test {
  StubFactoryTest() : transport(user), channels(io), factory(transport, channels, user, timers) {}
  ~StubFactoryTest() override {
    // Queued work runs before the channels' calls are released, and the second run takes whatever
    // the release queued, while the members are still alive.
    Run();
    for (auto& channel : channels.channels) channel->ReleaseCalls();
    Run();
  }

  // Runs both loops until nothing is left to do.
  void Run() {
    // Work on one loop can post to the other, so passes repeat until one runs nothing on either.
    // The bound of 100 keeps tasks that repost themselves from hanging the test. Without
    // restart(), a poll() after the io_context has run out of work would return 0 at once.
    for (int i = 0; i < 100; ++i) {
      io.restart();
      size_t ran = io.poll() + user.Drain();
      if (ran == 0) return;
    }
  }

  void Create(Outcome& outcome, const RetryPolicy& retry, int64_t timeout_ms,
              const RpcChannelOptions& options = RpcChannelOptions()) {
    factory.CreateStub<EchoTest::Stub>(
        "client", "tcp://127.0.0.1:4100", ClientContext(), retry, timeout_ms, options,
        [&outcome](const boost::optional<EchoTest::Stub>& stub, StubCreationStatus status) {
          // `outcome` is captured by reference and must outlive the callback.
          ++outcome.calls;
          outcome.status = status;
          outcome.stub = stub;
        });
  }

  boost::shared_ptr<Connection> NewConnection() { return testing::RecordingRpcConnection::Create(7, timers); }

  // `n` counts the retries after the first request. The delays double from 10 ms up to the 40 ms
  // cap, so with no time spent between them the requests fall at 0, 10, 30, 70 and 110 ms.
  static RetryPolicy Attempts(uint32_t n) { return RetryPolicy(milliseconds(10), milliseconds(40), 2.0, n); }

  // Declaration order matters: the transport, channels and factory are built from the dispatcher,
  // loop and timers above them, and are destroyed before them.
  testing::QueueDispatcher user;
  boost::asio::io_context io;
  testing::ManualTimerFactory timers;
  ScriptedTransport transport;
  OpeningChannelFactory channels;
  StubFactory factory;
};

TEST_F(StubFactoryTest, SuccessGivesTheStubOnceAndCancelsTheTimeout) {
  transport.SetDefault({{}, NewConnection()});
  Outcome outcome;
  Create(outcome, Attempts(3), 5000);
  EXPECT_EQ(0, outcome.calls) << "never inside CreateStub";
  // The one armed timer is the 5000 ms time-out.
  EXPECT_EQ(1u, timers.ArmedCount());
  Run();
  ASSERT_EQ(1, outcome.calls);
  EXPECT_EQ(STUB_CREATED, outcome.status);
  ASSERT_TRUE(outcome.stub);
  EXPECT_EQ(channels.channels.at(0), outcome.stub->channel());
  EXPECT_EQ(std::vector<std::string>{"ostrim.kova.test.EchoTest"}, channels.services);
  EXPECT_EQ(std::vector<std::string>{"tcp://127.0.0.1:4100"}, channels.endpoints);
  EXPECT_EQ(0u, timers.ArmedCount());
  // Moves well past the 5 s time-out to show that it can no longer produce a second callback.
  timers.Advance(std::chrono::seconds(10));
  Run();
  EXPECT_EQ(1, outcome.calls);
  EXPECT_EQ(1u, transport.request_count());
}

// Failure paths, one row each: how the transport answers, the policy, what the test does.
TEST_F(StubFactoryTest, FailuresEndWithOneNotCreated) {
  struct Row {
    const char* name;
    uint32_t attempts;
    // Zero and negative values both mean no time-out, which the log check at the end of the loop
    // confirms.
    int64_t timeout_ms;
    bool shut_down_after_first;
    // The first request counts too: three retries give 4, zero attempts give 1.
    size_t expected_requests;
    int advance_ms;  // virtual time stepped in 10 ms slices
  };
  const Row rows[] = {
      {"no server, three retries", 3, -1, false, 4, 200},
      {"zero attempts", 0, 0, false, 1, 200},
      {"shut down before a retry", 5, -1, true, 1, 200},
      // Retries at 10 and 30 ms, the time-out at 50 ms while the 40 ms retry waits (due at 70).
      {"time-out while a retry waits", 10, 50, false, 3, 500},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A transport of its own gives each row a fresh request count and shut-down flag. Nothing is
    // scripted on it, so its requests fail.
    ScriptedTransport local(user);
    StubFactory f(local, channels, user, timers);
    kova::testing::LogCapture logs;
    // Trace level lets the capture see the messages looked up below.
    kova::testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
    Outcome outcome;
    f.CreateStub<EchoTest::Stub>(
        "client", "tcp://127.0.0.1:4100", ClientContext(), Attempts(row.attempts), row.timeout_ms,
        RpcChannelOptions(), [&outcome](const boost::optional<EchoTest::Stub>& stub, StubCreationStatus status) {
          ++outcome.calls;
          outcome.status = status;
          outcome.stub = stub;
        });
    // Set before Run delivers the first answer, so that failure finds the transport shut down and
    // schedules no retry: one request, although five retries are allowed.
    if (row.shut_down_after_first) local.SetShutdown(true);
    Run();
    // Small steps with a Run after each let a failed retry arm the next one at the right virtual
    // time. A single 200 ms jump would count the following delay from the end of the jump.
    for (int t = 0; t < row.advance_ms; t += 10) {
      timers.Advance(milliseconds(10));
      Run();
    }
    EXPECT_EQ(1, outcome.calls);
    EXPECT_EQ(STUB_NOT_CREATED, outcome.status);
    EXPECT_FALSE(outcome.stub);
    // In the time-out row the requests go out at 0, 10 and 30 ms. A fourth would mean that the
    // retry due at 70 ms survived the time-out at 50 ms.
    EXPECT_EQ(row.expected_requests, local.request_count());
    EXPECT_EQ(0u, timers.ArmedCount());
    // The message must appear in the shut-down row and be absent from the others, which have to
    // end for their own reasons.
    EXPECT_EQ(row.shut_down_after_first,
              logs.FindText("Transport is shutdown. Not scheduling channel request.").has_value());
    if (row.timeout_ms <= 0) {
      EXPECT_TRUE(logs.FindText("Stub creation timeout is infinite").has_value());
    }
  }
}

// During teardown the channel factory finds the registry and the scheduler gone and throws;
// the creation still ends with its one callback.
TEST_F(StubFactoryTest, ChannelFactoryOfAProviderBeingTornDownEndsTheCreationOnce) {
  RpcChannelFactory::UuidGenerator uuids;
  // Empty weak pointers lock to null just as expired ones do, so the factory finds neither object.
  RpcChannelFactory gone(boost::weak_ptr<RpcServiceRegistry>(), boost::weak_ptr<ChannelScheduler>(), uuids, timers);
  StubFactory f(transport, gone, user, timers);
  // The connection itself succeeds, which leaves the channel factory as the source of the failure.
  transport.SetDefault({{}, NewConnection()});
  Outcome outcome;
  f.CreateStub<EchoTest::Stub>("client", "tcp://127.0.0.1:4100", ClientContext(), Attempts(0), -1, RpcChannelOptions(),
                               [&outcome](const boost::optional<EchoTest::Stub>& stub, StubCreationStatus status) {
                                 ++outcome.calls;
                                 outcome.status = status;
                                 outcome.stub = stub;
                               });
  Run();
  EXPECT_EQ(1, outcome.calls);
  EXPECT_EQ(STUB_NOT_CREATED, outcome.status);
  EXPECT_FALSE(outcome.stub);
}

TEST_F(StubFactoryTest, RefusedReceiveWindowIsRetried) {
  // The first request takes the scripted flow-controlled connection; the retry falls through to
  // the default one, which accepts the stream.
  transport.Script({{}, boost::make_shared<FlowControlledConnection>(8, timers)});
  transport.SetDefault({{}, NewConnection()});
  Outcome outcome;
  Create(outcome, Attempts(3), -1);
  Run();
  EXPECT_EQ(0, outcome.calls);
  // The refusal comes before a channel is made, and no callback runs while the retry is pending.
  EXPECT_TRUE(channels.channels.empty());
  timers.Advance(milliseconds(10));
  Run();
  ASSERT_EQ(1, outcome.calls);
  EXPECT_EQ(STUB_CREATED, outcome.status);
  EXPECT_EQ(2u, transport.request_count());
}

TEST_F(StubFactoryTest, ChannelOpenFailureIsRetriedLikeAConnectionFailure) {
  transport.SetDefault({{}, NewConnection()});
  // Stays set for both attempts, so the single retry fails as well.
  channels.open_error = ErrorCode(ECONNRESET);
  Outcome outcome;
  Create(outcome, Attempts(1), -1);
  Run();
  timers.Advance(milliseconds(10));
  Run();
  EXPECT_EQ(1, outcome.calls);
  EXPECT_EQ(STUB_NOT_CREATED, outcome.status);
  // Each attempt makes a channel of its own; a failed one is not reused.
  EXPECT_EQ(2u, channels.channels.size());
}

TEST_F(StubFactoryTest, ChannelArrivingAfterTheTimeoutIsClosedWith9) {
  // The final `true` holds the request unanswered until ReleaseHeld.
  transport.Script({{}, nullptr, true});
  Outcome outcome;
  Create(outcome, Attempts(3), 100);
  Run();
  timers.Advance(milliseconds(100));
  Run();
  ASSERT_EQ(1, outcome.calls);
  EXPECT_EQ(STUB_NOT_CREATED, outcome.status);
  // The connection arrives after the failure was reported. A channel is still made from it, but as
  // nobody will receive a stub, it is closed once and the callback count stays at 1.
  ASSERT_EQ(1u, transport.ReleaseHeld({{}, NewConnection()}));
  Run();
  EXPECT_EQ(1, outcome.calls);
  ASSERT_EQ(1u, channels.channels.size());
  EXPECT_EQ(1, channels.channels[0]->closes());
  EXPECT_EQ(CLOSE_REASON_ACK_STREAM_TIMEOUT, channels.channels[0]->reason());
}

TEST_F(StubFactoryTest, CreatorStartedByHandUnderItsOwnLock) {
  transport.SetDefault({{}, NewConnection()});
  Outcome outcome;
  typedef StubFactory::StubCreator<EchoTest::Stub> Creator;
  boost::weak_ptr<Creator> weak;
  {
    auto creator = boost::make_shared<Creator>("db", "tcp://127.0.0.1:4100", ClientContext(), Attempts(2), -1,
                                               factory, RpcChannelOptions(), factory.timer_factory());
    // The name carries the service without its package, then the endpoint and the client name.
    EXPECT_EQ("RpcStubCreator[EchoTest, tcp://127.0.0.1:4100, db]", creator->name());
    weak = creator;
    // Declared after `creator`, so the mutex is unlocked before this handle to its owner goes. The
    // callback is set first, so it is in place before the time-out or the request can need it.
    boost::lock_guard<boost::mutex> lock(creator->mutex());
    creator->SetCallback([&outcome](const boost::optional<EchoTest::Stub>& stub, StubCreationStatus status) {
      ++outcome.calls;
      outcome.status = status;
      outcome.stub = stub;
    });
    creator->ScheduleTimeoutTimer();
    creator->DoRequestChannel();
  }
  // The local handle is gone here, so only the pending work can be holding the creator.
  EXPECT_FALSE(weak.expired()) << "the pending attempt keeps the creator";
  Run();
  ASSERT_EQ(1, outcome.calls);
  EXPECT_EQ(STUB_CREATED, outcome.status);
  EXPECT_TRUE(weak.expired()) << "nobody holds a finished creator";
}

TEST_F(StubFactoryTest, CreationWithoutCallbackPostsNothing) {
  transport.SetDefault({{}, NewConnection()});
  // Calling an empty boost::function throws, so the creation has to check for one before it
  // reports. The single request shows that the creation did run.
  factory.CreateStub<EchoTest::Stub>("client", "tcp://127.0.0.1:4100", ClientContext(), Attempts(0), -1,
                                     RpcChannelOptions(),
                                     boost::function<void(const boost::optional<EchoTest::Stub>&, StubCreationStatus)>());
  Run();
  EXPECT_EQ(1u, transport.request_count());
}

}  // namespace
}  // namespace rpc
}  // namespace kova
