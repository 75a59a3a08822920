/*
 * Exercises the keep-alive state machine by moving virtual time forward and checking the states
 * reported, the log lines, the armed timers and the messages sent on a recording connection. With
 * default options a silent peer is probed after 60 seconds, probed again 60 seconds later, and the
 * connection is closed 60 seconds after that. Timer callbacks post the probe as a task, so Step
 * carries a probe through to the connection, while advancing the timers alone leaves it pending
 * until Poll. Several tests use that gap to change the state or destroy the object in between.
 */
#include "rpc/rpc_keep_alive.h"

#include <chrono>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/uuid/nil_generator.hpp>
#include <gtest/gtest.h>

#include "rpc/tests/watcher_harness.h"

namespace kova {
namespace rpc {
namespace {

using std::chrono::seconds;
using State = RpcKeepAlive::RpcKAState;

// The log prefix in kName is "RpcKeepAlive" followed by this suffix, so the two literals have to
// change together.
const char kSuffix[] = "[7 to tcp://10.0.0.1:1234]";
const char kName[] = "RpcKeepAlive[7 to tcp://10.0.0.1:1234]";

// Passing boost::none leaves the timestamp field absent rather than zero, which is how the tests
// build a response that can only be matched by id.
ostrim::kova::rpc::KeepAliveResponseMsg Response(uint64_t id, boost::optional<uint64_t> ts) {
  ostrim::kova::rpc::KeepAliveResponseMsg response;
  response.set_id(id);
  if (ts) response.set_timestamp(*ts);
  return response;
}

class KeepAliveTest : public test::WatcherTest {
 protected:
  // Builds the object without running it. The state callback captures the fixture and is called
  // even during destruction, so the keep-alive has to be released before the fixture is. A test
  // passes its own timer factory to replace the shared one.
  boost::shared_ptr<RpcKeepAlive> Make(const RpcKeepaliveOptions& options = RpcKeepaliveOptions(),
                                       const std::string& suffix = kSuffix,
                                       kova::TimerFactory* timers = nullptr) {
    return boost::make_shared<RpcKeepAlive>(
        connection_, timers ? *timers : timers_, dispatcher_, [this](const State& s) { states_.push_back(s); },
        options, suffix, VirtualClock());
  }
  boost::shared_ptr<RpcKeepAlive> Start(const RpcKeepaliveOptions& options = RpcKeepaliveOptions()) {
    auto keep_alive = Make(options);
    keep_alive->Run();
    return keep_alive;
  }
  // The probe of sent message `i`: on the nil stream, at 127, nothing but the request.
  ostrim::kova::rpc::KeepAliveRequestMsg Probe(size_t i) const {
    // A failed EXPECT doesn't leave the function, and ASSERT can't be used in one that returns a
    // value, so the bound is tested again before indexing. An out-of-range probe then gives an
    // empty request instead of undefined behaviour.
    auto sent = Sent();
    EXPECT_LT(i, sent.size());
    if (i >= sent.size()) return {};
    EXPECT_EQ(sent[i].priority, RPC_STREAM_PRIORITY_QUILLON);
    EXPECT_EQ(sent[i].message.stream_id(), boost::uuids::nil_uuid());
    EXPECT_FALSE(sent[i].message.has_payload());
    EXPECT_FALSE(sent[i].message.has_keep_alive_response());
    EXPECT_TRUE(sent[i].message.has_keep_alive_request());
    return sent[i].message.keep_alive_request();
  }

  // History of reported transitions in order, not just the current state.
  std::vector<State> states_;
};

TEST_F(KeepAliveTest, SilentPeerIsProbedTwiceThenTheConnectionIsClosed) {
  auto keep_alive = Start();
  EXPECT_EQ(states_, std::vector<State>{RpcKeepAlive::MONITOR});
  ASSERT_TRUE(logs_.FindText(std::string(kName) + " scheduling idle connection check after 60 seconds."));

  // Stepping 59 seconds and then 1 pins the boundary: nothing goes out before the full 60 seconds
  // of silence.
  Step(seconds(59));
  EXPECT_TRUE(Sent().empty());
  Step(seconds(1));  // 60 s: idle
  ASSERT_TRUE(logs_.FindText(std::string(kName) + " Connection idle detected. No msg received since 60 seconds."));
  ASSERT_EQ(Sent().size(), 1u);
  // Probe ids here go 2, 4, and the timestamp is the virtual clock in nanoseconds, so 60 s reads
  // 60000000000.
  EXPECT_EQ(Probe(0).id(), 2u);
  EXPECT_EQ(Probe(0).timestamp(), 60000000000u);
  EXPECT_EQ(keep_alive->state(), RpcKeepAlive::SEND_PROBE);

  Step(seconds(60));  // 120 s: first answer time-out, second probe
  auto timed_out = logs_.FindText(std::string(kName) + " Last probe sent 60 seconds ago has timed out.");
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->level, log_level::kWarning);
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Probe(1).id(), 4u);
  EXPECT_EQ(Probe(1).timestamp(), 120000000000u);
  EXPECT_FALSE(logs_.FindTag("errorCode:RPC31"));

  Step(seconds(59));
  EXPECT_EQ(keep_alive->state(), RpcKeepAlive::SEND_PROBE);
  Step(seconds(1));  // 180 s: exhausted
  auto exhausted = logs_.FindTag("errorCode:RPC31");
  ASSERT_TRUE(exhausted);
  EXPECT_EQ(exhausted->level, log_level::kError);
  EXPECT_EQ(exhausted->text, std::string(kName) + " attempts exhausted, terminate connection");
  // SEND_PROBE appears once although two probes went out: a retry stays in the state and reports
  // no new transition.
  EXPECT_EQ(states_, (std::vector<State>{RpcKeepAlive::MONITOR, RpcKeepAlive::SEND_PROBE,
                                         RpcKeepAlive::CLOSE_CONNECTION}));
  EXPECT_EQ(timers_.ArmedCount(), 0u);

  Step(seconds(600));
  EXPECT_EQ(Sent().size(), 2u);

  // Destruction itself reports STOP, even after the connection was closed.
  keep_alive.reset();
  EXPECT_EQ(states_.back(), RpcKeepAlive::STOP);
  EXPECT_TRUE(logs_.FindText(std::string(kName) + " Destroyed"));
}

TEST_F(KeepAliveTest, ReceivedFrameMovesTheIdleCheck) {
  auto keep_alive = Start();
  // The frame arrives at 59 s. The check still fires at 60 s, finds only 1 second of silence and
  // rearms for 60 - 1 = 59 seconds, which puts the next check at 119 s.
  Step(seconds(59));
  keep_alive->OnDataMsgReceived();
  Step(seconds(1));
  EXPECT_TRUE(logs_.FindText(std::string(kName) +
                             " scheduling next idle connection check after 59 seconds. Last message was received 1 "
                             "seconds ago."));
  EXPECT_EQ(keep_alive->state(), RpcKeepAlive::MONITOR);
  Step(seconds(58));  // 118 s
  EXPECT_TRUE(Sent().empty());
  Step(seconds(1));  // 119 s: 60 s after the frame
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Probe(0).timestamp(), 119000000000u);
}

// Once a probe is out, ordinary traffic neither ends it nor postpones the retry, which still
// leaves at 120 s. It takes a matching response to return to MONITOR.
TEST_F(KeepAliveTest, FramesWhileAProbeIsOutDoNotCount) {
  auto keep_alive = Start();
  Step(seconds(60));
  ASSERT_EQ(Sent().size(), 1u);
  keep_alive->OnDataMsgReceived();
  EXPECT_EQ(keep_alive->state(), RpcKeepAlive::SEND_PROBE);
  Step(seconds(60));
  EXPECT_EQ(Sent().size(), 2u);
}

// Responses handled one after another while the first probe (id 2, sent at 60 s) is out.
struct ResponseCase {
  const char* name;
  std::vector<ostrim::kova::rpc::KeepAliveResponseMsg> responses;
  // Read with the same index as responses, so both vectors need the same length.
  std::vector<const char*> tags;  // expected error tag of each response ("" for none)
  State final_state;
};

class KeepAliveResponseTest : public KeepAliveTest, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(KeepAliveResponseTest, OnlyTheMatchingResponseEndsTheProbe) {
  auto keep_alive = Start();
  Step(seconds(60));
  ASSERT_EQ(Sent().size(), 1u);
  const auto& param = GetParam();
  for (size_t i = 0; i < param.responses.size(); ++i) {
    // Clearing before each response keeps an error tag logged for an earlier one from satisfying
    // this check.
    logs_.Clear();
    // A mismatched response also returns true: it is logged and dropped, and the probe stays out.
    EXPECT_TRUE(keep_alive->HandleKeepAliveResponse(param.responses[i])) << i;
    const std::string tag = param.tags[i];
    if (tag.empty()) {
      EXPECT_FALSE(logs_.FindTag("errorCode:RPC32")) << i;
      EXPECT_FALSE(logs_.FindTag("errorCode:RPC33")) << i;
    } else {
      EXPECT_TRUE(logs_.FindTag(tag)) << i;
    }
  }
  EXPECT_EQ(keep_alive->state(), param.final_state);
  if (param.final_state == RpcKeepAlive::SEND_PROBE) {
    // The answer timer still runs: the second probe goes out on time.
    Step(seconds(60));
    EXPECT_EQ(Sent().size(), 2u);
  } else {
    // Back in MONITOR at 60 s with the count reset: probes at 120 s and 180 s, closed at 240 s.
    EXPECT_EQ(timers_.Schedules().back().delay, seconds(60));
    Step(seconds(60));
    EXPECT_EQ(Sent().size(), 2u);
    Step(seconds(60));
    EXPECT_EQ(Sent().size(), 3u);
    // Without the reset of the count, the probe at 120 s would have been the last one and the
    // connection would already be closed here, at 180 s.
    EXPECT_EQ(keep_alive->state(), RpcKeepAlive::SEND_PROBE);
    Step(seconds(60));
    EXPECT_EQ(keep_alive->state(), RpcKeepAlive::CLOSE_CONNECTION);
  }
}

// The cases answer the probe with id 2 and timestamp 60000000000. An absent timestamp is accepted,
// while one a single nanosecond off is refused. Response(0, 1) is wrong in both fields but expects
// the id error, so the id is compared first. Each name becomes part of a test name and has to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeepAliveResponseTest,
    ::testing::Values(
        ResponseCase{"matching", {Response(2, 60000000000u)}, {""}, RpcKeepAlive::MONITOR},
        ResponseCase{"no_timestamp", {Response(2, boost::none)}, {""}, RpcKeepAlive::MONITOR},
        ResponseCase{"wrong_id", {Response(4, 60000000000u)}, {"errorCode:RPC32"}, RpcKeepAlive::SEND_PROBE},
        ResponseCase{"wrong_timestamp", {Response(2, 60000000001u)}, {"errorCode:RPC33"}, RpcKeepAlive::SEND_PROBE},
        ResponseCase{"wrong_then_matching",
                     {Response(0, 1u), Response(2, 1u), Response(2, 60000000000u)},
                     {"errorCode:RPC32", "errorCode:RPC33", ""},
                     RpcKeepAlive::MONITOR}),
    [](const ::testing::TestParamInfo<ResponseCase>& info) { return std::string(info.param.name); });

TEST_F(KeepAliveTest, ErrorLinesOfWrongResponses) {
  auto keep_alive = Start();
  Step(seconds(60));
  // The first mismatch leaves the probe out, so the second response is still compared with id 2
  // and reaches the timestamp check.
  keep_alive->HandleKeepAliveResponse(Response(6, 60000000000u));
  keep_alive->HandleKeepAliveResponse(Response(2, 5u));
  auto id = logs_.FindTag("errorCode:RPC32");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->level, log_level::kError);
  EXPECT_EQ(id->text, std::string(kName) + " Received response with unexpected request id: 6 (expected 2)");
  auto ts = logs_.FindTag("errorCode:RPC33");
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->text, std::string(kName) + " Received response with unexpected timestamp: 5 (expected 60000000000)");
}

TEST_F(KeepAliveTest, ResponseWithoutProbeOutStops) {
  auto keep_alive = Start();
  // With no probe out, a response is a protocol error: the call returns false, the state goes to
  // STOP and the idle timer is cancelled, so no probe follows.
  EXPECT_FALSE(keep_alive->HandleKeepAliveResponse(Response(2, boost::none)));
  auto line = logs_.FindTag("errorCode:RPC30");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, std::string(kName) + " Response is unexpected in MONITOR state");
  EXPECT_EQ(states_, (std::vector<State>{RpcKeepAlive::MONITOR, RpcKeepAlive::STOP}));
  EXPECT_EQ(timers_.ArmedCount(), 0u);
  Step(seconds(600));
  EXPECT_TRUE(Sent().empty());

  // Destruction in STOP keeps the same-state warning.
  logs_.Clear();
  keep_alive.reset();
  auto same = logs_.FindText("Can't transition to same state as current STOP");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->level, log_level::kWarning);
}

TEST_F(KeepAliveTest, ZeroRetriesStillSendsOneProbe) {
  RpcKeepaliveOptions options;
  // The option counts retries after the first probe. Zero therefore gives one probe at 60 s and
  // the close at 120 s.
  options.probe_max_retry = 0;
  auto keep_alive = Start(options);
  Step(seconds(60));
  ASSERT_EQ(Sent().size(), 1u);
  Step(seconds(60));
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_TRUE(logs_.FindTag("errorCode:RPC31"));
  EXPECT_EQ(keep_alive->state(), RpcKeepAlive::CLOSE_CONNECTION);
}

TEST_F(KeepAliveTest, ProbeOnAGoneConnectionStops) {
  auto keep_alive = Start();
  // The keep-alive doesn't keep the connection alive, so dropping the fixture's reference is
  // enough to make it go away before the idle check.
  connection_.reset();
  Step(seconds(60));
  auto line = logs_.FindText(std::string(kName) + " connection already closed");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log_level::kWarning);
  // SEND_PROBE is entered before the missing connection is noticed, hence the extra step before
  // STOP. No answer timer is left armed.
  EXPECT_EQ(states_, (std::vector<State>{RpcKeepAlive::MONITOR, RpcKeepAlive::SEND_PROBE, RpcKeepAlive::STOP}));
  EXPECT_EQ(timers_.ArmedCount(), 0u);
  Step(seconds(600));
  EXPECT_FALSE(logs_.FindTag("errorCode:RPC30"));
}

// The answer timer posts a new probe; the matching response is handled before the task runs.
TEST_F(KeepAliveTest, StaleProbeTaskSendsNothing) {
  auto keep_alive = Start();
  Step(seconds(60));
  ASSERT_EQ(Sent().size(), 1u);
  timers_.Advance(seconds(60));  // answer time-out: the retry is posted, not yet run
  // The posted retry has not been given an id yet, so the first probe's id 2 still matches.
  EXPECT_TRUE(keep_alive->HandleKeepAliveResponse(Response(2, 60000000000u)));
  EXPECT_EQ(keep_alive->state(), RpcKeepAlive::MONITOR);
  logs_.Clear();
  // Exactly one task was pending, the retry. It checks the state when it runs, not when it was
  // posted, and gives up in MONITOR.
  EXPECT_EQ(Poll(), 1u);
  auto ignored = logs_.FindText(std::string(kName) + " Ignoring probe task in MONITOR state");
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->level, log_level::kDebug);
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_EQ(keep_alive->state(), RpcKeepAlive::MONITOR);
  EXPECT_EQ(timers_.ArmedCount(), 1u);  // the idle timer
  EXPECT_EQ(timers_.Schedules().back().delay, seconds(60));

  // The next silence is probed normally, 60 s after the response.
  Step(seconds(60));
  ASSERT_EQ(Sent().size(), 2u);
  // The ignored task used up no id, so the next probe gets 4. The response came at 120 s, which
  // puts this probe at 180 s.
  EXPECT_EQ(Probe(1).id(), 4u);
  EXPECT_EQ(Probe(1).timestamp(), 180000000000u);
  EXPECT_TRUE(keep_alive->HandleKeepAliveResponse(Response(4, 180000000000u)));
  EXPECT_FALSE(logs_.FindTag("errorCode:RPC30"));
}

TEST_F(KeepAliveTest, CreationLineAndNames) {
  RpcKeepaliveOptions options;
  // A value other than the default proves that the line prints the options passed in.
  options.max_idle_time = 5;
  auto named = Make(options);
  auto created = logs_.FindText("Create Rpc KeepAlive");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->level, log_level::kInfo);
  EXPECT_EQ(created->text, std::string(kName) + " Create Rpc KeepAlive with options " + options.to_string());

  struct NameCase {
    bool connection_alive;
    std::string expected;
  };
  for (const NameCase& c : {NameCase{true, "RpcKeepAlive[7 ]"}, NameCase{false, "RpcKeepAlive[ ]"}}) {
    logs_.Clear();
    // Its last reference is dropped before the keep-alive is built, giving a weak pointer that has
    // already expired. The 7 in the expected name comes from the connection, so the gone case has
    // a blank there.
    auto gone = kova::testing::RecordingRpcConnection::Create(7, timers_);
    boost::weak_ptr<Connection> weak = c.connection_alive ? connection_ : gone;
    gone.reset();
    // A null state callback has to be tolerated, including by the destructor at the end of each
    // pass.
    auto keep_alive = boost::make_shared<RpcKeepAlive>(weak, timers_, dispatcher_, nullptr, RpcKeepaliveOptions(), "");
    auto line = logs_.FindText("Create Rpc KeepAlive");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text.substr(0, line->text.find(" Create")), c.expected);
  }
}

TEST_F(KeepAliveTest, DestroyedWithTimerAndTaskPendingLeavesOnlyTheGoneLines) {
  // Declared ahead of the keep-alives so that it outlives them. Its timers still fire after their
  // owner is gone, which an ordinary cancelled timer would not do.
  test::UncancellableTimerFactory uncancellable(timers_);
  // An idle timer still armed after destruction.
  {
    auto keep_alive = Make(RpcKeepaliveOptions(), kSuffix, &uncancellable);
    keep_alive->Run();
  }
  logs_.Clear();
  Step(seconds(60));
  ASSERT_EQ(logs_.Count(), 1u);
  EXPECT_EQ(logs_.Messages()[0].text, std::string(kName) + " Ignoring idle timer callback - already destroyed");
  EXPECT_EQ(logs_.Messages()[0].level, log_level::kDebug);

  // A probe task posted, then an answer timer armed, each outliving the keep-alive.
  auto keep_alive = Make(RpcKeepaliveOptions(), kSuffix, &uncancellable);
  keep_alive->Run();
  // Only the timers advance, so the probe task is posted but can't run until Poll, after the
  // object has been destroyed.
  timers_.Advance(seconds(60));
  keep_alive.reset();
  logs_.Clear();
  Poll();
  ASSERT_EQ(logs_.Count(), 1u);
  EXPECT_EQ(logs_.Messages()[0].text, "SendProbeAsync: instance already destroyed");
  EXPECT_EQ(logs_.Messages()[0].level, log_level::kWarning);

  keep_alive = Make(RpcKeepaliveOptions(), kSuffix, &uncancellable);
  keep_alive->Run();
  Step(seconds(60));
  ASSERT_EQ(Sent().size(), 1u);
  keep_alive.reset();
  logs_.Clear();
  // Unlike the idle timer, a late answer timer logs nothing. The single message sent is the probe
  // from this last keep-alive, since the two before it were destroyed before sending.
  Step(seconds(600));
  EXPECT_EQ(logs_.Count(), 0u);
  EXPECT_EQ(Sent().size(), 1u);
}

}  // namespace
}  // namespace rpc
}  // namespace kova
