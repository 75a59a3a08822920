// SNUtil's discovery against a fake quorcli. The record is process-wide, so every test that
// fills it runs in a fresh child.
#include "snutil/sn_util.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "testing/child_process.h"
#include "testing/fake_tool.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using kova::testing::FakeTool;
using kova::testing::FakeToolReply;
using kova::testing::LogCapture;
using kova::testing::ScopedLogLevel;
namespace level = kova::log_level;

// The local endpoint is the SmartNIC's own address and the peer is the host, as seen from the
// SmartNIC.
const char kGoodAnswer[] = R"({"Local Endpoint Address":"169.254.0.2","Peer Transport Address":"169.254.0.1"})";

// Runs `body` in a forked child; GoogleTest failures there fail the assertion, with the output.
::testing::AssertionResult InChild(const std::function<void()>& body) {
  // The child has its own copy of GoogleTest's state, so a failed expectation there is unknown to
  // the parent; exit status 1 and the captured output carry it over. The flushes are needed
  // because _exit drops whatever stdio still buffers.
  kova::testing::ChildResult r = kova::testing::RunInChild([&] {
    body();
    fflush(stdout);
    fflush(stderr);
    if (::testing::Test::HasFailure()) _exit(1);
  });
  if (r.ExitedWith(0)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "child failed (exit " << r.exit_code << ", signal " << r.signal
                                       << "):\n"
                                       << r.output;
}

size_t CountAt(const LogCapture& capture, int lvl, const std::string& text) {
  size_t n = 0;
  for (const auto& m : capture.Messages()) n += m.level == lvl && m.component == "kova-sn-util" && m.text == text;
  return n;
}

// For messages whose tail varies, such as a retry number or a parser's error text. Unlike CountAt
// it does not look at the component.
size_t CountPrefix(const LogCapture& capture, int lvl, const std::string& prefix) {
  size_t n = 0;
  for (const auto& m : capture.Messages()) n += m.level == lvl && m.text.rfind(prefix, 0) == 0;
  return n;
}

// A fake quorcli in a temporary directory that both command lines point at.
class SNUtilTest : public kova::testing::TempDirTest {
 protected:
  // The fake tool finds its reply by the whole argument text, so On must get exactly what follows
  // the program in the command line. Six words here plus the program make the seven that
  // ExecuteCommand accepts.
  static constexpr char kBareMetalArgs[] =
      "--plugin-dir /usr/lib/ostrim/brellcli/int --formatter=json hardwareinternal baremetal get";
  static constexpr char kDpuListArgs[] =
      "--plugin-dir /usr/lib/ostrim/brellcli/int --formatter=json hardwareinternal dpu list";

  SNUtilTest() : quorcli_(dir(), "quorcli") {}

  // In the child: the commands, no delay, every message captured.
  void UseFakeTool() {
    // These are process-wide globals; set in the child, they leave the parent and the later
    // children untouched. With the default delay of 5 seconds, 75 attempts would take over six
    // minutes.
    bareMetalCmd = quorcli_.path() + " " + kBareMetalArgs;
    dpuListCmd = quorcli_.path() + " " + kDpuListArgs;
    tmpCfgFile = File("tmp-sn-cfg.xml");
    RETRY_IP_FETCH_DELAY = 0;
  }

  // Calls made from forked children count as well, and the number grows over the whole test; a
  // test with several children has to subtract the count it started from.
  size_t Runs() const { return quorcli_.Calls().size(); }

  FakeTool quorcli_;
};

// The host identifier is fixed and needs no discovery, while the SmartNIC's is derived from an
// address and stays empty without one.
TEST_F(SNUtilTest, GettersBeforeInit) {
  EXPECT_TRUE(InChild([] {
    EXPECT_FALSE(SNUtil::IsInitDone());
    EXPECT_EQ(SNUtil::GetNodePersona(), PERSONA_UNKNOWN);
    EXPECT_EQ(SNUtil::GetNumSmartNICs(), 0u);
    EXPECT_EQ(SNUtil::GetSNMgmtIPOnSN(), "");
    EXPECT_EQ(SNUtil::GetSNHostMgmtIPOnSN(), "");
    EXPECT_EQ(SNUtil::GetSNUUIDOnSN(), "");
    EXPECT_EQ(SNUtil::GetSNHostUUID(), "aaaaaaaa-0000-0000-0000-0000a9fe0001");
  }));
}

TEST_F(SNUtilTest, InitLearnsBothAddressesOnce) {
  // Registered before the fork, so the tool already has its answer when the child runs it.
  quorcli_.On(kBareMetalArgs, FakeToolReply{kGoodAnswer, "", 0});
  EXPECT_TRUE(InChild([&] {
    UseFakeTool();
    LogCapture capture;
    ScopedLogLevel lvl(SNUtil::library_log_level, level::kTrace);
    EXPECT_TRUE(SNUtil::Init());
    EXPECT_TRUE(SNUtil::IsInitDone());
    EXPECT_EQ(SNUtil::GetNodePersona(), PERSONA_SN);
    EXPECT_EQ(SNUtil::GetNumSmartNICs(), 1u);
    EXPECT_EQ(SNUtil::GetSNMgmtIPOnSN(), "169.254.0.2");
    EXPECT_EQ(SNUtil::GetSNHostMgmtIPOnSN(), "169.254.0.1");
    EXPECT_EQ(SNUtil::GetSNUUIDOnSN(), "bbbbbbbb-0000-0000-0000-0000a9fe0002");
    EXPECT_EQ(CountAt(capture, level::kInfo, "Found Host IP 169.254.0.1 and SN IP: 169.254.0.2 after 0 retries"), 1u);
    EXPECT_EQ(Runs(), 1u);

    capture.Clear();
    EXPECT_TRUE(SNUtil::Init());
    EXPECT_EQ(CountAt(capture, level::kWarning, "SNUtil already initialized"), 1u);
    // At kTrace a single captured message means that the second Init did nothing but warn; the
    // unchanged run count confirms it.
    EXPECT_EQ(capture.Count(), 1u);
    EXPECT_EQ(Runs(), 1u);
  }));
}

TEST_F(SNUtilTest, FirstNonEmptyMemberOfEachKindWins) {
  quorcli_.On(kBareMetalArgs, FakeToolReply{R"({"Local Endpoint Address":"","Other":"x",
      "Local Endpoint Address":"10.0.0.1","Peer Transport Address":"","Local Endpoint Address":"10.0.0.9",
      "Peer Transport Address":"10.0.0.2","Peer Transport Address":"10.0.0.3"})",
                                            "", 0});
  EXPECT_TRUE(InChild([&] {
    UseFakeTool();
    EXPECT_TRUE(SNUtil::Init());
    EXPECT_EQ(SNUtil::GetSNMgmtIPOnSN(), "10.0.0.1");
    EXPECT_EQ(SNUtil::GetSNHostMgmtIPOnSN(), "10.0.0.2");
  }));
}

// The command succeeds but lacks the peer address, so each run counts as an incomplete answer and
// not as a failed command; that bound is 75, not 6.
TEST_F(SNUtilTest, IncompleteAnswersGiveUpAtTheBound) {
  quorcli_.On(kBareMetalArgs, FakeToolReply{R"({"Local Endpoint Address":"169.254.0.2"})", "", 0});
  EXPECT_TRUE(InChild([&] {
    UseFakeTool();
    LogCapture capture;
    EXPECT_FALSE(SNUtil::Init());
    EXPECT_EQ(Runs(), 75u);
    // Warned at attempts 0, 5, ... 70, each with the address of that attempt only.
    EXPECT_EQ(CountPrefix(capture, level::kWarning, "Host IP and/or SN IP not found after "), 15u);
    // Only one SmartNIC address appears after 70 retries, so addresses from earlier attempts do
    // not pile up.
    EXPECT_EQ(CountAt(capture, level::kWarning, "Host IP and/or SN IP not found after 70 retries,Host IP: , SN IP: 169.254.0.2"), 1u);
    EXPECT_EQ(CountAt(capture, level::kWarning,
                      "SNUtil::Init: giving up after 0 failed commands and 75 incomplete answers"),
              1u);
    EXPECT_FALSE(SNUtil::IsInitDone());
    EXPECT_EQ(SNUtil::GetNodePersona(), PERSONA_OTHER);
    EXPECT_EQ(SNUtil::GetNumSmartNICs(), 0u);
    // The SmartNIC address was in every answer, yet giving up leaves neither address behind.
    EXPECT_EQ(SNUtil::GetSNMgmtIPOnSN(), "");
    EXPECT_EQ(SNUtil::GetSNHostMgmtIPOnSN(), "");
    EXPECT_EQ(SNUtil::GetSNUUIDOnSN(), "");

    // The outcome holds for the process: a later Init returns at once without a run.
    quorcli_.On(kBareMetalArgs, FakeToolReply{kGoodAnswer, "", 0});
    // The tool would now give a complete answer, so false together with the unchanged 75 runs
    // shows that the command was not tried again.
    EXPECT_FALSE(SNUtil::Init());
    EXPECT_EQ(SNUtil::GetNodePersona(), PERSONA_OTHER);
    EXPECT_EQ(Runs(), 75u);
    EXPECT_EQ(CountAt(capture, level::kWarning, "SNUtil::Init: discovery already failed"), 1u);
  }));
}

// Six runs are the first attempt and RETRY_CMD_EXEC_HOST_NUM_MAX = 5 retries. Output that cannot
// be parsed counts as a failed command even with exit status 0, and so does an array, even one
// that holds both addresses: the answer has to be an object.
TEST_F(SNUtilTest, FailedAndUnreadableAnswersGiveUpAfterSixRuns) {
  struct Row {
    const char* what;
    FakeToolReply reply;
    const char* warning;  // logged once per run
  } rows[] = {
      {"failing command", {"", "quorcli: no such plugin\n", 1}, "Fetching IP from quorcli failed"},
      {"invalid JSON", {"{\"Local Endpoint Address\":", "", 0}, "SNUtil: cannot parse "},
      {"no output", {"", "", 0}, "SNUtil: cannot parse "},
      {"JSON array", {R"([{"Local Endpoint Address":"1.2.3.4","Peer Transport Address":"1.2.3.5"}])", "", 0},
       "SNUtil: cannot parse "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kova::testing::TempDir other;
    // A new tool for each row starts its call list at zero, so the child can compare the size with
    // 6 directly.
    FakeTool quorcli(other.path(), "quorcli");
    quorcli.On(kBareMetalArgs, row.reply);
    EXPECT_TRUE(InChild([&] {
      // Set by hand because UseFakeTool would point the command at the fixture's tool instead of
      // this row's.
      bareMetalCmd = quorcli.path() + " " + kBareMetalArgs;
      RETRY_IP_FETCH_DELAY = 0;
      LogCapture capture;
      EXPECT_FALSE(SNUtil::Init());
      EXPECT_EQ(quorcli.Calls().size(), 6u);
      EXPECT_EQ(CountPrefix(capture, level::kWarning, row.warning), 6u);
      EXPECT_EQ(CountAt(capture, level::kWarning,
                        "SNUtil::Init: giving up after 6 failed commands and 0 incomplete answers"),
                1u);
      EXPECT_EQ(SNUtil::GetNodePersona(), PERSONA_OTHER);
      EXPECT_FALSE(SNUtil::IsInitDone());
    }));
  }
}

TEST(SNUtilTextTest, IdentifiersFromAddresses) {
  struct Row {
    const char* ip;
    uint32_t number;
    const char* uuid;
  } rows[] = {
      {"169.254.0.2", 0xA9FE0002u, "bbbbbbbb-0000-0000-0000-0000a9fe0002"},
      {"169.254.0.1", 0xA9FE0001u, "bbbbbbbb-0000-0000-0000-0000a9fe0001"},
      {"192.168.1.20", 0xC0A80114u, "bbbbbbbb-0000-0000-0000-0000c0a80114"},
      {"10.0.0.1", 0x0A000001u, "bbbbbbbb-0000-0000-0000-00000a000001"},
      {"255.255.255.255", 0xFFFFFFFFu, "bbbbbbbb-0000-0000-0000-0000ffffffff"},
      {"256.1.1.1", 0, "bbbbbbbb-0000-0000-0000-000000000000"},
      {"1.2.3", 0, "bbbbbbbb-0000-0000-0000-000000000000"},
      {"not an address", 0, "bbbbbbbb-0000-0000-0000-000000000000"},
      {"", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ip);
    EXPECT_EQ(SNUtil::IPAddressToInteger(row.ip), row.number);
    EXPECT_EQ(SNUtil::GetSNUUIDFromIP(row.ip), row.uuid);
  }
}

// One accepted name is the beginning of the other, so the whole text must be compared; a trailing
// blank or lower case already makes it PERSONA_OTHER.
TEST(SNUtilTextTest, PersonaFromText) {
  EXPECT_EQ(SNUtil::ParseNodePersonaFromStr("PERSONA_BRELL_SN_HOST"), PERSONA_SN_HOST);
  EXPECT_EQ(SNUtil::ParseNodePersonaFromStr("PERSONA_BRELL_SN"), PERSONA_SN);
  EXPECT_EQ(SNUtil::ParseNodePersonaFromStr("persona_brell_sn"), PERSONA_OTHER);
  EXPECT_EQ(SNUtil::ParseNodePersonaFromStr("PERSONA_BRELL_SN "), PERSONA_OTHER);
  EXPECT_EQ(SNUtil::ParseNodePersonaFromStr(""), PERSONA_OTHER);
}

TEST_F(SNUtilTest, HostSideDiscovery) {
  const std::string managed_a =
      R"({"Local Endpoint Address":"169.254.0.1","Transport Address":"169.254.0.2","Management State":"Managed"})";
  // The run counts tell the outcomes apart: 1 for a usable answer, an empty array included; 6 for
  // a command that fails or cannot be parsed (1 + 5 retries); 76 while some DPU is not managed (1
  // + 75 further passes). A managed DPU listed next to an unmanaged one appears in all 76 answers
  // and is still counted once.
  struct Row {
    const char* what;
    FakeToolReply reply;
    int found;
    size_t runs;
    const char* host_ip;  // first host address afterwards
    const char* sn_ip;
    const char* log;  // a warning or info line that must appear
  } rows[] = {
      {"one managed DPU", {"[" + managed_a + "]", "", 0}, 1, 1, "169.254.0.1", "169.254.0.2", "Num DPUs found 1"},
      {"state after both addresses stores at once",
       {R"([{"Local Endpoint Address":"10.0.0.1","Transport Address":"10.0.0.2","Management State":"Managed",
           "Local Endpoint Address":"10.9.9.9","Management State":"Unmanaged"}])",
        "", 0},
       1, 1, "10.0.0.1", "10.0.0.2", "Num DPUs found 1"},
      {"state first, addresses after",
       {R"([{"Management State":"Managed","Transport Address":"10.0.0.2","Local Endpoint Address":"10.0.0.1"}])", "",
        0},
       1, 1, "10.0.0.1", "10.0.0.2", "Num DPUs found 1"},
      {"unmanaged DPU after a managed one",
       {"[" + managed_a + R"(,{"Local Endpoint Address":"1.1.1.1","Management State":"Initializing"}])", "", 0}, 1, 76,
       "169.254.0.1", "169.254.0.2", "DPU not in managed state after 76 tries"},
      {"DPU without a state", {R"([{"Local Endpoint Address":"1.1.1.1"}])", "", 0}, 0, 76, "", "",
       "DPU not in managed state after 1 tries"},
      {"empty array", {"[]", "", 0}, 0, 1, "", "", "Num DPUs found 0"},
      {"failing command", {"", "no dpus\n", 2}, 0, 6, "", "", "On a Non smartnic host"},
      {"invalid JSON", {"[{", "", 0}, 0, 6, "", "", "On a Non smartnic host"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Replaces the previous row's answer, since every row uses the same arguments.
    quorcli_.On(kDpuListArgs, row.reply);
    // The rows share one tool, so the child looks at the growth of the call list rather than its
    // length.
    const size_t runs_before = Runs();
    EXPECT_TRUE(InChild([&] {
      UseFakeTool();
      LogCapture capture;
      EXPECT_EQ(SNUtil::InitMgmtIPsOnHost(), row.found);
      EXPECT_EQ(Runs() - runs_before, row.runs);
      EXPECT_EQ(SNUtil::GetSNHostMgmtIPOnSN(), row.host_ip);
      EXPECT_EQ(SNUtil::GetSNMgmtIPOnSN(), row.sn_ip);
      EXPECT_TRUE(capture.FindText(row.log)) << row.log;
      // Host-side discovery only fills the address lists; persona and initialised state are left
      // to Init.
      EXPECT_EQ(SNUtil::GetNodePersona(), PERSONA_UNKNOWN);
      EXPECT_FALSE(SNUtil::IsInitDone());
    }));
  }
}

// Each child starts with an empty record, but the file on disk outlives it. The case without a
// file therefore has to come first; the later children overwrite what is there.
TEST_F(SNUtilTest, ConfigurationFile) {
  EXPECT_TRUE(InChild([&] {
    UseFakeTool();
    // No file: false and one empty SmartNIC entry, which stays first.
    EXPECT_FALSE(SNUtil::InitMgmtIPsOnSNFromFile());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next call reads it.
    std::ofstream(tmpCfgFile) << "<config><sn_ip>10.1.1.1</sn_ip><host_ip>10.1.1.2</host_ip></config>\n";
    EXPECT_TRUE(SNUtil::InitMgmtIPsOnSNFromFile());
    EXPECT_EQ(SNUtil::GetSNMgmtIPOnSN(), "");
    EXPECT_EQ(SNUtil::GetSNHostMgmtIPOnSN(), "10.1.1.2");
    EXPECT_FALSE(SNUtil::IsInitDone());
    EXPECT_EQ(SNUtil::GetNodePersona(), PERSONA_UNKNOWN);
  }));
  EXPECT_TRUE(InChild([&] {
    UseFakeTool();
    std::ofstream(tmpCfgFile) << "<config><sn_ip>10.1.1.1</sn_ip></config>";
    EXPECT_TRUE(SNUtil::InitMgmtIPsOnSNFromFile());
    EXPECT_EQ(SNUtil::GetSNMgmtIPOnSN(), "10.1.1.1");
    EXPECT_EQ(SNUtil::GetSNHostMgmtIPOnSN(), "");
    // Appended, not replaced.
    std::ofstream(tmpCfgFile) << "<config><sn_ip>10.3.3.3</sn_ip><host_ip>10.3.3.4</host_ip></config>";
    EXPECT_TRUE(SNUtil::InitMgmtIPsOnSNFromFile());
    EXPECT_EQ(SNUtil::GetSNMgmtIPOnSN(), "10.1.1.1");
    EXPECT_EQ(SNUtil::GetSNHostMgmtIPOnSN(), "");
  }));
  EXPECT_TRUE(InChild([&] {
    UseFakeTool();
    LogCapture capture;
    // The unclosed sn_ip element makes the XML invalid; the address in it must not reach the list
    // although it comes before the error.
    std::ofstream(tmpCfgFile) << "<config><sn_ip>10.1.1.1</config>";
    EXPECT_FALSE(SNUtil::InitMgmtIPsOnSNFromFile());
    EXPECT_EQ(CountPrefix(capture, level::kWarning, "SNUtil: cannot parse " + tmpCfgFile + " output: "), 1u);
    EXPECT_EQ(SNUtil::GetSNMgmtIPOnSN(), "");
    EXPECT_EQ(SNUtil::GetSNHostMgmtIPOnSN(), "");
  }));
}

}  // namespace
