#include "common/node.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "testing/log_capture.h"

namespace kova {
namespace {

// A child that stays silent past the 60 s limit is killed and reaped, not waited for.
TEST(ExecuteCmdSlowTest, SilentChildIsKilledAfterTheLimit) {
  testing::LogCapture capture;
  EdgeNode node;
  std::string out = "x", err = "y";
  auto start = std::chrono::steady_clock::now();
  int rc = node.ExecuteCmd({"/bin/sleep", "100"}, "", out, err);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_GE(elapsed, std::chrono::seconds(59));
  EXPECT_LT(elapsed, std::chrono::seconds(75));
  EXPECT_TRUE(capture.FindText("Node::ExecuteCmd timeout invoked on select"));
  EXPECT_TRUE(capture.FindText("Node::ExecuteCmd process terminated abnormally"));
  // No child is left over, not even a zombie.
  int status = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace kova
