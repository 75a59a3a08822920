/*
 * Checks how a node's kind is chosen, how it produces a live core, and how it runs external
 * commands. NodeUtil picks the kind from a small text file and forwards live core calls to the
 * chosen node, so tests that go through it share one instance and set the kind they need first.
 * The live core tests replace real commands with scripted replies and compare the exact command
 * sequence, inside a private /tmp. The last group runs real programs through ExecuteCmd and checks
 * status, output and behaviour at pipe and descriptor limits. Tests that would disturb the process
 * run in a forked child.
 */
#include "common/node.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <typeinfo>

#include "common/log.h"
#include "testing/child_process.h"
#include "testing/common/scripted_brell_node.h"
#include "testing/log_capture.h"
#include "testing/mount_namespace.h"
#include "testing/temp_dir.h"

namespace kova {
namespace {

using testing::LogCapture;
using testing::ScopedLogLevel;
using testing::ScriptedBrellNode;
using testing::ScriptedReply;

// Runs `body` in a forked child; GoogleTest failures there fail the assertion, with the output.
::testing::AssertionResult InChild(const std::function<void()>& body) {
  testing::ChildResult r = testing::RunInChild([&] {
    body();
    // _exit skips stdio flushing, so buffered failure text must be written out first or it would
    // be missing from r.output.
    fflush(stdout);
    fflush(stderr);
    // Failures are recorded in the child's own memory, so the exit status is what carries the
    // verdict to the parent.
    if (::testing::Test::HasFailure()) _exit(1);
  });
  if (r.ExitedWith(0)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "child failed (exit " << r.exit_code << ", signal " << r.signal
                                       << "):\n" << r.output;
}

// Counts messages logged at exactly kWarning whose text contains `needle`. A count, unlike
// FindText, lets a test demand that a warning appears once and is not repeated.
size_t WarningsContaining(const LogCapture& capture, const std::string& needle) {
  size_t n = 0;
  for (const auto& m : capture.Messages()) {
    if (m.level == log_level::kWarning && m.text.find(needle) != std::string::npos) ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// NodeUtil

TEST(NodeUtilTest, FreshInstanceWithoutDescriptionFileHasNoKind) {
  // The fresh instance reads this path, so a real file there could give it a kind and defeat the
  // expectations below.
  if (access("/etc/kova_issue", F_OK) == 0) GTEST_SKIP() << "/etc/kova_issue exists on this machine";
  // In a child, the instance built here stays out of the parent. The capture and the trace level
  // must be in place before Get(), because the messages checked first come from building the
  // instance.
  EXPECT_TRUE(InChild([] {
    LogCapture capture;
    ScopedLogLevel lvl(core::library_log_level, log_level::kTrace);
    NodeUtil& util = NodeUtil::Get();
    EXPECT_TRUE(capture.FindText("KOVA ISSUE FILE /etc/kova_issue"));
    EXPECT_TRUE(capture.FindText("NodeUtil: Unknown nodeType ()"));
    EXPECT_EQ(util.GetNode(), nullptr);
    EXPECT_EQ(util.GetNodeType("/etc/kova_issue"), "");
    EXPECT_EQ(util.GetCoreFilePath(), "");
    EXPECT_EQ(util.GetProcessName(), "");
    EXPECT_TRUE(util.IsLivecoreEnabled());
    // Dropping the earlier messages lets the final count of 0 show that a live core request
    // without a node fails silently and leaves the caller's path alone.
    capture.Clear();
    std::string core = "untouched";
    EXPECT_FALSE(util.GenerateLiveCore(core, "prefix"));
    EXPECT_EQ(core, "untouched");
    EXPECT_EQ(capture.Count(), 0u);
  }));
}

// kNone stands both for "no node" and, in the case table, for a type that selects nothing.
enum class Kind { kNone, kManager, kEdge, kBrell };

// Compares the exact dynamic type, so an object of a class derived from one of these three gives
// kNone, where dynamic_cast would accept it. Null is handled first because typeid on a
// dereferenced null pointer throws.
Kind KindOf(const Node* node) {
  if (node == nullptr) return Kind::kNone;
  if (typeid(*node) == typeid(ManagerNode)) return Kind::kManager;
  if (typeid(*node) == typeid(EdgeNode)) return Kind::kEdge;
  if (typeid(*node) == typeid(BrellNode)) return Kind::kBrell;
  return Kind::kNone;
}

struct NodeTypeCase {
  // Becomes the suffix of the test name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  const char* contents;
  const char* type;  // what GetNodeType reads
  Kind kind;         // kNone: unknown, the previous kind stays
};

// Takes the parameter through WithParamInterface because TempDirTest already brings in the
// GoogleTest base class; TestWithParam would add a second one.
class NodeTypeTest : public testing::TempDirTest, public ::testing::WithParamInterface<NodeTypeCase> {};

TEST_P(NodeTypeTest, SelectsKindFromTheFirstLineWithTheKey) {
  const NodeTypeCase& c = GetParam();
  NodeUtil& util = NodeUtil::Get();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before NodeUtil reads it.
  std::ofstream(File("issue")) << c.contents;
  // Start from a kind other than the expected one, so keeping and replacing can be told apart.
  std::ofstream(File("baseline")) << (c.kind == Kind::kManager ? "node-type: kova-edge\n" : "node-type: kova-manager\n");
  // Other tests may have left a different kind in the shared instance, so each case sets its own
  // baseline. For "edge" that is a manager node which must be replaced; for "no_key" it is a
  // manager node which must survive.
  util.SetNode(File("baseline"));
  const Kind baseline = KindOf(util.GetNode());

  // Created after the baseline is set, so its messages cannot satisfy or spoil the checks below.
  LogCapture capture;
  EXPECT_EQ(util.GetNodeType(File("issue")), c.type);
  util.SetNode(File("issue"));
  EXPECT_TRUE(capture.FindText("NodeUtil: node: " + std::string(c.type)));
  if (c.kind == Kind::kNone) {
    EXPECT_EQ(KindOf(util.GetNode()), baseline);
    EXPECT_TRUE(capture.FindText("NodeUtil: Unknown nodeType (" + std::string(c.type) + ")"));
  } else {
    EXPECT_EQ(KindOf(util.GetNode()), c.kind);
    EXPECT_FALSE(capture.FindText("Unknown nodeType"));
  }
}

// A plain line works because "node-type: " is 11 characters long, so index 11 is where the value
// begins. In "x node-type: kova-edge" the key ends at index 11 instead, which gives ": kova-edge"
// and no known kind. Manager types match in several spellings, such as "kova-manager-3" and
// "the-global-manager", while "kova-edge2" is not taken for an edge.
INSTANTIATE_TEST_SUITE_P(
    Types, NodeTypeTest,
    ::testing::Values(
        NodeTypeCase{"edge", "node-type: kova-edge\n", "kova-edge", Kind::kEdge},
        NodeTypeCase{"brell", "node-type: kova-brell", "kova-brell", Kind::kBrell},
        NodeTypeCase{"manager", "node-type: kova-manager-3\n", "kova-manager-3", Kind::kManager},
        NodeTypeCase{"global_manager", "node-type: the-global-manager\n", "the-global-manager", Kind::kManager},
        NodeTypeCase{"control_plane", "node-type: kova-cluster-control-plane\n", "kova-cluster-control-plane",
                     Kind::kManager},
        NodeTypeCase{"first_key_line_decides", "os: x\nnode-type: kova-edge\nnode-type: kova-brell\n", "kova-edge",
                     Kind::kEdge},
        // The type starts at index 11 of the line, not after the key.
        NodeTypeCase{"text_before_key", "x node-type: kova-edge\n", ": kova-edge", Kind::kNone},
        NodeTypeCase{"carriage_return_kept", "node-type: kova-edge\r\n", "kova-edge\r", Kind::kNone},
        NodeTypeCase{"edge_must_match_exactly", "node-type: kova-edge2\n", "kova-edge2", Kind::kNone},
        NodeTypeCase{"no_key", "type: kova-edge\n", "", Kind::kNone}),
    [](const ::testing::TestParamInfo<NodeTypeCase>& info) { return std::string(info.param.name); });

using NodeUtilTempTest = testing::TempDirTest;

TEST_F(NodeUtilTempTest, LiveCoreByKindAndSwitch) {
  NodeUtil& util = NodeUtil::Get();
  // An empty core_dir marks the kinds without live core support: for them the call succeeds and
  // clears the path.
  struct {
    const char* contents;
    const char* core_dir;
  } kinds[] = {{"node-type: kova-edge\n", ""}, {"node-type: kova-manager\n", ""}, {"node-type: kova-brell\n", "/var/core/"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.contents);
    std::ofstream(File("issue"), std::ios::trunc) << k.contents;
    util.SetNode(File("issue"));
    EXPECT_EQ(util.GetCoreFilePath(), k.core_dir);
    // The Brell kind is left out here because SetNode creates a real BrellNode, not a scripted
    // one, and with the switch on the call could run real commands.
    if (std::string(k.core_dir).empty()) {
      std::string core = "stale";
      EXPECT_TRUE(util.GenerateLiveCore(core, "p"));
      EXPECT_EQ(core, "");
      EXPECT_EQ(util.GetProcessName(), "");
    }
    LogCapture capture;
    // With the switch off, every kind must refuse and leave the path as it was, even those that
    // otherwise clear it.
    util.EnableLivecore(false);
    std::string core = "kept";
    EXPECT_FALSE(util.GenerateLiveCore(core, "p"));
    // Switched back on before the checks, since a failing ASSERT_TRUE leaves the test early and
    // would keep live cores disabled for later tests in this process.
    util.EnableLivecore(true);
    EXPECT_EQ(core, "kept");
    ASSERT_TRUE(capture.FindText("Livecore is disabled"));
    EXPECT_EQ(capture.FindText("Livecore is disabled")->level, log_level::kWarning);
  }
}

// ---------------------------------------------------------------------------------------------
// Live core on a hypervisor host, with scripted commands, in a private /tmp.

std::vector<std::string> Get() { return {"/bin/murvet", "-e", "get", ScriptedBrellNode::SwitchNode()}; }
std::vector<std::string> Set(const std::string& v) {
  return {"/bin/murvet", "-e", "set", ScriptedBrellNode::SwitchNode(), v};
}
// Expected argument list of the backtrace call: the caller's prefix follows -l, and -d names the
// staging directory whose creation and removal the tests check.
std::vector<std::string> Backtrace(const std::string& name, const std::string& prefix) {
  return {"/bin/zantbacktrace", "-n", name, "-w", "-l", prefix, "-d", "/tmp/dmp"};
}

// Core file that the scripted tool output names. The tests create it themselves, since no real
// tool runs.
const char kCore[] = "/tmp/core.agent.1";

// Table tests that run in a private /tmp; skipped where mount namespaces are not available.
template <class Case>
class PrivateMountsTest : public ::testing::TestWithParam<Case> {
 protected:
  // A skip raised in SetUp also keeps the test body from running. An empty reason means that
  // private mounts can be used.
  void SetUp() override {
    std::string why = testing::MountNamespaceUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

// One scripted run: the inputs, the replies handed out in order as {status, stdout, stderr}, and
// what must be seen afterwards.
struct LiveCoreCase {
  const char* name;
  std::string process_name;
  std::string prefix;
  std::vector<ScriptedReply> replies;
  // A function, so the expected list is built only when the test compares it.
  std::function<std::vector<std::vector<std::string>>()> commands;
  bool result;
  std::string core_path;  // after the call ("caller" when untouched)
  std::string warning;    // expected warning, empty for none
  // Tested as "/tmp/dmp is absent", so it is also true for cases that stop before the directory is
  // created, such as "empty_prefix".
  bool dump_dir_removed;
};

class LiveCoreTest : public PrivateMountsTest<LiveCoreCase> {};

TEST_P(LiveCoreTest, RunsTheCommandSequence) {
  const LiveCoreCase& c = GetParam();
  EXPECT_TRUE(testing::InPrivateMounts({"/tmp"}, [&] {
    // GenerateLiveCore checks that the file named in the tool output exists, so it has to be there
    // before the call.
    std::ofstream(kCore) << "core";
    ScriptedBrellNode node(c.process_name);
    node.Script(c.replies);
    LogCapture capture;
    // A marker value: if it is still there after the call, the path was not written.
    std::string core_path = "caller";
    EXPECT_EQ(node.GenerateLiveCore(core_path, c.prefix), c.result);
    EXPECT_EQ(core_path, c.core_path);
    // Compares whole argument lists in order, so an extra, missing or reordered command fails the
    // case.
    EXPECT_EQ(node.Commands(), c.commands());
    size_t warnings = 0;
    // Takes in every level numerically up to kWarning, which is wider than WarningsContaining, so
    // a case without an expected warning must have none of these.
    for (const auto& m : capture.Messages()) warnings += m.level <= log_level::kWarning;
    if (c.warning.empty()) {
      EXPECT_EQ(warnings, 0u);
    } else {
      EXPECT_EQ(WarningsContaining(capture, c.warning), 1u) << c.warning;
    }
    // lstat does not follow links, so even a dangling link at this path would count as present.
    struct stat st {};
    EXPECT_EQ(lstat("/tmp/dmp", &st) != 0, c.dump_dir_removed);
    // The core file itself must survive in every case, including those where the staging directory
    // is removed.
    EXPECT_EQ(access(kCore, F_OK), 0);
  }));
}

// Reads 0,agent,"/tmp/core.agent.1", and the expected core path is the part between the quotes.
const std::string kToolOutput = std::string("0,agent,\"") + kCore + "\",";

// In the first case the switch reads "0", so it is set to "1", the backtrace runs and the switch
// goes back to "0". If it already reads "1", neither set command appears. Once turned on, the
// switch is restored even when the backtrace fails, and a failed restore only warns.
// "named_core_missing" returns false yet still leaves "/tmp/none" in the caller's path. Cases that
// fail after the first command leave the staging directory behind.
INSTANTIATE_TEST_SUITE_P(
    Sequences, LiveCoreTest,
    ::testing::Values(
        LiveCoreCase{"switch_off_is_turned_on_and_restored", "agent", "pre",
                     {{0, "0", ""}, {0, "", ""}, {0, kToolOutput, ""}, {0, "", ""}},
                     [] { return std::vector<std::vector<std::string>>{Get(), Set("1"), Backtrace("agent", "pre"), Set("0")}; },
                     true, kCore, "", true},
        LiveCoreCase{"switch_on_is_left_alone", "agent", "pre",
                     {{0, "1", ""}, {0, kToolOutput, ""}},
                     [] { return std::vector<std::vector<std::string>>{Get(), Backtrace("agent", "pre")}; },
                     true, kCore, "", true},
        LiveCoreCase{"output_without_comma", "agent", "pre",
                     {{0, "1", ""}, {0, std::string("\"") + kCore + "\"", ""}},
                     [] { return std::vector<std::vector<std::string>>{Get(), Backtrace("agent", "pre")}; },
                     true, kCore, "", true},
        LiveCoreCase{"failing_backtrace_still_restores", "agent", "pre",
                     {{0, "0", ""}, {0, "", ""}, {2, "", "no core"}, {0, "", ""}},
                     [] { return std::vector<std::vector<std::string>>{Get(), Set("1"), Backtrace("agent", "pre"), Set("0")}; },
                     false, "caller", "BrellNode::GenerateLiveCore zantbacktrace failed[2[][no core]", false},
        LiveCoreCase{"empty_backtrace_output_fails", "agent", "pre",
                     {{0, "1", ""}, {0, "", ""}},
                     [] { return std::vector<std::vector<std::string>>{Get(), Backtrace("agent", "pre")}; },
                     false, "caller", "zantbacktrace failed[0[][]", false},
        LiveCoreCase{"failed_restore_goes_on", "agent", "pre",
                     {{0, "0", ""}, {0, "", ""}, {0, kToolOutput, ""}, {1, "o", "e"}},
                     [] { return std::vector<std::vector<std::string>>{Get(), Set("1"), Backtrace("agent", "pre"), Set("0")}; },
                     true, kCore, "Failed to restore coreDumpEnabled state [1][o][e]", true},
        LiveCoreCase{"unreadable_switch", "agent", "pre", {{1, "", "denied"}},
                     [] { return std::vector<std::vector<std::string>>{Get()}; }, false, "caller",
                     "BrellNode::GenerateLiveCore Failed to get coreDumpEnabled [1][][denied]", false},
        LiveCoreCase{"empty_switch", "agent", "pre", {{0, "", ""}},
                     [] { return std::vector<std::vector<std::string>>{Get()}; }, false, "caller",
                     "Failed to get coreDumpEnabled [0][][]", false},
        LiveCoreCase{"switch_cannot_be_set", "agent", "pre", {{0, "0", ""}, {1, "", ""}},
                     [] { return std::vector<std::vector<std::string>>{Get(), Set("1")}; }, false, "caller",
                     "BrellNode::GenerateLiveCore Failed to set coreDumpEnabled [1][][]", false},
        LiveCoreCase{"named_core_missing", "agent", "pre", {{0, "1", ""}, {0, "a,\"/tmp/none\",", ""}},
                     [] { return std::vector<std::vector<std::string>>{Get(), Backtrace("agent", "pre")}; }, false,
                     "/tmp/none",
                     "BrellNode::GenerateLiveCore extracted file (/tmp/none) does not exist. Response (a,\"/tmp/none\",)",
                     false},
        LiveCoreCase{"empty_prefix", "agent", "", {}, [] { return std::vector<std::vector<std::string>>{}; }, false,
                     "caller", "BrellNode::GenerateLiveCore prefix empty", true},
        LiveCoreCase{"empty_process_name", "", "pre", {}, [] { return std::vector<std::vector<std::string>>{}; },
                     false, "caller", "", true}),
    [](const ::testing::TestParamInfo<LiveCoreCase>& info) { return std::string(info.param.name); });

TEST(BrellNodeTest, ProcessNameIsLookedUpWithPsAndCachedOnSuccess) {
  ScriptedBrellNode node;
  node.UseRealProcessNameLookup();
  // Two replies serve three lookups: the failed one is not cached, so the second call runs the
  // command again, and the third uses the stored name.
  node.Script({{1, "", "bad option"}, {0, "agentd", ""}});
  LogCapture capture;
  EXPECT_EQ(node.GetProcessName(), "");
  EXPECT_TRUE(capture.FindText("BrellNode::GetProcessName Failed to exec cmd [1][][bad option]"));
  EXPECT_EQ(node.GetProcessName(), "agentd");
  EXPECT_TRUE(capture.FindText("BrellNode::GetProcessName done : [agentd]"));
  EXPECT_EQ(node.GetProcessName(), "agentd");  // cached: no third command
  // The awk filter keeps the row whose first two columns both equal this process's id and prints
  // its third column.
  const std::vector<std::string> lookup = {
      "/bin/sh", "-c", "ps -Tcjstv|awk '{if($1==$2&&$1==" + std::to_string(getpid()) + ")print$3}'"};
  EXPECT_EQ(node.Commands(), (std::vector<std::vector<std::string>>{lookup, lookup}));
  auto cmd_line = capture.FindText("BrellNode::GetProcessName cmd {");
  ASSERT_TRUE(cmd_line);
  EXPECT_EQ(cmd_line->level, log_level::kInfo);
  EXPECT_EQ(cmd_line->text, "BrellNode::GetProcessName cmd {" + lookup[2] + "}");
}

// The staging directory sits below world-writable /tmp: only a private directory of our own is used.
struct StagingCase {
  const char* name;
  // Runs inside the private /tmp before the node is used, and puts there whatever the node should
  // find at /tmp/dmp.
  std::function<void()> prepare;
  bool accepted;
};

class StagingDirectoryTest : public PrivateMountsTest<StagingCase> {};

TEST_P(StagingDirectoryTest, UsesOnlyAPrivateDirectory) {
  const StagingCase& c = GetParam();
  EXPECT_TRUE(testing::InPrivateMounts({"/tmp"}, [&] {
    std::ofstream(kCore) << "core";
    c.prepare();
    ScriptedBrellNode node;
    // These replies are enough for a complete successful run, so a refused case can fail only
    // because of the directory.
    node.Script({{0, "1", ""}, {0, kToolOutput, ""}});
    LogCapture capture;
    std::string core_path;
    bool ok = node.GenerateLiveCore(core_path, "pre");
    EXPECT_EQ(ok, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(node.Commands().size(), 2u);
    } else {
      // The directory is checked before the first command, so a refusal leaves the core dump
      // switch unread and unchanged.
      EXPECT_TRUE(node.Commands().empty());
      EXPECT_EQ(WarningsContaining(capture, "BrellNode::GenerateLiveCore failed to create (/tmp/dmp) directory"), 1u);
    }
  }));
}

// Uses the fixture only for its skip check. It takes no parameter, so GetParam must not be called
// here.
TEST_F(StagingDirectoryTest, AbsentDirectoryIsCreatedPrivate) {
  EXPECT_TRUE(testing::InPrivateMounts({"/tmp"}, [] {
    ScriptedBrellNode node;
    EXPECT_TRUE(node.CreateDirectoryIfNotExists("/tmp/dmp"));
    struct stat st {};
    ASSERT_EQ(lstat("/tmp/dmp", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask includes the set-id and sticky bits, so the mode has to be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    // A second call must accept the directory that the first one made.
    EXPECT_TRUE(node.CreateDirectoryIfNotExists("/tmp/dmp"));  // ours now
  }));
}

INSTANTIATE_TEST_SUITE_P(
    Staging, StagingDirectoryTest,
    ::testing::Values(StagingCase{"absent", [] {}, true},
                      StagingCase{"own_private_directory", [] { mkdir("/tmp/dmp", 0700); }, true},
                      StagingCase{"symbolic_link",
                                  [] {
                                    // The link's target is itself a private directory of our own,
                                    // so only the link can be the reason for refusal.
                                    mkdir("/tmp/elsewhere", 0700);
                                    (void)!symlink("/tmp/elsewhere", "/tmp/dmp");
                                  },
                                  false},
                      StagingCase{"other_owner",
                                  [] {
                                    // The mode is acceptable here, which leaves the foreign owner
                                    // as the only reason for refusal. Giving a directory away
                                    // needs privilege.
                                    mkdir("/tmp/dmp", 0700);
                                    (void)!chown("/tmp/dmp", 4242, 4242);
                                  },
                                  false},
                      StagingCase{"group_writable",
                                  [] {
                                    mkdir("/tmp/dmp", 0700);
                                    // A separate chmod is needed because the umask filters the
                                    // mode given to mkdir: with 022, asking for 0770 would give
                                    // 0750 and no group write bit.
                                    chmod("/tmp/dmp", 0770);
                                  },
                                  false},
                      StagingCase{"other_writable",
                                  [] {
                                    mkdir("/tmp/dmp", 0700);
                                    // 0703 gives others write access but the group none, so this
                                    // case does not depend on the group check.
                                    chmod("/tmp/dmp", 0703);
                                  },
                                  false},
                      StagingCase{"regular_file", [] { std::ofstream("/tmp/dmp") << "x"; }, false}),
    [](const ::testing::TestParamInfo<StagingCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The real command runner

struct CommandCase {
  const char* name;
  std::vector<std::string> argv;
  std::string input;
  // The child's exit code, 127 if the program could not be executed, or -1 if a signal ended it.
  int status;
  std::string out;
  std::string err;  // expected to be contained in err
};

// The plain TESTs below share this suite name but not this class. There is no clash, because the
// parameterized suite is registered with the "Commands/" prefix.
class ExecuteCmdTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ExecuteCmdTest, ReturnsStatusAndOutput) {
  const CommandCase& c = GetParam();
  EdgeNode node;
  // Old contents show that the outputs are replaced, not appended to.
  std::string out = "stale", err = "stale";
  EXPECT_EQ(node.ExecuteCmd(c.argv, c.input, out, err), c.status);
  EXPECT_EQ(out, c.out);
  if (c.err.empty()) {
    EXPECT_EQ(err, "");
  } else {
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
  }
}

// "trailing_whitespace" prints a space, x, a space and several blank lines; only " x" is left, so
// leading space is kept. "empty_environment" expects no output because the child gets no
// variables. "no_path_search" fails because execve takes "echo" as a path relative to the current
// directory.
INSTANTIATE_TEST_SUITE_P(
    Commands, ExecuteCmdTest,
    ::testing::Values(
        CommandCase{"echo", {"/bin/echo", "hi"}, "", 0, "hi", ""},
        CommandCase{"status_and_stderr", {"/bin/sh", "-c", "echo e >&2; exit 3"}, "", 3, "", "e"},
        CommandCase{"missing_program", {"/nonexistent"}, "", 127, "", "Node::ExecuteCmd execve failed. Err=No such file"},
        CommandCase{"input", {"/bin/cat"}, "abc", 0, "abc", ""},
        CommandCase{"killed", {"/bin/sh", "-c", "kill -9 $$"}, "", -1, "", ""},
        CommandCase{"empty_environment", {"/usr/bin/env"}, "", 0, "", ""},
        CommandCase{"no_path_search", {"echo", "hi"}, "", 127, "", "execve failed"},
        // Whitespace inside the text stays whatever the pipe's chunking; only the end is stripped.
        CommandCase{"chunked_lines", {"/bin/sh", "-c", "echo a; sleep 0.2; echo b; echo ' ' >&2"}, "", 0, "a\nb", ""},
        CommandCase{"trailing_whitespace", {"/bin/sh", "-c", "printf ' x \\n\\t\\n\\n'"}, "", 0, " x", ""}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// 1 MiB is more than a pipe holds by default, so the output must be read while the child runs.
// Waiting for its exit first would leave both sides blocked.
TEST(ExecuteCmdTest, LargeOutputArrivesWhole) {
  EdgeNode node;
  std::string out, err;
  ASSERT_EQ(node.ExecuteCmd({"/bin/sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' x; echo done >&2"}, "", out, err), 0);
  EXPECT_EQ(out, std::string(1 << 20, 'x'));
  EXPECT_EQ(err, "done");
}

// Nothing is started, yet both outputs are cleared and exactly one warning is logged.
TEST(ExecuteCmdTest, EmptyArgvIsRefused) {
  EdgeNode node;
  LogCapture capture;
  std::string out = "x", err = "y";
  EXPECT_EQ(node.ExecuteCmd({}, "input", out, err), -1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_EQ(capture.Count(), 1u);
  EXPECT_EQ(capture.Messages()[0].level, log_level::kWarning);
}

TEST(ExecuteCmdTest, InputToAChildThatIsGoneDoesNotKillTheProcess) {
  // More input than a pipe holds: the write blocks until the child closes its end, and the
  // kernel then raises SIGPIPE, which with its default action would end this process. Whether
  // the write meets the child still there (short count) or gone (EPIPE, "Input failed") is up
  // to the scheduler; either way the child's status comes back.
  testing::ChildResult r = testing::RunInChild([] {
    // Set explicitly because an ignored SIGPIPE may be inherited, which would hide the very
    // failure this test looks for.
    signal(SIGPIPE, SIG_DFL);
    EdgeNode node;
    const std::string input(1 << 20, 'i');
    // Repeated to give both orders of events a chance to occur.
    for (int i = 0; i < 20; ++i) {
      std::string out, err;
      // The shell closes its standard input without reading it and exits with 5, the status that
      // must come back despite the unfinished write.
      int rc = node.ExecuteCmd({"/bin/sh", "-c", "exec 0<&-; exit 5"}, input, out, err);
      // Exit code 10 means a wrong status and 11 a leftover signal, which tells the two apart in
      // the parent.
      if (rc != 5) _exit(10);
    }
    // A SIGPIPE raised while blocked stays pending and would strike once it is unblocked, so none
    // may be left after the calls.
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) _exit(11);
  });
  EXPECT_TRUE(r.ExitedWith(0)) << r.output << " signal " << r.signal;
}

// An fd_set covers only descriptors below FD_SETSIZE, 1024 on Linux, so waiting on higher ones
// needs another method or a larger set. Filling the low numbers forces the runner's pipes above
// that limit.
TEST(ExecuteCmdTest, WorksWithDescriptorsAbove1024) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The soft limit cannot be raised above the hard one. 2048 leaves room for the 1100 descriptors
  // and the runner's own pipes.
  if (saved.rlim_max < 2048) GTEST_SKIP() << "hard descriptor limit below 2048";
  rlimit raised = saved;
  raised.rlim_cur = 2048;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  std::vector<int> fds;
  for (int i = 0; i < 1100; ++i) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // open returns the lowest free number, so once the last one is 1024 or higher, all lower numbers
  // were in use.
  EXPECT_GE(fds.back(), 1024);
  EdgeNode node;
  std::string out, err;
  // Reading input and writing to both outputs makes all three standard streams pass through high
  // descriptors.
  EXPECT_EQ(node.ExecuteCmd({"/bin/sh", "-c", "cat; echo e >&2"}, "in", out, err), 0);
  EXPECT_EQ(out, "in");
  EXPECT_EQ(err, "e");
  for (int fd : fds) close(fd);
  // The limit applies to the whole process, so it is put back for the tests that follow.
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace kova
