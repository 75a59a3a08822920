#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace kova {
namespace testing {
namespace {

TEST(ChildProcessTest, ReportsExitCodeSignalAndOutput) {
  auto ok = RunInChild([] { fputs("hello", stdout); fflush(stdout); });
  EXPECT_TRUE(ok.ExitedWith(0));
  EXPECT_EQ(ok.output, "hello");
  EXPECT_TRUE(RunInChild([] { _exit(7); }).ExitedWith(7));
  EXPECT_TRUE(RunInChild([] { throw 1; }).ExitedWith(1));
  EXPECT_TRUE(RunInChild([] { abort(); }).KilledBy(SIGABRT));
  EXPECT_TRUE(RunInChild([] { for (;;) pause(); }, 1).KilledBy(SIGKILL));
}

TEST(TempDirTest, DirectoryExistsWhileAliveAndIsRemovedWithItsContents) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    ASSERT_TRUE(std::filesystem::is_directory(path));
    std::filesystem::create_directories(dir.File("a/b"));
    std::ofstream(dir.File("a/b/c.txt")) << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace testing
}  // namespace kova
