/*
 * Tests the helpers with real processes and directories: how a child's end is reported, how long a
 * temporary directory lives, and when a program's output is complete.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/child_process.h"
#include "testing/outside_program.h"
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
  // This body never returns, so the limit of 1 has to end it, which shows as SIGKILL.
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

// Output() right after the program ended holds all it wrote, however late the reader thread runs.
TEST(OutsideProgramTest, OutputIsCompleteOnceItEnded) {
  for (int i = 0; i < 20; ++i) {
    // 300000 bytes exceed the 65536 a Linux pipe holds by default, so a pipe must be drained while
    // the program still runs.
    OutsideProgram program({"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x; echo; echo done"});
    ASSERT_TRUE(program.WaitForExit(std::chrono::seconds(30)));
    EXPECT_EQ(program.Output(), std::string(300000, 'x') + "\ndone\n");
  }
  // exec puts sleep in the shell's place, so no separate child is left behind by the stop.
  OutsideProgram stopped({"sh", "-c", "echo started; exec sleep 60"});
  ASSERT_TRUE(stopped.WaitForOutput("started"));
  EXPECT_FALSE(stopped.WaitForExit(std::chrono::milliseconds(50)));
  stopped.Stop();
  // A zero wait passes only if the program has already ended when Stop returns.
  EXPECT_TRUE(stopped.WaitForExit(std::chrono::milliseconds(0)));
  EXPECT_EQ(stopped.Output(), "started\n");
}

}  // namespace
}  // namespace testing
}  // namespace kova
