// SNOps against a fake murvet first on PATH. The logger comes from libkova-core, linked into this
// executable as into a process that loads libkova-snops.
#include "smartnic/sn_ops.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <list>
#include <string>

#include "testing/child_process.h"
#include "testing/fake_tool.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace kova {
namespace smartnic {
namespace ops {
namespace {

using testing::FakeTool;
using testing::LogCapture;
using testing::ScopedLogLevel;
using List = std::list<std::string>;

constexpr char kTag[] = "errorCode:SNOPSEC000";

// Level, component, text and tag must all match exactly. The default tag matches only messages
// logged without one, and a message logged twice counts as two, so an expected 1u also catches
// repeats.
size_t CountAt(const LogCapture& capture, int lvl, const std::string& text, const std::string& tag = "") {
  size_t n = 0;
  for (const auto& m : capture.Messages()) {
    n += m.level == lvl && m.component == "sndemux" && m.text == text && m.tag == tag;
  }
  return n;
}

// The heading names the pnic, and the device name stands between two blanks and a trailing one. A
// lookup that expects "vmnic20" therefore passes only if the value is trimmed on both sides.
std::string Properties(const std::string& pnic, const std::string& mapped) {
  return "Properties of " + pnic + ":\n   Name: " + pnic + "\n   Mapped Device Name:  " + mapped + " \n";
}

class SNOpsTest : public testing::TempDirTest {
 protected:
  // Replies are keyed by the whole argument text, so a command spelled differently gets none of
  // them. The listing includes vmk0, which is no zolnic. The property replies cover a key on the
  // first line only (zolnic1) and two pnics mapped to one host pnic (zolnic2 and zolnic3).
  SNOpsTest() : murvet_(dir(), "murvet"), path_(dir()) {
    murvet_.On("-e ls /net/pNics", {"zolnic0/\nzolnic1/\nvmk0/\nzolnic2/\nzolnic3/\n", "", 0});
    murvet_.On("-e get /net/pNics/zolnic0/properties", {Properties("zolnic0", "vmnic20"), "", 0});
    murvet_.On("-e get /net/pNics/zolnic1/properties", {"Mapped Device Name: on the heading\n", "", 0});
    murvet_.On("-e get /net/pNics/zolnic2/properties", {Properties("zolnic2", "vmnic2"), "", 0});
    murvet_.On("-e get /net/pNics/zolnic3/properties", {Properties("zolnic3", "vmnic2"), "", 0});
  }

  // Members are built in this order and destroyed in reverse, so the capture and the trace level
  // are in place before the fake tool exists, and the PATH prefix is taken back before the tool
  // goes.
  LogCapture capture_;
  ScopedLogLevel level_{library_log_level, log_level::kTrace};
  FakeTool murvet_;
  testing::ScopedPathPrefix path_;
};

TEST_F(SNOpsTest, PnicListing) {
  SNOps ops;
  List names;
  ops.GetPnicNames(names);
  // The trailing slashes are gone, vmk0 is filtered out and the order of the listing is kept.
  EXPECT_EQ(names, (List{"zolnic0", "zolnic1", "zolnic2", "zolnic3"}));
  EXPECT_EQ(CountAt(capture_, log_level::kInfo, "Got zolnic zolnic0"), 1u);
  EXPECT_EQ(capture_.CountText("Command is"), 0u);
}

TEST_F(SNOpsTest, HostPnicOfASmartNicPnic) {
  SNOps ops;
  std::string host = "unchanged";
  EXPECT_TRUE(ops.GetHostPnicBySNPnic("zolnic0", host));
  EXPECT_EQ(host, "vmnic20");
  EXPECT_EQ(CountAt(capture_, log_level::kInfo,
                    "The command for zolnic property is murvet -e get /net/pNics/zolnic0/properties"),
            1u);
  EXPECT_EQ(CountAt(capture_, log_level::kInfo, "Found mapped pnic name vmnic20 for SmartNIC pnic zolnic0"), 1u);
  // Found only on the heading line, or not listed: false, untouched.
  host = "unchanged";
  EXPECT_FALSE(ops.GetHostPnicBySNPnic("zolnic1", host));
  EXPECT_FALSE(ops.GetHostPnicBySNPnic("zolnic7", host));
  EXPECT_EQ(host, "unchanged");
}

TEST_F(SNOpsTest, SmartNicPnicOfAHostPnic) {
  // Names must match whole and in the same case. zolnic0 is read first and maps to "vmnic20",
  // which begins with "vmnic2", so a prefix match would wrongly give zolnic0 in the first row.
  struct Row {
    const char* host;
    bool found;
    const char* sn_pnic;
  } rows[] = {
      {"vmnic2", true, "zolnic2"},  // zolnic3 maps to it too; the first wins
      {"vmnic20", true, "zolnic0"},
      {"VMNIC2", false, "unchanged"},
      {"vmnic", false, "unchanged"},
      {"vmnic2 ", false, "unchanged"},
      {"", false, "unchanged"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    // Without this, messages of earlier rows would still be counted for the current one.
    capture_.Clear();
    SNOps ops;
    std::string sn_pnic = "unchanged";
    EXPECT_EQ(ops.GetSNPnicByHostPnic(row.host, sn_pnic), row.found);
    EXPECT_EQ(sn_pnic, row.sn_pnic);
    if (row.found) {
      EXPECT_EQ(CountAt(capture_, log_level::kInfo,
                        std::string("Found SmartNIC pnic ") + row.sn_pnic + " by host pnic " + row.host),
                1u);
    }
  }
}

TEST_F(SNOpsTest, UnsafeNamesAreRefusedAndNothingRuns) {
  // Were a shell to run the "touch x" inside a name, the file would land in the current directory.
  // Moving into the temporary one lets the access check below see it.
  ASSERT_EQ(chdir(dir().c_str()), 0);
  for (const std::string name : {"zolnic0;touch x", "../x", "a b", "", "zolnic0`touch x`"}) {
    SCOPED_TRACE(name);
    capture_.Clear();
    SNOps ops;
    std::string host = "unchanged";
    EXPECT_FALSE(ops.GetHostPnicBySNPnic(name, host));
    EXPECT_EQ(host, "unchanged");
    EXPECT_EQ(CountAt(capture_, log_level::kError, "Refusing unsafe name " + name, kTag), 1u);
  }
  EXPECT_TRUE(murvet_.Calls().empty());
  EXPECT_NE(access(File("x").c_str(), F_OK), 0);
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(SNOpsTest, ShellThatCannotStartIsAnErrorUnderTheTag) {
  // The lowered descriptor limit holds for the whole process, so the test runs in a child and
  // leaves the other tests' limit alone.
  testing::ChildResult r = testing::RunInChild([&] {
    LogCapture capture;
    ScopedLogLevel lvl(library_log_level, log_level::kTrace);
    // dup returns the lowest free number, and closing it frees it again. With 0 to 4 open it gives
    // 5, and a limit of 5 then leaves nothing to hand out, so the next pipe fails with error 24.
    int lowest = dup(0);
    if (lowest >= 0) close(lowest);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(lowest < 0 ? 0 : lowest);
    setrlimit(RLIMIT_NOFILE, &limit);
    SNOps ops;
    std::string sn_pnic = "unchanged";
    const bool found = ops.GetSNPnicByHostPnic("vmnic2", sn_pnic);
    const size_t errors =
        CountAt(capture, log_level::kError, "Pipe open failed with error 24 for command murvet -e ls /net/pNics", kTag);
    // The verdict travels as the exit status, since expectations that fail in the child would not
    // count in the parent. _exit also skips exit handlers and static destructors inherited from
    // the test program.
    _exit(!found && sn_pnic == "unchanged" && errors == 1 ? 0 : 1);
  });
  EXPECT_TRUE(r.ExitedWith(0)) << r.output;
  EXPECT_TRUE(murvet_.Calls().empty());
}

}  // namespace
}  // namespace ops
}  // namespace smartnic
}  // namespace kova
