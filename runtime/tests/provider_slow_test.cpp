// The runtime provider's real timings: the watchdog reports a blocked user dispatcher, and the
// alive line comes after 60 s.
#include <atomic>
#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"
#include "runtime/asio_kova_provider.h"
#include "testing/log_capture.h"
#include "testing/runtime/provider_fixtures.h"
#include "testing/wait_until.h"

namespace kova {
namespace {

using kova::testing::LogCapture;
using kova::testing::ProviderOptions;
using kova::testing::ScopedLogLevel;
using kova::testing::WaitUntil;

TEST(ProviderSlowTest, ABlockedUserDispatcherIsReportedAndTheProviderSaysItIsAlive) {
  ScopedLogLevel core(core::library_log_level, 6);
  LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  AsioKovaProvider provider(ProviderOptions(false, false), "slow");
  provider.RunAsync(1);
  // The watchdog's first probe goes out as its thread starts; once that has run, the next comes
  // a whole cycle (20 s wait, 30 s pause) later and is reported 20 s after that. So the block
  // lasts until the report is seen, capped above that.
  ASSERT_TRUE(WaitUntil([&] { return logs.FindText("DispatcherMonitor::workerThread").has_value(); }));
  std::atomic<bool> release{false};
  provider.dispatcher().Post([&] { WaitUntil([&] { return release.load(); }, std::chrono::seconds(120)); });

  const std::regex blocked("AsioKovaProvider: \\(0x[0-9a-f]+-[0-9]+\\) user dispatcher blocked since ([0-9]+) seconds");
  long since = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& message : logs.Messages()) {
          std::smatch match;
          if (std::regex_match(message.text, match, blocked) && message.level == 3) {
            since = std::stol(match[1]);
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(100)));
  EXPECT_GE(since, 20);
  EXPECT_EQ(0u, logs.CountText("internal dispatcher blocked"));
  release = true;

  ASSERT_TRUE(WaitUntil([&] { return logs.FindText("AsioKovaProvider: id:slow is alive").has_value(); },
                        std::chrono::seconds(75)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(59));
  EXPECT_EQ(5, logs.FindText("AsioKovaProvider: id:slow is alive")->level);
  provider.StopAndWait(false);
}

}  // namespace
}  // namespace kova
