// ExecuteCommand and ExecCmd against fake tools written into a temporary directory.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "snutil/sn_util.h"
#include "testing/fake_tool.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using kova::testing::FakeTool;
using kova::testing::FakeToolReply;
using kova::testing::LogCapture;
using kova::testing::ScopedLogLevel;
namespace level = kova::log_level;

// Lists the numbers of this process's open descriptors. The scan's own directory descriptor is in
// the set too; it takes the lowest free number, so two calls give equal sets when nothing was
// opened or closed for good in between.
std::set<std::string> OpenDescriptors() {
  std::set<std::string> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') fds.insert(entry->d_name);
  }
  closedir(dir);
  return fds;
}

// Counts exact matches of level, component and whole text; each message adds its true or false as
// 1 or 0.
size_t CountAt(const LogCapture& capture, int lvl, const std::string& text) {
  size_t n = 0;
  for (const auto& m : capture.Messages()) n += m.level == lvl && m.component == "kova-sn-util" && m.text == text;
  return n;
}

// The base class supplies dir() before tool_ is built from it. The level is held at kTrace so that
// the argument and reaping messages, which some tests count, reach the capture.
class CommandTest : public kova::testing::TempDirTest {
 protected:
  CommandTest() : tool_(dir(), "tool") {}
  // The tool's path must hold no blank, because ExecuteCommand splits at each one and would take
  // the rest of the path for an argument.
  std::string Command(const std::string& args) const { return tool_.path() + " " + args; }

  LogCapture capture_;
  ScopedLogLevel level_{SNUtil::library_log_level, level::kTrace};
  FakeTool tool_;
};

// Swaps only the program, the text up to the first blank, for the fake tool and keeps the real
// arguments, so an edit that pushes a built-in command past seven words fails here.
TEST_F(CommandTest, BuiltInCommandTextsRunAsSevenWords) {
  for (const std::string* text : {&bareMetalCmd, &dpuListCmd}) {
    const std::string args = text->substr(text->find(' ') + 1);
    SCOPED_TRACE(args);
    tool_.On(args, FakeToolReply{"{}", "", 0});
    capture_.Clear();
    std::string out;
    EXPECT_EQ(SNUtil::ExecuteCommand(Command(args), out), 0);
    EXPECT_EQ(out, "{}");
    EXPECT_EQ(tool_.Calls().back(), args);
    size_t arg_lines = 0;
    // rfind with position 0 can match only at the start, which makes it a prefix test. Seven words
    // less the program leave the six argument lines expected below.
    for (const auto& m : capture_.Messages()) arg_lines += m.text.rfind("   -> arg: ", 0) == 0;
    EXPECT_EQ(arg_lines, 6u);
  }
}

// The path and seven numbers make eight words, one over the limit; the empty call list shows that
// the refusal comes before the start.
TEST_F(CommandTest, EightWordsAreRefusedWithoutRunning) {
  std::string out;
  EXPECT_EQ(SNUtil::ExecuteCommand(Command("1 2 3 4 5 6 7"), out), -1);
  EXPECT_EQ(CountAt(capture_, level::kInfo, "Too many arguments 8"), 1u);
  EXPECT_TRUE(tool_.Calls().empty());
}

// One row per kind of answer; every row also checks that no descriptor is left behind.
TEST_F(CommandTest, AnswersOfFakeCommands) {
  struct Row {
    const char* what;
    std::string command;  // "@" stands for the fake tool's path
    FakeToolReply reply;
    int rc;
    std::string out;
    int log_level;
    std::string log;  // a whole message that must appear ("" for none)
  };
  const std::string tool = tool_.path();
  // Standard error decides the result, not the exit status: exit 3 with a silent standard error
  // gives 0, while "broken" with exit 0 gives -1. Output read before a failure still reaches the
  // caller. The NUL row passes the length 5 because a plain literal would already end at "ab".
  const std::vector<Row> rows = {
      {"stdout only", "@ list", {"answer\n", "", 0}, 0, "answer\n", level::kInfo, "Command output: answer\n"},
      {"stdout only, exit 3", "@ list", {"answer", "", 3}, 0, "answer", level::kDebug,
       "Reaped child " + tool + ", exit status = 3"},
      {"two blanks give an empty word", "@ a  b", {"ok", "", 0}, 0, "ok", level::kInfo, "   -> arg: "},
      {"coverage noise", "@ list", {"data", "profiling: /x/y.gcda: cannot merge\n", 0}, 0, "data", level::kWarning,
       "Run command " + tool + " list failed due to code coverage collection. Will ignore this error."},
      {"stderr fails even with exit 0", "@ list", {"data", "broken\n", 0}, -1, "data", level::kWarning,
       "Run command " + tool + " list failed with err (broken\n)"},
      {"only profiling is not noise", "@ list", {"", "profiling failed\n", 0}, -1, "", level::kWarning,
       "Run command " + tool + " list failed with err (profiling failed\n)"},
      {"missing program", "/nonexistent/quorcli list", {}, -1, "", level::kWarning,
       "Run commmand /nonexistent/quorcli list failed with system error (No such file or directory), ()"},
      {"empty command", "", {}, -1, "", level::kWarning,
       "Run commmand  failed with system error (No such file or directory), ()"},
      {"NUL bytes cut each chunk", "@ list", {std::string("ab\0cd", 5), "", 0}, 0, "ab", level::kInfo,
       "Command output: ab"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string command = row.command;
    if (command.rfind("@", 0) == 0) command = tool + command.substr(1);
    // The reply is keyed by the text after the path and one blank. Rows that name another program,
    // or none, register nothing.
    if (command.rfind(tool, 0) == 0) tool_.On(command.substr(tool.size() + 1), row.reply);
    capture_.Clear();
    const auto before = OpenDescriptors();
    std::string out = "";
    EXPECT_EQ(SNUtil::ExecuteCommand(command, out), row.rc);
    EXPECT_EQ(out, row.out);
    if (!row.log.empty()) {
      EXPECT_EQ(CountAt(capture_, row.log_level, row.log), 1u);
    }
    EXPECT_EQ(OpenDescriptors(), before);
  }
  // Seven of the nine rows reach the tool; the missing program and the empty command leave no
  // call. The empty word between two blanks survives as an argument of its own.
  const std::vector<std::string> expected_args = {"list", "list", "a  b", "list", "list", "list", "list"};
  EXPECT_EQ(tool_.Calls(), expected_args);
}

// Both streams carry more than 4095 bytes, standard output at least 3 * 4095 + 17 = 12302. The
// result counts standard output alone, without the 5000 error bytes or the "kept:" already in the
// buffer.
TEST_F(CommandTest, ExecCmdReadsOutputLargerThanOneChunk) {
  std::string big;
  for (int i = 0; big.size() < 3 * 4095 + 17; ++i) big += "line " + std::to_string(i) + "\n";
  std::string small_err(5000, 'e');
  tool_.On("big", FakeToolReply{big, small_err, 0});
  std::string path = tool_.path(), arg = "big";
  char* argv[] = {path.data(), arg.data(), nullptr};
  const auto before = OpenDescriptors();
  std::string out = "kept:", err;
  EXPECT_EQ(SNUtil::ExecCmd(argv, out, err), static_cast<int>(big.size()));
  EXPECT_EQ(out, "kept:" + big);
  EXPECT_EQ(err, small_err);
  EXPECT_EQ(capture_.CountText("Doing ZantuserCompat_ForkExec() of " + path), 1u);
  EXPECT_EQ(CountAt(capture_, level::kInfo, "   -> arg: big"), 1u);
  EXPECT_EQ(OpenDescriptors(), before);
}

// An argv that holds only the terminator and a null argv are both refused, with one warning each,
// hence the count of 2.
TEST_F(CommandTest, ExecCmdWithoutAProgramRunsNothing) {
  char* empty[] = {nullptr};
  std::string out, err;
  EXPECT_EQ(SNUtil::ExecCmd(empty, out, err), -1);
  EXPECT_EQ(SNUtil::ExecCmd(nullptr, out, err), -1);
  EXPECT_EQ(CountAt(capture_, level::kWarning, "ExecCmd: no program to run"), 2u);
}

// One MiB is more than a pipe holds by default, so the child blocks unless ExecCmd goes on reading
// standard error after standard output has ended. The result is 0 because no byte came from
// standard output.
TEST_F(CommandTest, ChildFloodingStderrAfterClosingStdoutIsDrainedAndReaped) {
  FakeToolReply flood;
  flood.err = std::string(1 << 20, 'x');
  flood.close_stdout = true;
  flood.exit_status = 4;
  tool_.On("flood", flood);
  std::string path = tool_.path(), arg = "flood";
  char* argv[] = {path.data(), arg.data(), nullptr};
  std::string out, err;
  // kDebug still lets through the reaping message checked at the end.
  ScopedLogLevel quiet(SNUtil::library_log_level, level::kDebug);  // keep 1 MiB out of the capture
  auto run = std::async(std::launch::async, [&] { return SNUtil::ExecCmd(argv, out, err); });
  const bool done = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The future's destructor waits for the call, so the child has to die before the assertion
  // leaves the test; otherwise a hang would outlast the 30 seconds.
  if (!done) kill(tool_.LastPid(), SIGKILL);
  ASSERT_TRUE(done);
  EXPECT_EQ(run.get(), 0);
  EXPECT_EQ(err.size(), size_t{1} << 20);
  EXPECT_EQ(CountAt(capture_, level::kDebug, "Reaped child " + path + ", exit status = 4"), 1u);
}

}  // namespace
