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
    ASSERT_TRUE(agent.WaitForFrames(3, seconds(5)));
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

}  // namespace
}  // namespace mev
}  // namespace kova
