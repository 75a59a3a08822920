// Services missing on the server: a stub request for them fails only at the channel's 60 s
// activation time-out, which also holds the client's provider that long when it goes. And a
// client retrying for 30 s against an endpoint where nobody listens.
#include <sys/resource.h>

#include <vector>

#include "tarkdb/tests/client_fixture.h"

namespace kova {
namespace tarkdb {
namespace {

// A client spinning on its retries would use most of the 30 s; an instrumented build pays a few
// times the CPU for the same retries and log lines.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kCpuBoundSeconds = 10.0;
#else
constexpr double kCpuBoundSeconds = 3.0;
#endif

using namespace ostrim::kova::tarkdb;
using kova::testing::WaitUntil;

TEST_F(ClientTest, WithoutHealthServiceTheDataStubStillServesReads) {
  kova::testing::FakeTarkDbServer::Services services;
  services.health = false;
  MakeServer(services);
  MakeClient();
  client_->StartAsync();
  ASSERT_TRUE(WaitUntil([this] { return client_->state() == TarkDbClient::REQUEST_DAEMON_HEALTH_STUB; }));
  std::atomic<int> told{-1};
  client_->AddChannelStatusCallback([&](bool up) { told = up ? 1 : 0; });
  EXPECT_EQ(1, told.load());
  std::atomic<bool> got{false};
  EXPECT_TRUE(client_->Get({}, [&](const std::list<TypedObjectMsg>&, const kova::rpc::Status&) { got = true; }, 0));
  EXPECT_TRUE(WaitUntil([&] { return got.load(); }));
  EXPECT_FALSE(client_->Echo("x", [](const std::string&, const kova::rpc::Status&) {}));
  // The health stub state starts its back-off again at the first delay, at level 5.
  ASSERT_TRUE(WaitUntil(
      [this] { return capture_.CountText("TarkDbClient: failed to get daemon health stub to") >= 1; },
      std::chrono::seconds(75)));
  auto failed = capture_.FindText("TarkDbClient: failed to get daemon health stub to");
  EXPECT_EQ(kova::log_level::kDebug, failed->level);
  EXPECT_NE(std::string::npos, failed->text.find("retrying in 100 ms..."));
  EXPECT_EQ(TarkDbClient::REQUEST_DAEMON_HEALTH_STUB, client_->state());
}

// Nobody listens: the client retries at the capped delay for good, costing little CPU time, and
// its destruction cancels the pending retry.
TEST_F(ClientTest, NobodyListeningCostsLittleAndBacksOffToTheCap) {
  auto cpu = [] {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  MakeClient();
  const double cpu_before = cpu();
  const auto start = std::chrono::steady_clock::now();
  client_->StartAsync();
  const char* delays[] = {"100", "200", "400", "800", "1600", "3200", "5000", "5000", "5000"};
  const size_t n = sizeof(delays) / sizeof(delays[0]);
  ASSERT_TRUE(WaitUntil([this, n] { return capture_.CountText("TarkDbClient: failed to get stub to") >= n; },
                        std::chrono::seconds(60)));
  std::vector<std::string> texts;
  for (const auto& log : capture_.Messages()) {
    if (log.text.find("TarkDbClient: failed to get stub to") == 0) texts.push_back(log.text);
  }
  for (size_t i = 0; i < n; ++i) {
    EXPECT_NE(std::string::npos, texts[i].find(std::string("retrying in ") + delays[i] + " ms...")) << texts[i];
  }
  // Keep it up for 30 s in all.
  WaitUntil([] { return false; }, std::chrono::seconds(30) - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 std::chrono::steady_clock::now() - start));
  const double used = cpu() - cpu_before;
  RecordProperty("cpu_seconds_over_30s", std::to_string(used));
  EXPECT_LT(used, kCpuBoundSeconds);
  const size_t failures = capture_.CountText("TarkDbClient: failed to get stub to");
  client_.reset();
  EXPECT_FALSE(WaitUntil([&] { return capture_.CountText("TarkDbClient: failed to get stub to") > failures; },
                         std::chrono::seconds(6)));
}

TEST_F(ClientTest, WithoutOpsServiceTheClientStaysInRequestOpsStub) {
  kova::testing::FakeTarkDbServer::Services services;
  services.ops = false;
  MakeServer(services);
  MakeClient();
  client_->StartAsync();
  ASSERT_TRUE(WaitUntil([this] { return capture_.CountText("TarkDbClient: failed to get ops stub to") >= 1; },
                        std::chrono::seconds(75)));
  auto failed = capture_.FindText("TarkDbClient: failed to get ops stub to");
  EXPECT_EQ(kova::log_level::kDebug, failed->level);
  EXPECT_NE(std::string::npos, failed->text.find("retrying in 100 ms..."));
  EXPECT_EQ(TarkDbClient::REQUEST_OPS_STUB, client_->state());
  EXPECT_TRUE(client_->HasDataStub());
}

}  // namespace
}  // namespace tarkdb
}  // namespace kova
