// Acknowledged sends that are never acknowledged: each sender waits its own 10 s, a full queue
// still writes the frame, and an ack with another time stamp matches nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "mev/tests/mev_link_fixture.h"
#include "testing/log_capture.h"
#include "testing/network_namespace.h"

namespace kova {
namespace mev {
namespace {

using kova::testing::FakeMevAgent;
using kova::testing::InPrivateNetwork;
using kova::testing::LogCapture;
using std::chrono::milliseconds;
using std::chrono::seconds;

void RunIsolated(const std::function<void()>& body, int timeoutSeconds = 120) {
  ::testing::AssertionResult result = InPrivateNetwork(body, timeoutSeconds);
  EXPECT_TRUE(result);
}

void ExpectTenSeconds(std::chrono::steady_clock::duration waited) {
  EXPECT_GE(waited, milliseconds(9500));
  EXPECT_LE(waited, milliseconds(10500));
}

TEST(MevAckTimeoutTest, SilentAgentAndFullQueue) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  RunIsolated([] {
    FakeMevAgent agent;
    ASSERT_TRUE(agent.Listen());
    LinkUnderTest link;
    link.Start();
    ASSERT_TRUE(link.Connect());
    ASSERT_TRUE(link.WaitAnnounced(agent));
    agent.SetAckMode(FakeMevAgent::AckMode::kNever);
    LogCapture capture(log_level::kInfo);
    constexpr int kSenders = 101;
    std::vector<MevPmClientRc> results(kSenders, Ok);
    std::vector<std::chrono::steady_clock::duration> waited(kSenders);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < kSenders - 1; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        auto start = std::chrono::steady_clock::now();
        results[i] = link.socket->SendMetric(NumericalMetric("wait", i), true);
        waited[i] = std::chrono::steady_clock::now() - start;
      });
    }
    ASSERT_TRUE(agent.WaitForFrames(3 + kSenders - 1, seconds(5)));
    EXPECT_EQ(link.socket->AckQueue()->Count(), 100u);
    auto start = std::chrono::steady_clock::now();
    results[kSenders - 1] = link.socket->SendMetric(NumericalMetric("overflow", 0), true);
    waited[kSenders - 1] = std::chrono::steady_clock::now() - start;
    for (auto& t : threads) t.join();
    EXPECT_EQ(agent.FrameCount(), size_t(3 + kSenders));  // the 101st was written too
    EXPECT_EQ(capture.CountText("MevPmClientAckPendingQueue::Enqueue: overwhelmed, ignore seq"), 1u);
    for (int i = 0; i < kSenders; ++i) {
      EXPECT_EQ(results[i], AckTimeout) << i;
      ExpectTenSeconds(waited[i]);
    }
    EXPECT_EQ(link.socket->AckQueue()->Count(), 0u);
    EXPECT_TRUE(link.socket->IsConnected());
    agent.SetAckMode(FakeMevAgent::AckMode::kImmediate);
  });
}

TEST(MevAckTimeoutTest, AckWithOtherTimestampMatchesNothing) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  RunIsolated([] {
    FakeMevAgent agent;
    ASSERT_TRUE(agent.Listen());
    LinkUnderTest link;
    link.Start();
    ASSERT_TRUE(link.Connect());
    agent.SetAckMode(FakeMevAgent::AckMode::kWrongTimestamp);
    LogCapture capture(log_level::kInfo);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link.socket->SendMetric(NumericalMetric("wrong-ts", 1), true), AckTimeout);
    ExpectTenSeconds(std::chrono::steady_clock::now() - start);
    auto frames = agent.Frames();
    const auto& sent = frames.back().msg;
    std::string line = "MevPmClientAckPendingQueue::GetMsgAcked: seq " + std::to_string(sent.sequence()) + " ts " +
                       std::to_string(sent.timestamp() + 1) + " not found";
    EXPECT_TRUE(capture.FindText(line)) << line;
    agent.SetAckMode(FakeMevAgent::AckMode::kImmediate);
  });
}


// An agent that stops reading: a send waits out the 5 s send time-out, and its two retries while
// nothing of the frame went out, and returns 10; the link stays up when nothing was written and
// closes when the frame was cut part-way. Which of the two the kernel makes (it frees buffer
// space now and then) is not under the test's control, so each outcome is checked for its timing.
void ExpectStalledSend(MevPmClientRc rc, bool up, std::chrono::steady_clock::duration waited) {
  EXPECT_EQ(rc, WouldBlock);
  if (up) {
    EXPECT_GE(waited, milliseconds(14500));  // three attempts of 5 s, nothing written
  } else {
    EXPECT_GE(waited, milliseconds(4500));   // cut on one of the attempts
  }
  EXPECT_LT(waited, milliseconds(16500));
}

TEST(MevAckTimeoutTest, AgentThatStopsReading) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  RunIsolated([] {
    FakeMevAgent agent;
    ASSERT_TRUE(agent.Listen());
    LinkUnderTest link;
    link.Start();
    ASSERT_TRUE(link.Connect());
    ASSERT_TRUE(link.WaitAnnounced(agent));
    agent.SetReading(false);
    std::this_thread::sleep_for(milliseconds(50));  // the agent thread leaves its read
    // Small frames fill the buffers; the one that finds them full is not written at all.
    MevPmClientRc rc = Ok;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000000 && rc == Ok; ++i) {
      start = std::chrono::steady_clock::now();
      rc = link.socket->SendMetric(NumericalMetric("fill", i), false);
    }
    ExpectStalledSend(rc, link.socket->IsConnected(), std::chrono::steady_clock::now() - start);

    // A fresh connection and large frames.
    agent.CloseConnection();
    ASSERT_TRUE(link.WaitDown(seconds(3)));
    agent.SetReading(true);
    ASSERT_TRUE(link.Connect());
    ASSERT_TRUE(agent.WaitFor([&] { return agent.Frames().back().msg.has_event(); }, seconds(5)));
    agent.SetReading(false);
    std::this_thread::sleep_for(milliseconds(50));
    auto* data = new DataTypeStruct();
    data->type = MevDataTypeString;
    data->stringValue.assign(3 * 1024 * 1024, 'b');
    auto big = BuildMetric("big", data);
    rc = Ok;
    for (int i = 0; i < 100 && rc == Ok; ++i) {
      start = std::chrono::steady_clock::now();
      rc = link.socket->SendMetric(big, false);
    }
    ExpectStalledSend(rc, link.socket->IsConnected(), std::chrono::steady_clock::now() - start);
    agent.SetReading(true);
  }, 200);
}

// On the link's real 3 s connect timer: the announce after a connect waits for an ack that
// never comes while the agent drops the link; the next tick reconnects meanwhile.
TEST(MevAckTimeoutTest, LinkCutDuringTheAnnounceIsReconnectedOnTheNextTick) {
  KOVA_REQUIRE_NETWORK_NAMESPACE();
  RunIsolated([] {
    FakeMevAgent agent;
    ASSERT_TRUE(agent.Listen());
    agent.SetAckMode(FakeMevAgent::AckMode::kNever);
    auto socket = boost::make_shared<MevPmClientSocket>("proc-a");
    socket->Start();
    ASSERT_TRUE(agent.WaitForFrames(1, seconds(10)));  // "start", never acked
    ASSERT_EQ(agent.Frames()[0].msg.metric().key(), "start");
    agent.SetAckMode(FakeMevAgent::AckMode::kImmediate);
    agent.CloseConnection();
    auto cut = std::chrono::steady_clock::now();
    EXPECT_TRUE(agent.WaitForConnections(2, seconds(7)));
    EXPECT_LT(std::chrono::steady_clock::now() - cut, seconds(7));
    socket->Stop();
  });
}

}  // namespace
}  // namespace mev
}  // namespace kova
