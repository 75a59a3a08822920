// ExecCmd's 60-second silence limit, waited out on the real clock.
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "snutil/sn_util.h"
#include "testing/fake_tool.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using kova::testing::FakeTool;
using kova::testing::FakeToolReply;

TEST(CommandSlowTest, SilentChildTimesOutAndIsKilled) {
  kova::testing::TempDir dir;
  FakeTool tool(dir.path(), "silent");
  FakeToolReply silent;
  silent.hang = true;
  tool.On("wait", silent);
  kova::testing::LogCapture capture;
  std::string path = tool.path(), arg = "wait";
  char* argv[] = {path.data(), arg.data(), nullptr};
  std::string out, err;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SNUtil::ExecCmd(argv, out, err), -1);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(59));
  EXPECT_LT(waited, std::chrono::seconds(120));
  auto warning = capture.FindText("poll timeout");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, kova::log_level::kWarning);
  // The script exec'd its sleep, so its pid is the child's: killed and reaped.
  const int pid = tool.LastPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
