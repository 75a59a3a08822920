/*
 * Runs a ping object against a recorded connection in virtual time and checks what it sends,
 * measures and logs, and the state it is left in. Time moves only when a test advances the manual
 * timers, and posted work runs only when the test polls, so a test can stop between the two. A
 * normal round is Start, read the request with Request, advance, then hand back a Response echoing
 * its id and timestamp. Round-trip times arrive through a callback into rtts_, and log lines are
 * read from logs_. Later tests leave this path through late, wrong, early or orphaned responses.
 */
#include "rpc/rpc_ping.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/uuid/nil_generator.hpp>
#include <gtest/gtest.h>

#include "rpc/tests/watcher_harness.h"

namespace kova {
namespace rpc {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Handed to the ping as its suffix. Log lines are expected to start with kName, which is "RpcPing"
// plus exactly this text, so the two must change together.
const char kSuffix[] = "[7 on unix:///tmp/x.sock]";
const char kName[] = "RpcPing[7 on unix:///tmp/x.sock]";

// Without ts the timestamp field stays unset, which is not the same as sending 0.
ostrim::kova::rpc::KeepAliveResponseMsg Response(uint64_t id, boost::optional<uint64_t> ts) {
  ostrim::kova::rpc::KeepAliveResponseMsg response;
  response.set_id(id);
  if (ts) response.set_timestamp(*ts);
  return response;
}

// The frequency is in seconds: the tests step by seconds(60) to reach the end of one default
// period.
RpcPingOptions Enabled(int64_t frequency = 60) {
  RpcPingOptions options;
  options.enabled = true;
  options.frequency = frequency;
  return options;
}

class PingTest : public test::WatcherTest {
 protected:
  // A null timers pointer selects the fixture's manual timers; one test passes a wrapper instead.
  // The callback captures the fixture, so a ping must not report a round trip after the fixture is
  // gone.
  boost::shared_ptr<RpcPing> Make(const RpcPingOptions& options = Enabled(), kova::TimerFactory* timers = nullptr) {
    return boost::make_shared<RpcPing>(
        connection_, timers ? *timers : timers_, dispatcher_, [this](const microseconds& rtt) { rtts_.push_back(rtt); },
        options, kSuffix, VirtualClock());
  }
  // Starts at 1 s of virtual time and runs the first request task.
  boost::shared_ptr<RpcPing> Start(const RpcPingOptions& options = Enabled()) {
    // Moving the clock first gives request 1 the nonzero timestamp 1000000000 (1 s in
    // nanoseconds), the value that later responses echo and error texts quote.
    timers_.Advance(seconds(1));
    auto ping = Make(options);
    ping->Run();
    Poll();
    return ping;
  }
  // The request of sent message `i`: on the nil stream, at 127, nothing but the request.
  ostrim::kova::rpc::KeepAliveRequestMsg Request(size_t i) const {
    auto sent = Sent();
    EXPECT_LT(i, sent.size());
    // EXPECT_LT records a failure but does not stop, and ASSERT_LT cannot be used in a function
    // that returns a value. This return keeps the indexing below in range.
    if (i >= sent.size()) return {};
    EXPECT_EQ(sent[i].priority, RPC_STREAM_PRIORITY_QUILLON);
    EXPECT_EQ(sent[i].message.stream_id(), boost::uuids::nil_uuid());
    EXPECT_FALSE(sent[i].message.has_payload());
    EXPECT_TRUE(sent[i].message.has_keep_alive_request());
    return sent[i].message.keep_alive_request();
  }

  std::vector<microseconds> rtts_;
};

TEST_F(PingTest, PromptPeerIsPingedEveryPeriodWithOddIds) {
  auto ping = Start();
  // The second delay shows truncation to whole microseconds: 1500 ns is reported as 1. The third
  // is one microsecond short of the period and must still count as in time.
  const nanoseconds delays[] = {milliseconds(250), nanoseconds(1500), microseconds(59999999)};
  const microseconds expected[] = {microseconds(250000), microseconds(1), microseconds(59999999)};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(Sent().size(), i + 1);
    const auto request = Request(i);
    EXPECT_EQ(request.id(), 1 + 2 * i);
    // Dividing by nanoseconds(1) turns the duration into a plain count; for i = 2 it is 1 s + 120
    // s, so 121000000000.
    EXPECT_EQ(request.timestamp(), static_cast<uint64_t>((seconds(1) + seconds(60) * i) / nanoseconds(1)));
    timers_.Advance(delays[i]);
    EXPECT_TRUE(ping->HandlePingResponse(Response(request.id(), request.timestamp())));
    EXPECT_EQ(ping->state(), RpcPing::RECEIVED_RESPONSE);
    ASSERT_EQ(rtts_.size(), i + 1);
    EXPECT_EQ(rtts_[i], expected[i]);
    // The next request waits for the end of the period.
    Poll();
    EXPECT_EQ(Sent().size(), i + 1);
    // Delay and remainder add up to 60 s, so requests stay on a fixed grid however late the answer
    // came. After the 250 ms answer, 59.75 s are left.
    Step(seconds(60) - delays[i]);
  }
  EXPECT_EQ(Sent().size(), 4u);
  EXPECT_EQ(Request(3).id(), 7u);
  EXPECT_FALSE(logs_.FindTag("errorCode:RPC30"));
}

TEST_F(PingTest, LateResponseIsMeasuredAndSendsTheNextRequestAtOnce) {
  auto ping = Start();
  // The whole period passes without an answer, so the timer finds the request still open.
  Step(seconds(60));
  auto late = logs_.FindText("Ping response not received in time");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->level, log_level::kWarning);
  EXPECT_EQ(late->text, std::string(kName) +
                            " Ping response not received in time. Ping request was sent 60 seconds ago. Wait until "
                            "response is recieved.");
  EXPECT_EQ(ping->state(), RpcPing::RESPONSE_DELAYED);
  // With no timer armed, only a response can move the ping on; the ten further seconds below
  // therefore send nothing.
  EXPECT_EQ(timers_.ArmedCount(), 0u);
  Step(seconds(10));
  EXPECT_EQ(Sent().size(), 1u);  // no timer in RESPONSE_DELAYED

  // The answer arrives 70 s after the request.
  EXPECT_TRUE(ping->HandlePingResponse(Response(1, 1000000000u)));
  // The round trip counts from the original send at 1 s to the answer at 71 s, not from the moment
  // the delay was noticed.
  EXPECT_EQ(rtts_, std::vector<microseconds>{microseconds(70000000)});
  // The response only schedules the next request. The state is already SEND_REQUEST, but the
  // message goes out in the Poll below, stamped 71 s.
  EXPECT_EQ(ping->state(), RpcPing::SEND_REQUEST);
  Poll();
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Request(1).id(), 3u);
  EXPECT_EQ(Request(1).timestamp(), 71000000000u);
  EXPECT_EQ(timers_.ArmedCount(), 1u);
}

// One response that must be refused. The text omits the name prefix, which the test adds, and
// state is the one expected after the refusal.
struct RefusedCase {
  const char* name;
  std::function<void(PingTest&, RpcPing&)> setup;  // after Start: request 1 out at 1 s
  ostrim::kova::rpc::KeepAliveResponseMsg response;
  const char* tag;
  const char* text;
  RpcPing::RpcPingState state;
};

// The setup functions are not members, so they cannot reach the protected Poll and Step; these
// using-declarations make them public here.
class PingRefusedTest : public PingTest, public ::testing::WithParamInterface<RefusedCase> {
 public:
  using PingTest::Poll;
  using PingTest::Step;
};

TEST_P(PingRefusedTest, RefusedResponseReturnsFalse) {
  auto ping = Start();
  GetParam().setup(*this, *ping);
  // Counted after setup, because the duplicate case already records one valid round trip there.
  // Clearing the log likewise ties the line found below to the refused response.
  const size_t rtts = rtts_.size();
  logs_.Clear();
  EXPECT_FALSE(ping->HandlePingResponse(GetParam().response));
  auto line = logs_.FindTag(GetParam().tag);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log_level::kError);
  EXPECT_EQ(line->text, std::string(kName) + " " + GetParam().text);
  EXPECT_EQ(ping->state(), GetParam().state);
  EXPECT_EQ(rtts_.size(), rtts);
}

// A wrong id or timestamp leaves the open request as it was: SEND_REQUEST within the period,
// RESPONSE_DELAYED after it. The downcast in the last case is valid because the test body passes
// its own PingRefusedTest object. That case has no timestamp and still reports the id error.
INSTANTIATE_TEST_SUITE_P(
    Cases, PingRefusedTest,
    ::testing::Values(
        RefusedCase{"duplicate_in_received_response",
                    [](PingTest&, RpcPing& ping) { ASSERT_TRUE(ping.HandlePingResponse(Response(1, 1000000000u))); },
                    Response(1, 1000000000u), "errorCode:RPC30",
                    "Ping - response is unexpected in RECEIVED_RESPONSE state", RpcPing::RECEIVED_RESPONSE},
        RefusedCase{"wrong_id", [](PingTest&, RpcPing&) {}, Response(3, 1000000000u), "errorCode:RPC32",
                    "Ping - received response with unexpected request id: 3 (expected 1)", RpcPing::SEND_REQUEST},
        RefusedCase{"wrong_timestamp", [](PingTest&, RpcPing&) {}, Response(1, 7u), "errorCode:RPC33",
                    "Ping - received response with unexpected timestamp: 7 (expected 1000000000)",
                    RpcPing::SEND_REQUEST},
        RefusedCase{"wrong_id_when_delayed",
                    [](PingTest& t, RpcPing&) { static_cast<PingRefusedTest&>(t).Step(seconds(60)); },
                    Response(5, boost::none), "errorCode:RPC32",
                    "Ping - received response with unexpected request id: 5 (expected 1)", RpcPing::RESPONSE_DELAYED}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST_F(PingTest, ResponseBeforeRunOrAfterStopIsRefused) {
  auto ping = Make();
  EXPECT_FALSE(ping->HandlePingResponse(Response(1, boost::none)));
  auto inactive = logs_.FindTag("errorCode:RPC30");
  ASSERT_TRUE(inactive);
  EXPECT_EQ(inactive->text, std::string(kName) + " Ping - response is unexpected in INACTIVE state");
  EXPECT_EQ(ping->state(), RpcPing::INACTIVE);

  // The connection disappears before Run's task gets its turn, so the task must end in STOP and
  // arm no timer.
  connection_.reset();
  ping->Run();
  Poll();
  auto gone = logs_.FindText(std::string(kName) + " RpcPing: connection already closed");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->level, log_level::kWarning);
  EXPECT_EQ(ping->state(), RpcPing::STOP);
  EXPECT_EQ(timers_.ArmedCount(), 0u);
  logs_.Clear();
  EXPECT_FALSE(ping->HandlePingResponse(Response(1, boost::none)));
  EXPECT_TRUE(logs_.FindText("Ping - response is unexpected in STOP state"));
  // Ten periods pass to show that a stopped ping does not wake up again.
  Step(seconds(600));
  EXPECT_FALSE(logs_.FindText("Not sending new ping request"));
}

TEST_F(PingTest, CreationLineAndNames) {
  auto named = Make(Enabled(5));
  auto created = logs_.FindText("Create Rpc ping");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->level, log_level::kInfo);
  EXPECT_EQ(created->text, std::string(kName) + " Create Rpc ping with options " + Enabled(5).to_string());

  // An empty suffix makes the ping build its name from the connection. With the only reference to
  // other dropped, the weak pointer has expired and the id is left blank.
  for (bool alive : {true, false}) {
    logs_.Clear();
    auto other = kova::testing::RecordingRpcConnection::Create(7, timers_);
    boost::weak_ptr<Connection> weak = alive ? connection_ : other;
    other.reset();
    auto ping = boost::make_shared<RpcPing>(weak, timers_, dispatcher_, nullptr, Enabled(), "");
    auto line = logs_.FindText("Create Rpc ping");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text.substr(0, line->text.find(" Create")), alive ? "RpcPing[7 ]" : "RpcPing[ ]");
  }
}

TEST_F(PingTest, DestroyedWithTimerAndTaskPendingLeavesOnlyTheGoneLine) {
  test::UncancellableTimerFactory uncancellable(timers_);
  auto ping = Make(Enabled(), &uncancellable);
  ping->Run();
  // Destroyed between Run and Poll, so the queued task finds no ping. It must log one warning and
  // send nothing.
  ping.reset();
  logs_.Clear();
  Poll();
  ASSERT_EQ(logs_.Count(), 1u);
  EXPECT_EQ(logs_.Messages()[0].text, "RpcPing already destroyed");
  EXPECT_EQ(logs_.Messages()[0].level, log_level::kWarning);
  EXPECT_TRUE(Sent().empty());

  // A period timer outliving the ping.
  ping = Make(Enabled(), &uncancellable);
  ping->Run();
  Poll();
  ASSERT_EQ(Sent().size(), 1u);
  ping.reset();
  logs_.Clear();
  // The surviving timer fires into nothing and, unlike the queued task above, stays silent.
  Step(seconds(600));
  EXPECT_EQ(logs_.Count(), 0u);
  EXPECT_EQ(Sent().size(), 1u);
}

}  // namespace
}  // namespace rpc
}  // namespace kova
