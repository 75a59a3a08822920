// Node identity over fixture files in a temporary directory, and the exported descriptor and
// command helpers against real pipes and children.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "monitoring/detail/path_root.h"
#include "monitoring/log.h"
#include "monitoring/node_info_helper.h"
#include "monitoring/util.h"
#include "testing/log_capture.h"
#include "testing/monitoring/catalogue_files.h"
#include "testing/temp_dir.h"

namespace kova {
namespace monitoring {
namespace {

using kova::testing::WriteTextFile;

// Checks how a node's kind and uuid are read from small files, then how the command, polling and
// writing helpers behave with real children and pipes. The fixture points the path root at a
// temporary directory before a test and back to the empty root after it, so the serial number is
// looked up below that directory. The issue file and the host configuration reach the helper as
// explicit paths instead. The utility tests need no fixture, but one of them changes the global
// fdShutdown and has to put it back.
class NodeInfoTest : public kova::testing::TempDirTest {
 protected:
  void SetUp() override { detail::SetPathRootForTest(dir()); }
  void TearDown() override { detail::SetPathRootForTest(""); }
  std::string Issue() const { return dir() + "/etc/kova_issue"; }
};

TEST_F(NodeInfoTest, NodeKindFromTheDescriptionFile) {
  struct Case {
    const char* text;  // nullptr: no file
    // In both pairs the first value tells whether the kind could be determined and the second
    // whether it holds: an edge node gives {true, false} for manager, a missing file {false,
    // false}.
    std::pair<bool, bool> managed;
    std::pair<bool, bool> manager;
  };
  // With several node-type lines the last one decides: in the final row manager followed by edge
  // reads as edge.
  const Case cases[] = {
      {"node-type kova-edge\n", {true, true}, {true, false}},
      {"name x\nnode-type kova-manager\n", {true, true}, {true, true}},
      {"node-type global-manager\n", {true, true}, {true, true}},
      {"node-type kova-drosk\n", {true, false}, {true, false}},
      {"name x\nrelease 1\n", {false, false}, {false, false}},
      {nullptr, {false, false}, {false, false}},
      {"node-type kova-manager\nnode-type kova-edge\n", {true, true}, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(no file)");
    ::unlink(Issue().c_str());
    if (c.text) WriteTextFile(Issue(), c.text);
    // Each row needs a new helper, because one that has seen a manager keeps that answer for later
    // calls.
    NodeInfoHelper helper("/nonexistent/host-cfg.xml", Issue());
    EXPECT_EQ(helper.IsManagedNode(), c.managed);
    EXPECT_EQ(helper.IsMpNode(), c.manager);
  }
}

// One helper lives through three states of the file. The undetermined answer is not kept, so the
// second call reads the new file; the manager answer is kept, so the change to an edge node goes
// unseen.
TEST_F(NodeInfoTest, MpNodeIsCachedOnceSeenAndReadAgainUntilThen) {
  NodeInfoHelper helper("/nonexistent", Issue());
  EXPECT_EQ(helper.IsMpNode(), std::make_pair(false, false));
  WriteTextFile(Issue(), "node-type kova-manager\n");
  EXPECT_EQ(helper.IsMpNode(), std::make_pair(true, true));
  WriteTextFile(Issue(), "node-type kova-edge\n");
  EXPECT_EQ(helper.IsMpNode(), std::make_pair(true, true));
}

// One helper serves all rows, so the file must be read again at each call. The first row also
// shows that the trailing space stays and the second line is ignored.
TEST_F(NodeInfoTest, SerialNumberGivesTheTextAfterTheFirstEquals) {
  const struct {
    const char* text;
    const char* uuid;
  } cases[] = {
      {"uuid=abc=def \nsecond=x\n", "abc=def "},
      {"no equals here\n", ""},
      {"", ""},
  };
  NodeInfoHelper helper("/nonexistent", Issue());
  for (const auto& c : cases) {
    WriteTextFile(dir() + "/common/configs/serial_number", c.text);
    EXPECT_EQ(helper.GetApplNodeUuid(), c.uuid) << c.text;
  }
  ::unlink((dir() + "/common/configs/serial_number").c_str());
  EXPECT_EQ(helper.GetApplNodeUuid(), "");
}

// The kind picks the uuid's source: undetermined gives empty text even after SetNodeUuid, an edge
// node gives the value set, and a manager ignores that value in favour of the serial number.
TEST_F(NodeInfoTest, NodeUuidByNodeKind) {
  WriteTextFile(dir() + "/common/configs/serial_number", "uuid=11111111-2222-3333-4444-555555555555\n");
  {
    NodeInfoHelper undetermined("/nonexistent", Issue());
    undetermined.SetNodeUuid("set");
    EXPECT_EQ(undetermined.GetNodeUuid(), "");
  }
  WriteTextFile(Issue(), "node-type kova-edge\n");
  NodeInfoHelper edge("/nonexistent", Issue());
  EXPECT_EQ(edge.GetNodeUuid(), "");
  edge.SetNodeUuid("from-link");
  EXPECT_EQ(edge.GetNodeUuid(), "from-link");
  WriteTextFile(Issue(), "node-type kova-manager\n");
  NodeInfoHelper manager("/nonexistent", Issue());
  manager.SetNodeUuid("from-link");
  EXPECT_EQ(manager.GetNodeUuid(), "11111111-2222-3333-4444-555555555555");
}

TEST_F(NodeInfoTest, HostConfigurationUuid) {
  const std::string cfg = dir() + "/host-cfg.xml";
  NodeInfoHelper helper(cfg, Issue());
  EXPECT_EQ(helper.GetNodeUuidFromHostCfg(), "");
  WriteTextFile(cfg, "<config>\n  <uuid> aa-bb </uuid>\n</config>\n");
  EXPECT_EQ(helper.GetNodeUuidFromHostCfg(), "aa-bb");
  kova::testing::LogCapture capture;
  WriteTextFile(cfg, "<config><other/></config>");
  // A fixed old time differs from that of the first write even if both writes fall within one
  // clock tick, so a reader comparing times sees the change.
  kova::testing::SetModificationTime(cfg, 1000);
  EXPECT_EQ(helper.GetNodeUuidFromHostCfg(), "");
  EXPECT_TRUE(capture.FindText("Empty node id in host config file"));
}

TEST(UtilTest, ExecuteCmdResults) {
  std::string err = "stale";
  // A normal exit comes back as the plain code 3, not as a wait status, and the stale error text
  // is cleared.
  EXPECT_EQ(Util::ExecuteCmd("cat >/dev/null; exit 3", "input", err), 3);
  EXPECT_EQ(err, "");
  // The shell kills itself here, and death by signal does come back as a wait status that the W
  // macros can decode.
  int status = Util::ExecuteCmd("kill -9 $$", "", err);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), 9);
  ZantuserCompat_POpenHandle closed{123, -1};
  EXPECT_EQ(Util::ClosePipeBrell(closed, err), 0);
  EXPECT_EQ(err, "");
  EXPECT_STREQ(Util::GetErrMsg(0), "");
  EXPECT_STREQ(Util::GetErrMsg(ENOENT), strerror(ENOENT));
}

TEST(UtilTest, IsReadyToBeReadTimesOutAndSeesShutdown) {
  bool flag = false;
  auto start = std::chrono::steady_clock::now();
  // With no descriptor to watch, the call lasts its full one second; the 900 ms bound below leaves
  // slack for timer rounding.
  EXPECT_EQ(Util::IsReadyToBeRead(-1, &flag, 1), 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(flag);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Descriptors above 1024 would overflow an fd_set.
  int high = fcntl(p[0], F_DUPFD, 1500);
  ASSERT_GE(high, 1500);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  EXPECT_EQ(Util::IsReadyToBeRead(high, &flag, 1), 1);
  // The byte was not read, so this descriptor is still readable and now acts as the shutdown
  // signal: the result is 0, but the flag is set.
  fdShutdown = high;
  EXPECT_EQ(Util::IsReadyToBeRead(-1, &flag, 1), 0);
  EXPECT_TRUE(flag);
  // Reset before the close, or later calls in this process would watch a closed or reused
  // descriptor number.
  fdShutdown = -1;
  close(high);
  close(p[0]);
  close(p[1]);
}

TEST(UtilTest, WriteDataCompletesAgainstASlowReader) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // 1 MiB is far more than a pipe normally holds, so the writer has to continue after the pipe
  // fills up. The repeating alphabet makes lost or reordered pieces show in the final comparison.
  std::string data(1 << 20, 'k');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      if (got.size() % (64 * 4096) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  EXPECT_EQ(Util::WriteData(p[1], data.data(), data.size()), 0);
  // Closing the write end gives the reader its end of file; without it the join would wait
  // forever.
  close(p[1]);
  reader.join();
  close(p[0]);
  EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace monitoring
}  // namespace kova
