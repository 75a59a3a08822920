#include "net/kova_net_provider.h"

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "net/log.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/loop_thread.h"

namespace kova {
namespace net {
namespace {

// The internal loop logs a sign of life once a minute, whether or not the program runs.
TEST(KovaNetProviderAliveTest, LogsThatItIsAliveEveryMinute) {
  const auto result = kova::testing::RunInChild(
      [] {
        kova::testing::LogCapture capture;
        kova::testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
        KovaNetProvider runner(KovaNetProvider::Options{});
        const bool seen = kova::testing::WaitUntil(
            [&] { return capture.FindText("KovaNetProvider: is alive").has_value(); }, std::chrono::seconds(61));
        if (!seen) std::_Exit(2);
        if (capture.FindText("KovaNetProvider: is alive")->level != log_level::kDebug) std::_Exit(3);
      },
      90);
  EXPECT_TRUE(result.ExitedWith(0)) << result.exit_code << result.output;
}

}  // namespace
}  // namespace net
}  // namespace kova
