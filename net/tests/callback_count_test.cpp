/*
 * Checks the counter of outstanding socket callbacks and the log lines its changes leave.
 * cb_requested adds one and cb_invoked takes one away, but at zero it only warns and the count
 * stays there. Two tests run these from several threads to show that no update is lost and that
 * check and decrement act as one step. The last test covers the text form of the acceptor options.
 */
#include "net/callback_count.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/acceptor_options.h"
#include "net/log.h"
#include "testing/log_capture.h"

namespace kova {
namespace net {
namespace {

using kova::testing::LogCapture;
using kova::testing::ScopedLogLevel;

TEST(CallbackCountTest, CountsUpAndDownWithTraces) {
  LogCapture capture;
  // The count lines are logged at trace level, so the library's level is lowered for this test.
  ScopedLogLevel lvl(library_log_level, log_level::kTrace);
  CallbackCount count;
  count.cb_requested("async_read S");
  count.cb_requested("async_write S");
  EXPECT_EQ(count.get_outstanding_count(), 2);
  count.cb_invoked("read S");
  EXPECT_EQ(count.get_outstanding_count(), 1);

  auto up = capture.FindText("[async_write S] Outstanding rw callback count increased [2]");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->level, log_level::kTrace);
  EXPECT_EQ(up->component, "kova-net");
  auto down = capture.FindText("[read S] Outstanding rw callback count decreased [1]");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->level, log_level::kTrace);
}

TEST(CallbackCountTest, InvokedAtZeroWarnsAndStaysZero) {
  LogCapture capture;
  CallbackCount count;
  count.cb_invoked("on_connect S");
  EXPECT_EQ(count.get_outstanding_count(), 0);
  auto warning = capture.FindText("[on_connect S] No Outstanding callback.");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, log_level::kWarning);
  EXPECT_EQ(capture.CountText("decreased"), 0u);
}

// Each thread requests before it invokes, so no invoke can meet a zero count and the 8 x 100000
// pairs must cancel out.
TEST(CallbackCountTest, ConcurrentPairsEndAtZero) {
  CallbackCount count;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&count] {
      for (int i = 0; i < 100000; ++i) {
        count.cb_requested("r");
        count.cb_invoked("i");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(count.get_outstanding_count(), 0);
}

// Four threads race for a single callback. A separate test for zero and decrement could let two
// pass and leave -1; here one wins per round, so 200 rounds give 600 warnings.
TEST(CallbackCountTest, ConcurrentInvokesAtOneNeverGoBelowZero) {
  LogCapture capture(log_level::kWarning);
  for (int round = 0; round < 200; ++round) {
    CallbackCount count;
    count.cb_requested("r");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&count] { count.cb_invoked("i"); });
    for (auto& th : threads) th.join();
    ASSERT_EQ(count.get_outstanding_count(), 0);
  }
  // Exactly one of every four invokes found the callback; the other three warned.
  EXPECT_EQ(capture.CountText("No Outstanding callback."), 200u * 3u);
}

TEST(AcceptorOptionsTest, TextForms) {
  AcceptorOptions options;
  EXPECT_TRUE(options.reuse_address);
  EXPECT_FALSE(options.backlog);
  EXPECT_EQ(options.to_string(), "{reuse_address}");
  // An item prints only when it is set, and the braces stay when nothing is left.
  options.backlog = 64;
  EXPECT_EQ(options.to_string(), "{reuse_address backlog:64}");
  options.reuse_address = false;
  EXPECT_EQ(options.to_string(), "{backlog:64}");
  options.backlog.reset();
  EXPECT_EQ(options.to_string(), "{}");
}

}  // namespace
}  // namespace net
}  // namespace kova
