// The link against the fake agent on 127.0.0.1:1236, each test in a forked child inside a
// private network namespace: announce after connect, acks, the throttle and the reconnect
// schedule, robust framing, the heartbeat and the commands.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "mev/log.h"
#include "mev/mev_pm_client_registry_factory.h"
#include "mev/reconnect_policy.h"
#include "mev/tests/mev_link_fixture.h"
#include "testing/wait_until.h"
#include "testing/log_capture.h"
#include "testing/network_namespace.h"

namespace kova {
namespace mev {
namespace {

using kova::testing::FakeMevAgent;
using kova::testing::InPrivateNetwork;
using kova::testing::LogCapture;
using ostrim::kova::mev::MevServerNotifyMsg;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The body in a forked child inside a private network namespace; its failures carry the output.
void RunIsolated(const std::function<void()>& body, int timeoutSeconds = 120) {
  ::testing::AssertionResult result = InPrivateNetwork(body, timeoutSeconds);
  EXPECT_TRUE(result);
}

uint64_t WallMs() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Takes the number used on the wire, not a MevEventType. The tests below rely on 9 arriving as
// ProfileChange and 7 as MetricManagerConfigPresent.
MevServerNotifyMsg Push(int wireType, uint64_t ts) {
  MevServerNotifyMsg n;
  n.set_type(static_cast<ostrim::kova::mev::MevClientEventsMsgType>(wireType));
  n.set_timestamp(ts);
  return n;
}

// Collects the pushes delivered to one registered callback.
struct Received {
  // The callback adds notes on the link's receiving thread while the test polls Size, hence the
  // lock. Tests that read notes directly do so after WaitFor, when no further push is on its way.
  std::mutex mutex;
  std::vector<boost::shared_ptr<MevEventNotify>> notes;
  void Add(boost::shared_ptr<MevEventNotify> n) {
    std::lock_guard<std::mutex> lock(mutex);
    notes.push_back(n);
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex);
    return notes.size();
  }
  // Returns true as soon as at least n notes are in, so a test that wants exactly n checks Size
  // afterwards. The steady clock keeps the deadline right when the wall clock is set.
  bool WaitFor(size_t n, milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (Size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
  }
};

void Register(const std::string& vertical, std::initializer_list<MevEventType> types, Received* into) {
  std::string v = vertical;
  boost::unordered_set<MevEventType> events(types);
  // The callback holds the bare pointer, so the Received object has to stay alive for as long as
  // pushes can arrive.
  MevPmClientRegistryFactory::RegisterEvents(v, events, [into](boost::shared_ptr<MevEventNotify> n) { into->Add(n); });
}

// The announce is three frames in a fixed order: the "start" metric, the heartbeat threshold and
// the event registration. Other tests build on this count, so the first frame they cause
// themselves has index 3.
TEST(MevLinkTest, ConnectAndAnnounce) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  RunIsolated([] {
    FakeMevAgent agent;
    ASSERT_TRUE(agent.Listen());
    LinkUnderTest link;
    link.Start();
    uint64_t before = WallMs();
    ASSERT_TRUE(link.Connect());
    ASSERT_TRUE(link.WaitAnnounced(agent));
    auto frames = agent.Frames();
    auto accepted = agent.AcceptedAt();
    auto delay = frames[0].arrived - accepted;
    EXPECT_GE(delay, milliseconds(0));
    EXPECT_LT(delay, milliseconds(4500));
    for (size_t i = 0; i < 3; ++i) {
      const auto& f = frames[i];
      EXPECT_TRUE(f.parsed);
      EXPECT_EQ(f.header.substr(0, 9), "MEVCLIENT");
      // The header is a string of char, which may be signed. Without the step through uint8_t a
      // byte such as 0xF3 would widen to 0xFFFFFFF3 and spoil the sum.
      uint32_t n = (uint32_t(uint8_t(f.header[9])) << 24) | (uint32_t(uint8_t(f.header[10])) << 16) |
                   (uint32_t(uint8_t(f.header[11])) << 8) | uint8_t(f.header[12]);
      EXPECT_EQ(n, f.length);
      EXPECT_EQ(f.msg.process_name(), "proc-a");
      // The timestamps are wall-clock milliseconds; a second of slack is allowed on both sides of
      // the span from before the connect until now.
      EXPECT_GE(f.msg.timestamp() + 1000, before);
      EXPECT_LE(f.msg.timestamp(), WallMs() + 1000);
      if (i > 0) {
        // The sequence numbers follow each other without a gap, so no other message was numbered
        // between the three announce frames.
        EXPECT_EQ(f.msg.sequence(), frames[i - 1].msg.sequence() + 1);
      }
    }
    const auto& start = frames[0].msg.metric();
    EXPECT_EQ(start.key(), "start");
    EXPECT_TRUE(start.options().with_ack());
    EXPECT_FALSE(start.has_type());
    EXPECT_FALSE(start.has_double_value() || start.has_bool_value() || start.has_string_value());
    EXPECT_FALSE(start.options().has_operation());
    const auto& threshold = frames[1].msg.metric();
    EXPECT_EQ(threshold.key(), "heartbeat.threshold");
    EXPECT_EQ(threshold.type(), 1u);
    // No heartbeat has been started yet, so the announced threshold is 0; StartProcessHeartbeat
    // sends the real one later.
    EXPECT_EQ(threshold.double_value(), 0.0);
    ASSERT_TRUE(frames[2].msg.has_event());
    EXPECT_EQ(frames[2].msg.event().action(), 1);
    // No callback is registered in this child, and the registration frame is still sent, with both
    // of its lists empty.
    EXPECT_EQ(frames[2].msg.event().events_size() + frames[2].msg.event().details_size(), 0);
    // Ticks while connected change nothing.
    link.Tick();
    EXPECT_EQ(agent.Connections(), 1);
  });
}

TEST(MevLinkTest, OversizedMetricIsRefusedAndLinkStaysUp) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  RunIsolated([] {
    FakeMevAgent agent;
    ASSERT_TRUE(agent.Listen());
    LinkUnderTest link;
    link.Start();
    ASSERT_TRUE(link.Connect());
    ASSERT_TRUE(link.WaitAnnounced(agent));
    LogCapture capture;
    auto* data = new DataTypeStruct();
    data->type = MevDataTypeString;
    // The string alone is 4194304 bytes, already more than the 4194291 that fit into a frame,
    // before the other fields of the message are counted.
    data->stringValue.assign(4194304, 's');
    EXPECT_EQ(link.socket->SendMetric(BuildMetric("big", data), false), MessageTooLarge);
    EXPECT_TRUE(capture.FindText("would not send it"));
    EXPECT_TRUE(link.socket->IsConnected());
    EXPECT_EQ(link.socket->SendMetric(NumericalMetric("after", 1), true), Ok);
    auto frames = agent.Frames();
    // Three announce frames and "after" make four. A fifth frame, or one that is out of step,
    // would mean that part of the refused metric had been written to the socket.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[3].msg.metric().key(), "after");
  });
}

TEST(MevLinkTest, AcksTwiceAndUnmatchedAckDropsPushes) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  RunIsolated([] {
    FakeMevAgent agent;
    ASSERT_TRUE(agent.Listen());
    LinkUnderTest link;
    Received received;
    Register("vert", {ProfileChange}, &received);
    link.Start();
    ASSERT_TRUE(link.Connect());
    LogCapture capture;
    agent.SetAckMode(FakeMevAgent::AckMode::kTwice);
    EXPECT_EQ(link.socket->SendMetric(NumericalMetric("twice", 2), true), Ok);
    // The second ack finds the waiter already woken ("catch exception") or, once the sender
    // removed its entry, nothing ("not found"); either way the sender got Ok once.
    EXPECT_TRUE(agent.WaitFor([&] { return capture.CountText("not found") >= 1 ||
                                            capture.CountText("catch exception") >= 1; }, seconds(2)));

    agent.SetAckMode(FakeMevAgent::AckMode::kLate, milliseconds(300));
    // An ack that comes 300 ms late is still within the sender's wait, so the result is Ok and not
    // AckTimeout.
    EXPECT_EQ(link.socket->SendMetric(NumericalMetric("late", 3), true), Ok);
    agent.SetAckMode(FakeMevAgent::AckMode::kImmediate);

    ostrim::kova::mev::MevServerV2Msg stray;
    // No pending entry has sequence 1 with timestamp 1, so the push stamped 111 in the same
    // message must be dropped. The push stamped 222 comes without an ack and is delivered.
    stray.mutable_ack()->set_sequence(1);
    stray.mutable_ack()->set_timestamp(1);
    *stray.add_notifications() = Push(9, 111);
    ASSERT_TRUE(agent.SendMessage(stray));
    ASSERT_TRUE(agent.Push({Push(9, 222)}));
    // Frames are handled in order: once the later push is in, the stray frame was handled too.
    ASSERT_TRUE(received.WaitFor(1, seconds(3)));
    ASSERT_EQ(received.Size(), 1u);
    EXPECT_EQ(received.notes[0]->timestamp, 222u);
    EXPECT_TRUE(capture.FindText("MevPmClientAckPendingQueue::GetMsgAcked: seq 1 ts 1 not found"));
  });
}

TEST(MevLinkTest, NoAgentSendsFailAtOnceWithThrottledLines) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  RunIsolated([] {
    LinkUnderTest link;
    link.Start();
    link.Tick();  // refused
    LogCapture capture;
    std::vector<int> logged;
    auto start = std::chrono::steady_clock::now();
    for (int call = 1; call <= 130; ++call) {
      // Comparing the count before and after a call shows whether that very call logged. Metrics
      // and commands alternate, and calls 1, 5, 9 and so on ask for an ack, so the expected list
      // also shows that they share one throttle.
      size_t before = capture.CountText("socket is disconnected");
      MevPmClientRc rc = call % 2 ? link.socket->SendMetric(NumericalMetric("m", call), call % 4 == 1)
                                  : link.socket->SendCommand("c");
      EXPECT_EQ(rc, NotConnected);
      if (capture.CountText("socket is disconnected") > before) logged.push_back(call);
    }
    // Well under a second for 130 calls shows that a send without a link does not wait, not even
    // one that asks for an ack.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(1));
    // The gaps between logged calls are 1, 1, 3, 5, 10, 20, 40 and 40. After 121 the next line
    // would be due at call 161, beyond the 130 made here.
    EXPECT_EQ(logged, (std::vector<int>{1, 2, 3, 6, 11, 21, 41, 81, 121}));
  });
}

// Gives the indexes of the ticks on which a new policy allows an attempt. ShouldConnect counts its
// calls, so it must be asked exactly once per tick, also on ticks it refuses. The end-to-end test
// below compares the link with this list.
std::vector<int> AllowedTicks(int ticks) {
  ReconnectPolicy policy;
  std::vector<int> allowed;
  for (int t = 0; t < ticks; ++t) {
    if (policy.ShouldConnect()) allowed.push_back(t);
  }
  return allowed;
}

TEST(MevReconnectPolicyTest, Schedule) {
  std::vector<int> allowed = AllowedTicks(300);
  std::vector<int> expected;
  for (int t = 0; t <= 119; ++t) expected.push_back(t);
  // After 120 allowed ticks in a row, 0 to 119, the gaps grow as 2, 4, 8, 16 and 32: 119 + 2 =
  // 121, then 125, 133, 149 and 181. From there the gap stays at 16, giving 197, 213, 229, 245 and
  // so on. With 3 s ticks, 16 of them are 48 s.
  for (int t : {121, 125, 133, 149, 181}) expected.push_back(t);
  for (int t = 197; t < 300; t += 16) expected.push_back(t);
  EXPECT_EQ(allowed, expected);

  ReconnectPolicy policy;
  // 200 calls bring the policy well into the long gaps, so the reset has something to undo.
  // Afterwards 120 calls are allowed again and the next one is refused, as for a new policy.
  for (int t = 0; t < 200; ++t) policy.ShouldConnect();
  policy.ResetReconnectCount();
  EXPECT_EQ(policy.lastReconnect, 0);
  EXPECT_EQ(policy.reconnectCount, 0);
  EXPECT_EQ(policy.lastInterval, 1);
  for (int t = 0; t < 120; ++t) EXPECT_TRUE(policy.ShouldConnect()) << t;
  EXPECT_FALSE(policy.ShouldConnect());
}

// Virtual 3 s ticks against the closed port attempt exactly on the schedule; an agent that
// starts listening is connected at the next allowed tick, and the schedule starts again.
TEST(MevLinkTest, ReconnectScheduleEndToEnd) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  RunIsolated([] {
    LinkUnderTest link;
    FakeMevAgent agent;
    link.Start();
    LogCapture capture(log_level::kInfo);
    std::vector<int> attempts;
    for (int t = 0; t < 230; ++t) {
      // A failed attempt logs this line, so a higher count after the tick means that the tick
      // tried to connect. Ticks refused by the policy leave it unchanged.
      size_t before = capture.CountText("ConnectSocket rc 7");
      link.Tick();
      if (capture.CountText("ConnectSocket rc 7") > before) attempts.push_back(t);
    }
    EXPECT_EQ(attempts, AllowedTicks(230));
    // Tick 230 is not allowed (213 + 16 = 229 was); the agent listens; tick 245 connects.
    ASSERT_TRUE(agent.Listen());
    // Starts at -1, and the loop ends at the first connected tick, so the result is the exact
    // index. The last attempt was at 229 and the gap is 16, hence 245; ticks 230 to 244 must not
    // connect although the agent already listens.
    int connectedAt = -1;
    for (int t = 230; t < 250 && connectedAt < 0; ++t) {
      link.Tick();
      if (link.socket->IsConnected()) connectedAt = t;
    }
    EXPECT_EQ(connectedAt, 245);
    // The tick returns before the announce: the agent's accept may come a moment later.
    EXPECT_TRUE(agent.WaitForConnections(1, seconds(3)));
    EXPECT_EQ(agent.Connections(), 1);
    // After a loss every tick attempts again.
    agent.StopListening();
    ASSERT_TRUE(link.WaitDown(seconds(3)));
    // The receiver may still be finishing its close when the link reads down; from the first
    // failed attempt on, every tick attempts.
    capture.Clear();
    for (int t = 0; t < 10 && capture.CountText("ConnectSocket rc 7") == 0; ++t) link.Tick();
    ASSERT_EQ(capture.CountText("ConnectSocket rc 7"), 1u);
    capture.Clear();
    for (int t = 0; t < 5; ++t) link.Tick();
    // Five attempts in five ticks show that the successful connect reset the schedule. With the
    // 16-tick gap still in force there would be one at most.
    EXPECT_EQ(capture.CountText("ConnectSocket rc 7"), 5u);
  }, 200);
}

TEST(MevLinkTest, RobustFraming) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  RunIsolated([] {
    FakeMevAgent agent;
    ASSERT_TRUE(agent.Listen());
    LinkUnderTest link;
    Received received;
    std::atomic<int> thrown{0};
    {
      std::string v = "thrower";
      boost::unordered_set<MevEventType> events{MetricManagerConfigPresent};
      // The throwing callback has an event type of its own, so the pushes meant for "vert" do not
      // run into it.
      MevPmClientRegistryFactory::RegisterEvents(v, events, [&](boost::shared_ptr<MevEventNotify>) {
        ++thrown;
        throw std::runtime_error("callback failed on purpose");
      });
    }
    Register("vert", {ProfileChange}, &received);
    link.Start();
    ASSERT_TRUE(link.Connect());
    ASSERT_TRUE(link.WaitAnnounced(agent));
    LogCapture capture;

    // A push written byte by byte is read whole.
    ASSERT_TRUE(agent.WriteRaw(FakeMevAgent::Frame([] {
      ostrim::kova::mev::MevServerV2Msg m;
      *m.add_notifications() = Push(9, 5);
      return m;
    }()), milliseconds(3)));
    ASSERT_TRUE(received.WaitFor(1, seconds(3)));
    EXPECT_EQ(received.notes[0]->eventType, ProfileChange);

    // A callback that throws is logged; the next push still arrives.
    ASSERT_TRUE(agent.Push({Push(7, 6)}));
    ASSERT_TRUE(agent.WaitFor([&] { return capture.FindText("callback failed on purpose").has_value(); }, seconds(3)));
    EXPECT_EQ(capture.FindText("callback failed on purpose")->level, log_level::kError);
    // Arrives only if the receiving thread outlived the exception thrown for the push before it.
    ASSERT_TRUE(agent.Push({Push(9, 7)}));
    ASSERT_TRUE(received.WaitFor(2, seconds(3)));
    EXPECT_EQ(received.notes.back()->timestamp, 7u);

    // A large client frame to a slow reader arrives whole and in order with the next one.
    agent.SetSlowReading(256 * 1024, milliseconds(5));
    auto* data = new DataTypeStruct();
    data->type = MevDataTypeString;
    data->stringValue.assign(3 * 1024 * 1024, 'L');
    // 3 MiB is below the frame limit, so it is sent. With a slow reader the socket may take it in
    // parts, and the sender has to go on until the last byte is written. Without an ack, Ok says
    // nothing about what the agent has read, hence the wait for five frames.
    EXPECT_EQ(link.socket->SendMetric(BuildMetric("large", data), false), Ok);
    EXPECT_EQ(link.socket->SendMetric(NumericalMetric("next", 1), false), Ok);
    ASSERT_TRUE(agent.WaitForFrames(5, seconds(10)));
    agent.SetSlowReading(0, milliseconds(0));
    auto frames = agent.Frames();
    // Frames 0 to 2 are the announce. If "next" had been written into the middle of the large
    // frame, this one would not parse or its length would be wrong.
    EXPECT_TRUE(frames[3].parsed);
    EXPECT_EQ(frames[3].msg.metric().string_value().size(), 3u * 1024 * 1024);
    EXPECT_EQ(frames[4].msg.metric().key(), "next");

    // A rejected agent frame closes the link; the next tick reconnects with "start".
    ASSERT_TRUE(agent.WriteRaw(FakeMevAgent::Header("MEVSERVEx", 2) + "zz"));
    ASSERT_TRUE(link.WaitDown(seconds(3)));
    EXPECT_TRUE(capture.FindText("not message from server, ignore"));
    ASSERT_TRUE(agent.WaitForClientClose(1, seconds(3)));
    ASSERT_TRUE(link.Connect());
    // Searches by connection number and key rather than by index, because the announce of the
    // second connection may still be arriving.
    ASSERT_TRUE(agent.WaitFor([&] {
      for (const auto& f : agent.Frames()) {
        if (f.connection == 2 && f.msg.metric().key() == "start") return true;
      }
      return false;
    }, seconds(5)));

    // The agent closing its side is noticed within about a second, without a busy loop.
    size_t pushesBefore = received.Size();
    agent.CloseConnection();
    auto closedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(link.WaitDown(milliseconds(1500)));
    EXPECT_LT(std::chrono::steady_clock::now() - closedAt, milliseconds(1500));
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    // No manual tick runs during the sleep, so the link stays down and ought to be idle.
    // RUSAGE_SELF covers all threads of the process.
    std::this_thread::sleep_for(seconds(5));  // the real clock is what is measured here
    getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const rusage& r) {
      return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    // 50000 microseconds in 5 s is one percent of a core. A receiver looping on the closed socket
    // would use far more.
    EXPECT_LT(cpu(after) - cpu(before), 50000L);
    EXPECT_EQ(received.Size(), pushesBefore);
    ASSERT_TRUE(link.Connect());
    EXPECT_TRUE(agent.WaitForConnections(3, seconds(3)));
    EXPECT_EQ(agent.Connections(), 3);
  }, 200);
}

TEST(MevLinkTest, HeartbeatAndThreshold) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  RunIsolated([] {
    FakeMevAgent agent;
    ASSERT_TRUE(agent.Listen());
    LinkUnderTest link;
    // Must be harmless before any start: no timer is cancelled.
    link.socket->StopProcessHeartbeat();  // nothing running: nothing happens
    EXPECT_TRUE(link.timers->Cancels().empty());
    link.Start();
    ASSERT_TRUE(link.Connect());
    ASSERT_TRUE(link.WaitAnnounced(agent));
    link.socket->StartProcessHeartbeat(2, 3);
    ASSERT_TRUE(agent.WaitForFrames(4, seconds(2)));
    auto threshold = agent.Frames()[3].msg.metric();
    EXPECT_EQ(threshold.key(), "heartbeat.threshold");
    EXPECT_EQ(threshold.double_value(), 3.0);
    EXPECT_TRUE(threshold.options().with_ack());
    bool found = false;
    for (const auto& s : link.timers->Schedules()) {
      // The connect timer ticks every 3 s, so a delay of 2 s picks out the heartbeat. It has to be
      // a repeated timer and aligned to the clock.
      if (s.delay == seconds(2)) found = s.aligned && s.kind == kova::testing::ManualTimerFactory::Kind::kRepeated;
    }
    EXPECT_TRUE(found);
    // Each advance of 2 s gives one beat, frames 4 and 5. The second also passes the 3 s connect
    // tick, which does nothing while the link is up.
    link.timers->Advance(seconds(2));
    link.timers->Advance(seconds(2));
    ASSERT_TRUE(agent.WaitForFrames(6, seconds(2)));
    for (size_t i : {4u, 5u}) {
      auto beat = agent.Frames()[i].msg.metric();
      EXPECT_EQ(beat.key(), "heartbeat");
      EXPECT_EQ(beat.type(), 2u);
      EXPECT_TRUE(beat.bool_value());
      EXPECT_FALSE(beat.options().with_ack());
    }
    link.socket->StopProcessHeartbeat();
    // Four seconds would be two more beats if the timer still ran. The short real sleep gives a
    // frame sent by mistake time to reach the agent.
    link.timers->Advance(seconds(4));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(agent.FrameCount(), 6u);
  });
}

// The heartbeat on the real timer falls on even wall-clock seconds.
TEST(MevLinkTest, HeartbeatOnWallClockSeconds) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  RunIsolated([] {
    FakeMevAgent agent;
    ASSERT_TRUE(agent.Listen());
    // Built without the fixture, so no manual timer factory is installed and the timers run in
    // real time. That is why the first wait allows 12 s.
    auto socket = boost::make_shared<MevPmClientSocket>("proc-real");
    socket->Start();
    ASSERT_TRUE(agent.WaitFor([&] { return agent.FrameCount() >= 3; }, seconds(12)));
    socket->StartProcessHeartbeat(2, 3);
    ASSERT_TRUE(agent.WaitFor([&] {
      int beats = 0;
      for (const auto& f : agent.Frames()) beats += f.msg.metric().key() == "heartbeat";
      return beats >= 2;
    }, seconds(6)));
    for (const auto& f : agent.Frames()) {
      if (f.msg.metric().key() != "heartbeat") continue;
      // With a period of 2 s an aligned beat leaves a remainder near 0. One that comes slightly
      // early leaves nearly 2000, for example 1999, so both ends of the range are accepted.
      auto ms = std::chrono::duration_cast<milliseconds>(f.arrivedWall.time_since_epoch()).count() % 2000;
      EXPECT_TRUE(ms < 50 || ms > 1950) << ms;
    }
    socket->StopProcessHeartbeat();
    socket->Stop();
  }, 60);
}

TEST(MevLinkTest, CountedStartStopAndRename) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  RunIsolated([] {
    FakeMevAgent agent;
    ASSERT_TRUE(agent.Listen());
    LinkUnderTest link;
    link.Start();
    link.Start();
    ASSERT_TRUE(link.Connect());
    ASSERT_TRUE(link.WaitAnnounced(agent));

    // A rename ends the connection and leaves the reconnect to the next tick. The "stop" frame
    // already carries the new name, and the second announce brings the total to 4 + 3 = 7 frames.
    link.socket->UpdateProcName("proc-b");
    ASSERT_TRUE(agent.WaitForClientClose(1, seconds(3)));
    EXPECT_EQ(agent.Frames()[3].msg.metric().key(), "stop");
    EXPECT_EQ(agent.Frames()[3].msg.process_name(), "proc-b");
    ASSERT_TRUE(link.Connect());
    ASSERT_TRUE(agent.WaitForFrames(7, seconds(5)));
    EXPECT_EQ(agent.Frames()[4].msg.metric().key(), "start");
    EXPECT_EQ(agent.Frames()[4].msg.process_name(), "proc-b");

    // Start was called twice, so the first Stop just lowers the count: the link stays up and
    // nothing is sent. The second one sends "stop" as the eighth frame and closes.
    link.Stop();
    EXPECT_TRUE(link.socket->IsConnected());
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(agent.FrameCount(), 7u);
    link.Stop();
    EXPECT_FALSE(link.socket->IsConnected());
    ASSERT_TRUE(agent.WaitForClientClose(2, seconds(3)));
    auto frames = agent.Frames();
    ASSERT_EQ(frames.size(), 8u);
    EXPECT_EQ(frames[7].msg.metric().key(), "stop");
  });
}

TEST(MevLinkTest, ConcurrentHeartbeatStartsAndStopsLeaveNoTimerBehind) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  RunIsolated([] {
    FakeMevAgent agent;
    ASSERT_TRUE(agent.Listen());
    LinkUnderTest link;
    ASSERT_TRUE(link.StartAnnounced(agent));
    // Taken after the announce and before any heartbeat exists, so it is the number of timers the
    // link itself keeps armed.
    size_t connectTimers = link.timers->ArmedCount();
    std::thread starter([&] {
      for (int i = 0; i < 100; ++i) link.socket->StartProcessHeartbeat(1, 3);
    });
    std::thread stopper([&] {
      for (int i = 0; i < 100; ++i) link.socket->StopProcessHeartbeat();
    });
    starter.join();
    stopper.join();
    // The last of the racing calls may have been a start, so one more stop is needed for a known
    // end state. A timer that a start had replaced without cancelling would still be armed and
    // raise the count.
    link.socket->StopProcessHeartbeat();
    EXPECT_EQ(link.timers->ArmedCount(), connectTimers);
  });
}

TEST(MevLinkTest, TwoLinksInOneProcessEachKeepTheirReceiver) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  RunIsolated([] {
    FakeMevAgent agent;
    // Set before the second link connects, since the first connection has to stay open beside it.
    agent.SetKeepEarlierConnections(true);
    ASSERT_TRUE(agent.Listen());
    LinkUnderTest first("proc-a");
    ASSERT_TRUE(first.StartAnnounced(agent));
    // A second link of the same process (a client that got a fresh process-wide link).
    LinkUnderTest second("proc-b");
    // The frame count covers both connections: three announce frames from each link.
    ASSERT_TRUE(second.StartAnnounced(agent, 6));
    ASSERT_EQ(agent.Connections(), 2);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(first.socket->SendMetric(NumericalMetric("on-first", 1), true), Ok);
    EXPECT_EQ(second.socket->SendMetric(NumericalMetric("on-second", 2), true), Ok);
    // Both sends wait for an ack. Finishing in under 2 s means that each ack reached the link that
    // was waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(2));
    for (const auto& f : agent.Frames()) {
      if (f.msg.metric().key() == "on-first") {
        EXPECT_EQ(f.connection, 1);
      }
      if (f.msg.metric().key() == "on-second") {
        EXPECT_EQ(f.connection, 2);
      }
    }
  });
}

TEST(MevLinkTest, ReceiverThatClosedTheLinkAndSendsAgainDoesNotBlockTheReconnect) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  RunIsolated([] {
    FakeMevAgent agent;
    ASSERT_TRUE(agent.Listen());
    LinkUnderTest link;
    ASSERT_TRUE(link.StartAnnounced(agent));
    // A callback on the receiver whose send closes the link and which then goes on sending for
    // a second, while the next tick reconnects.
    std::atomic<bool> closed{false};
    std::string vertical = "v";
    boost::unordered_set<MevEventType> events{ProfileChange};
    // The callback gets a plain pointer. A shared pointer kept in the process-wide registry would
    // hold the link alive after the fixture lets go of it.
    MevPmClientSocket* socket = link.socket.get();
    MevPmClientRegistryFactory::RegisterEvents(vertical, events, [&, socket](boost::shared_ptr<MevEventNotify>) {
      agent.CloseConnection();
      kova::testing::WaitUntil([&] {
        // Sent without asking for an ack: this runs on the receiver, which would have to read that
        // ack itself.
        socket->SendMetric(NumericalMetric("probe", 1), false);
        return !socket->IsConnected();
      }, seconds(5));
      closed.store(true);
      // Sending goes on until the link is back (the fixed link reads as connected only once this
      // receiver has been joined, so here the bound ends it).
      kova::testing::WaitUntil([&] {
        socket->SendMetric(NumericalMetric("probe", 2), false);
        return socket->IsConnected();
      }, seconds(1));
    });
    ASSERT_TRUE(agent.Push({Push(9, 1)}));
    ASSERT_TRUE(kova::testing::WaitUntil([&] { return closed.load(); }, seconds(5)));
    std::atomic<bool> done{false};
    // The reconnect runs on a thread of its own, so that the test can notice when it never
    // returns.
    std::thread reconnect([&] {
      link.Connect(5);
      done.store(true);
    });
    if (!kova::testing::WaitUntil([&] { return done.load(); }, seconds(10))) {
      ADD_FAILURE() << "the reconnect and the receiver wait on each other";
      // _exit does not flush stdio, so the failure text has to be flushed first. A normal return
      // would destroy a thread that has not been joined, which ends the process through
      // std::terminate.
      fflush(stdout);
      _exit(1);
    }
    reconnect.join();
    EXPECT_TRUE(link.socket->IsConnected());
    EXPECT_TRUE(agent.WaitForConnections(2, seconds(2)));
  });
}

}  // namespace
}  // namespace mev
}  // namespace kova
