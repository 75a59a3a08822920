// The stub resolver over the stub factory, a scripted transport and self-opening channels: one
// creation shared by every waiting caller, the kept stub, a new stub after the stream went
// down, failed creations, Remove during a creation, Shutdown, a request without a callback,
// and the component of its lines.
#include "rpc/rpc_stub_resolver.h"

#include <cerrno>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "rpc/error.h"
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
using testing::ScriptedTransport;

// One slot per Resolve call, with both fields empty until its callback runs.
struct Answer {
  boost::optional<EchoTest::Stub> stub;
  boost::system::error_code error;
};

struct StubResolverTest : ::testing::Test {
  StubResolverTest()
      : transport(user),
        channels(io),
        factory(transport, channels, user, timers),
        resolver(boost::make_shared<RpcStubResolver<EchoTest::Stub>>(3, factory, user)) {
    // Used for requests without a scripted reply: no error and a working connection, so creation
    // succeeds by default.
    transport.SetDefault({{}, testing::RecordingRpcConnection::Create(7, timers)});
  }
  ~StubResolverTest() override {
    // The resolver and the collected stubs go first. Work they leave behind is run before the
    // channels release their calls, and the second Run handles what that release queues, while all
    // members still exist.
    resolver.reset();
    answers.clear();
    Run();
    for (auto& channel : channels.channels) channel->ReleaseCalls();
    Run();
  }
  // Work on one queue can create work on the other, so both are run until a round does nothing.
  // restart() is needed because an io_context that ran out of work stays stopped. The limit of 100
  // rounds keeps a test from looping forever.
  void Run() {
    for (int i = 0; i < 100; ++i) {
      io.restart();
      if (io.poll() + user.Drain() == 0) return;
    }
  }
  void Resolve() {
    // The slot is remembered by index, because later calls may grow the vector and move its
    // elements.
    size_t index = answers.size();
    answers.emplace_back();
    resolver->Resolve(endpoint, [this, index](const net::Endpoint& ep, const boost::optional<EchoTest::Stub>& stub,
                                              const boost::system::error_code& error) {
      EXPECT_EQ(endpoint, ep);
      ++calls;
      answers[index].stub = stub;
      answers[index].error = error;
    });
  }

  // Declared in order of use: the transport takes user, the channels take io, and the factory
  // takes these and the timers, so each must be constructed before the member built on it.
  testing::QueueDispatcher user;
  boost::asio::io_context io;
  testing::ManualTimerFactory timers;
  ScriptedTransport transport;
  test_stub::OpeningChannelFactory channels;
  StubFactory factory;
  boost::shared_ptr<RpcStubResolver<EchoTest::Stub>> resolver;
  net::Endpoint endpoint{"tcp://127.0.0.1:4200"};
  std::vector<Answer> answers;
  int calls = 0;
};

TEST_F(StubResolverTest, OneCreationSharedKeptAndRenewedAfterTheStreamWentDown) {
  kova::testing::LogCapture logs;
  // The resolver's lines belong to the proxy component, so that library's level is opened; the
  // component check at the end relies on it.
  kova::testing::ScopedLogLevel level(kova::proxy::library_log_level, log_level::kTrace);
  Resolve();
  Resolve();
  Resolve();
  EXPECT_EQ(0, calls);
  Run();
  ASSERT_EQ(3, calls);
  // Three callers waited on the same endpoint, yet the transport saw a single request and one
  // channel was made.
  EXPECT_EQ(1u, transport.request_count());
  ASSERT_EQ(1u, channels.channels.size());
  for (const Answer& answer : answers) {
    EXPECT_FALSE(answer.error);
    ASSERT_TRUE(answer.stub);
    EXPECT_EQ(channels.channels[0], answer.stub->channel());
  }

  Resolve();
  EXPECT_EQ(3, calls) << "answered by posting, never inline";
  Run();
  ASSERT_EQ(4, calls);
  EXPECT_EQ(channels.channels[0], answers[3].stub->channel());
  EXPECT_EQ(1u, transport.request_count());

  // Closing the channel makes the resolver forget the kept stub, so the next Resolve asks the
  // transport a second time.
  channels.channels[0]->Close(CLOSE_REASON_NETWORK_ERROR);
  Run();
  Resolve();
  Run();
  ASSERT_EQ(5, calls);
  EXPECT_EQ(2u, transport.request_count());
  ASSERT_EQ(2u, channels.channels.size());
  ASSERT_TRUE(answers[4].stub);
  EXPECT_EQ(channels.channels[1], answers[4].stub->channel());

  auto querying = logs.FindText("RpcStubResolver[3] Querying 'tcp://127.0.0.1:4200'");
  ASSERT_TRUE(querying.has_value());
  EXPECT_EQ("kova-prx", querying->component);
}

// The stream of a stub the endpoint no longer maps to goes down late: the newer stub stays.
TEST_F(StubResolverTest, LateStreamDownOfAReplacedStubKeepsTheNewerOne) {
  Resolve();
  Run();
  ASSERT_TRUE(answers[0].stub);
  // Drops the mapping while the first channel is still open, so the next Resolve creates a second
  // stub beside it.
  resolver->Remove(endpoint);
  Resolve();
  Run();
  ASSERT_EQ(2u, channels.channels.size());
  ASSERT_TRUE(answers[1].stub);
  channels.channels[0]->Close(CLOSE_REASON_NETWORK_ERROR);
  Run();
  Resolve();
  Run();
  ASSERT_EQ(3, calls);
  // Still 2: the third Resolve was served by the second stub, which the first channel's late close
  // left in place.
  EXPECT_EQ(2u, transport.request_count());
  ASSERT_TRUE(answers[2].stub);
  EXPECT_EQ(channels.channels[1], answers[2].stub->channel());
  // Its own stream going down still forgets it.
  channels.channels[1]->Close(CLOSE_REASON_NETWORK_ERROR);
  Run();
  Resolve();
  Run();
  EXPECT_EQ(3u, transport.request_count());
}

TEST_F(StubResolverTest, FailedCreationAnswersEveryWaiterAndALaterResolveTriesAgain) {
  // Scripts one refusal only; the request after it falls back to the default reply and succeeds.
  transport.Script({testing::ErrorCode(ECONNREFUSED)});
  Resolve();
  Resolve();
  Run();
  ASSERT_EQ(2, calls);
  for (const Answer& answer : answers) {
    EXPECT_FALSE(answer.stub);
    // Callers see the library's Unknown code, not the transport's ECONNREFUSED.
    EXPECT_EQ(error::make_error_code(error::Unknown), answer.error);
  }
  EXPECT_EQ(1u, transport.request_count()) << "one attempt, no retry";
  Resolve();
  Run();
  ASSERT_EQ(3, calls);
  EXPECT_TRUE(answers[2].stub);
  EXPECT_EQ(2u, transport.request_count());
}

TEST_F(StubResolverTest, RemoveDuringCreationCancelsWaitersAndTheLaterStubIsInstalledAfresh) {
  // The last value holds the reply back until ReleaseHeld, which keeps the creation pending across
  // Remove.
  transport.Script({{}, testing::RecordingRpcConnection::Create(8, timers), true});
  Resolve();
  Run();
  resolver->Remove(endpoint);
  Run();
  ASSERT_EQ(1, calls);
  EXPECT_EQ(boost::system::error_code(ECANCELED, boost::system::generic_category()), answers[0].error);
  transport.ReleaseHeld({{}, testing::RecordingRpcConnection::Create(8, timers)});
  Run();
  Resolve();
  Run();
  ASSERT_EQ(2, calls);
  ASSERT_TRUE(answers[1].stub);
  // Remove answered the waiter but did not stop the creation. Its late stub was kept, so the
  // second Resolve needed no new request.
  EXPECT_EQ(1u, transport.request_count());
}

TEST_F(StubResolverTest, ShutdownAnswersWaitersAndLaterCallersWithShutDown) {
  // Held and not released, so the caller is still waiting when Shutdown comes; the connection can
  // therefore be null.
  transport.Script({{}, nullptr, true});
  Resolve();
  Run();
  resolver->Shutdown();
  Resolve();
  Run();
  ASSERT_EQ(2, calls);
  EXPECT_EQ(error::make_error_code(error::ShutDown), answers[0].error);
  EXPECT_EQ(error::make_error_code(error::ShutDown), answers[1].error);
  EXPECT_EQ("kova.rpc", std::string(answers[0].error.category().name()));
}

TEST_F(StubResolverTest, EmptyCallbackOnlyStartsTheCreation) {
  resolver->Resolve(endpoint, StubResolver<EchoTest::Stub>::Callback());
  // The request goes out inside Resolve itself, before any queued work runs; only answers are
  // posted.
  EXPECT_EQ(1u, transport.request_count());
  Run();
  Resolve();
  Run();
  ASSERT_EQ(1, calls);
  EXPECT_TRUE(answers[0].stub);
  // The stub made for the request without a callback is kept and serves the later caller.
  EXPECT_EQ(1u, transport.request_count());
}

TEST_F(StubResolverTest, ResultAfterTheResolverIsGoneIsDropped) {
  transport.Script({{}, nullptr, true});
  Resolve();
  Run();
  // The resolver is dropped while the reply is held. The waiter then gets no answer at all, not
  // even an error, when the connection arrives.
  resolver.reset();
  transport.ReleaseHeld({{}, testing::RecordingRpcConnection::Create(8, timers)});
  Run();
  EXPECT_EQ(0, calls);
}

}  // namespace
}  // namespace rpc
}  // namespace kova
