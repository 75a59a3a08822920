// The SNMP trap reporter over a fixture tree under the path root: the trap file's rows and
// name, the wake-up byte, the skips and warnings, and the safe file handling (no overwrite, no
// link followed, no line or path injection).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/filesystem.hpp>

#include "common/timer.h"
#include "monitoring/detail/path_root.h"
#include "monitoring/log.h"
#include "monitoring/snmp_reporter.h"
#include "snutil/sn_util.h"
#include "testing/log_capture.h"
#include "testing/monitoring/catalogue_files.h"
#include "testing/monitoring/control_socket_listener.h"
#include "testing/monitoring/recording_event_source.h"
#include "testing/mount_namespace.h"
#include "testing/snutil/local_smartnic.h"
#include "testing/temp_dir.h"

namespace kova {
namespace monitoring {
namespace {

namespace fs = boost::filesystem;
using kova::testing::WriteTextFile;

// An absolute path as the reporter knows it; the fixture prepends dir() to place the file in its
// own tree.
const char kVarbinds[] = "/opt/ostrim/kova-monitoring/python/kova_monitoring/varbinds.json";

// SNUtil learns the SmartNIC once per process.
class SmartNicEnvironment : public ::testing::Environment {
 public:
  // Runs before the first test. The expected file names contain SNUtil::GetSNUUIDOnSN(), so the
  // SmartNIC must be known by then.
  void SetUp() override { ASSERT_TRUE(kova::testing::LearnLocalSmartNic()); }
};
::testing::Environment* const kSmartNic = ::testing::AddGlobalTestEnvironment(new SmartNicEnvironment);

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Each test gets its own tree with a spool directory, a varbinds file and a node type file. A test
// that wants one of them missing removes it after SetUp and before it constructs the reporter.
class SnmpReporterTest : public kova::testing::TempDirTest {
 protected:
  void SetUp() override {
    detail::SetPathRootForTest(dir());
    spool = dir() + "/var/spool/snmp/";
    fs::create_directories(spool);
    fs::create_directories(dir() + "/var/run");
    // The context key vm-name finds its OID under VM_NAME_OID. No other key is mapped, so a
    // context key such as other gets a warning and no row.
    WriteTextFile(dir() + kVarbinds, R"({"VM_NAME_OID": "1.3.6.1.4.1.4417.120.1.2.1"})");
    // The first node-type line decides, so the kova-edge line after it must have no effect.
    WriteTextFile(dir() + "/etc/kova_issue", "name x\nnode-type kova-kvm\nnode-type kova-edge\n");
  }
  // The path root is not part of the fixture object, so without this reset it would still name
  // this test's directory afterwards.
  void TearDown() override { detail::SetPathRootForTest(""); }

  // Sets a node uuid because the reporter writes no trap without one, as the empty node uuid case
  // below shows.
  std::unique_ptr<kova::testing::RecordingEventSource> Source() {
    std::unique_ptr<kova::testing::RecordingEventSource> s(new kova::testing::RecordingEventSource(timers));
    s->GetNodeInfoHelper().SetNodeUuid(kNode);
    return s;
  }
  // Builds a new Config on each call, so a test can change its own freely. The two OIDs end in 12
  // and 13, which lets a test tell from the file name which transition was reported.
  static boost::shared_ptr<Config> Definition() {
    auto c = ConfigFromCatalogue("k", kova::testing::CatalogueEntry(9, 12), 9, "src-1");
    c->event_true_snmp_oid = "1.3.6.1.4.1.4417.120.2.0.12";
    c->event_false_snmp_oid = "1.3.6.1.4.1.4417.120.2.0.13";
    c->event_type = "port_flap";
    c->severity = "warning";
    return c;
  }
  static boost::shared_ptr<ReportedEvent> Event(boost::shared_ptr<Config> c, bool status = true,
                                                const std::string& context = "") {
    boost::uuids::uuid id{};
    // Bytes a0 to af, so the uuid prints as a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf and a byte out of
    // order would show.
    for (size_t i = 0; i < 16; ++i) id.data[i] = static_cast<uint8_t>(0xa0 + i);
    return boost::make_shared<ReportedEvent>(id, c, status, context);
  }
  std::vector<std::string> Files(const std::string& suffix = "") const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(spool)) {
      std::string name = e.path().filename().string();
      // The size test comes first because the subtraction would wrap around for a name shorter
      // than the suffix.
      if (suffix.empty() || (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0))
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static constexpr const char* kNode = "11111111-2222-3333-4444-555555555555";
  kova::NoopTimerFactory timers;
  std::string spool;
};

// The stamp in a trap's file name counts microseconds from 1400-01-01. From there to 1970 it is
// 208188 days, or 17987443200000000 microseconds; adding the time since 1970 keeps the number at
// 17 digits for present dates.
int64_t MicrosSince1400(std::chrono::system_clock::time_point t) {
  const boost::posix_time::ptime epoch(boost::gregorian::date(1400, 1, 1));
  const boost::posix_time::ptime unix(boost::gregorian::date(1970, 1, 1));
  return (unix - epoch).total_microseconds() +
         std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Follows a true and then a false transition from Report to the file and the wake-up byte. The
// listener must exist before the first report, or the wake-up would find nothing to connect to.
TEST_F(SnmpReporterTest, TrapFileRowsNameAndWakeUp) {
  kova::testing::ControlSocketListener listener(dir() + "/var/run/snmp.ctl");
  auto source = Source();
  SnmpReporter reporter(*source);
  // Three outcomes for a context key: vm-name becomes a row, entity_id adds none, and other adds
  // none and is warned about.
  auto event = Event(Definition(), true, R"({"vm-name": "web1", "entity_id": "e", "other": "o"})");
  kova::testing::LogCapture capture;
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(reporter.Report(event));
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(listener.WaitForBytes(1, std::chrono::seconds(10)));
  EXPECT_EQ(listener.Bytes(), "N");
  EXPECT_EQ(capture.CountText("OTHER_OID is an invalid key for context"), 1u);
  auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  // The 6 and 12 repeat the trap's second and third lines, 12 being what follows .0. in
  // event_true_snmp_oid. Then come 4417, the source id and the SmartNIC's uuid.
  const std::string tail = "_6_12_4417_src-1_" + SNUtil::GetSNUUIDOnSN() + ".trp";
  const std::string& name = files[0];
  ASSERT_GT(name.size(), tail.size());
  EXPECT_EQ(name.substr(name.size() - tail.size()), tail);
  const std::string stampText = name.substr(0, name.size() - tail.size());
  EXPECT_EQ(stampText.size(), 17u);
  int64_t stamp = std::stoll(stampText);
  EXPECT_GE(stamp, MicrosSince1400(before) - 1000000);
  EXPECT_LE(stamp, MicrosSince1400(after) + 1000000);

  auto lines = Lines(spool + name);
  // Three header lines, seven fixed rows, one row for vm-name and the closing semicolon make 12.
  // Each row holds an OID, a type and a value, separated by bars.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], ".1.3.6.1.4.1.4417.120.2");
  EXPECT_EQ(lines[1], "6");
  EXPECT_EQ(lines[2], "12");
  const std::string timePrefix = ".1.3.6.1.4.1.4417.120.1.1.1|100|";
  ASSERT_EQ(lines[3].substr(0, timePrefix.size()), timePrefix);
  const std::string timeText = lines[3].substr(timePrefix.size());
  // Fourteen digits of date and time, a dot and three digits of milliseconds: 14 + 1 + 3 = 18.
  ASSERT_EQ(timeText.size(), 18u);
  EXPECT_EQ(timeText[14], '.');
  EXPECT_EQ(timeText.find_first_not_of("0123456789."), std::string::npos);
  // from_iso_string wants a T between date and time, so 20261228020000.000 is parsed as
  // 20261228T020000.000.
  boost::posix_time::ptime written = boost::posix_time::from_iso_string(timeText.substr(0, 8) + "T" + timeText.substr(8));
  auto nowUtc = boost::posix_time::microsec_clock::universal_time();
  EXPECT_LT(std::abs((nowUtc - written).total_milliseconds()), 2000);
  EXPECT_EQ(lines[4], ".1.3.6.1.4.1.4417.120.1.1.2|2|9");
  EXPECT_EQ(lines[5], ".1.3.6.1.4.1.4417.120.1.1.3|4|port_flap");
  EXPECT_EQ(lines[6], ".1.3.6.1.4.1.4417.120.1.1.4|2|4");
  EXPECT_EQ(lines[7], std::string(".1.3.6.1.4.1.4417.120.1.1.5|4|") + kNode);
  EXPECT_EQ(lines[8], ".1.3.6.1.4.1.4417.120.1.1.6|2|3");
  EXPECT_EQ(lines[9], ".1.3.6.1.4.1.4417.120.1.1.21|4|a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
  EXPECT_EQ(lines[10], ".1.3.6.1.4.1.4417.120.1.2.1|4|web1");
  EXPECT_EQ(lines[11], ";");

  // The false transition takes event_false_snmp_oid, hence 13 in the name. It has no context, so
  // there is one row fewer and the file has 11 lines.
  auto clear = Event(Definition(), false);
  ASSERT_TRUE(reporter.Report(clear));
  ASSERT_TRUE(listener.WaitForBytes(2, std::chrono::seconds(10)));
  files = Files("_6_13_4417_src-1_" + SNUtil::GetSNUUIDOnSN() + ".trp");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Lines(spool + files[0]).size(), 11u);
  EXPECT_TRUE(Files(".tmp").empty());
}

TEST_F(SnmpReporterTest, VariantsOfOneTransition) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string context;
    bool nodeUuid;
    bool report;   // Report's result
    int lines;     // -1: no file
    std::string line2, line6, fileNamePart;
  };
  // Report returns true with no file for major severity and for an empty node uuid, but false when
  // the definition's disallow or suppress flag is set. An OID without .0. still gives a trap, with
  // an empty third line and therefore two underscores in a row in the file name.
  const Case cases[] = {
      {"notice", [](Config& c) { c.severity = "notice"; }, "", true, true, 11, "12", ".1.3.6.1.4.1.4417.120.1.1.4|2|5", "_6_12_4417_"},
      {"major", [](Config& c) { c.severity = "major"; }, "", true, true, -1, "", "", ""},
      {"empty node uuid", [](Config&) {}, "", false, true, -1, "", "", ""},
      {"no .0.", [](Config& c) { c.event_true_snmp_oid = "1.3.6.1"; }, "", true, true, 11, "", ".1.3.6.1.4.1.4417.120.1.1.4|2|4", "_6__4417_"},
      {"not JSON", [](Config&) {}, "{not json", true, true, 11, "12", ".1.3.6.1.4.1.4417.120.1.1.4|2|4", "_6_12_4417_"},
      {"newline in a value", [](Config& c) { c.event_type = "a\nb\r"; }, R"({"vm-name": "x\ny\u001b"})", true, true, 12, "12", ".1.3.6.1.4.1.4417.120.1.1.4|2|4", "_6_12_4417_"},
      {"disallowed", [](Config& c) { c.disallow_snmp_trap = true; }, "", true, false, -1, "", "", ""},
      {"suppressed", [](Config& c) { c.suppress_snmp_trap = true; }, "", true, false, -1, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(spool);
    fs::create_directories(spool);
    auto source = Source();
    if (!c.nodeUuid) source->GetNodeInfoHelper().SetNodeUuid("");
    SnmpReporter reporter(*source);
    auto definition = Definition();
    c.change(*definition);
    auto event = Event(definition, true, c.context);
    kova::testing::LogCapture capture;
    EXPECT_EQ(reporter.Report(event), c.report);
    if (!c.report) {
      EXPECT_EQ(capture.Count(), 0u) << "silently";
    }
    auto files = Files(".trp");
    if (c.lines < 0) {
      EXPECT_TRUE(files.empty());
      continue;
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find(c.fileNamePart), std::string::npos) << files[0];
    auto lines = Lines(spool + files[0]);
    ASSERT_EQ(static_cast<int>(lines.size()), c.lines);
    EXPECT_EQ(lines[2], c.line2);
    EXPECT_EQ(lines[6], c.line6);
    if (std::string(c.name) == "no .0.") {
      EXPECT_EQ(lines[0], ".");
    }
    if (std::string(c.name) == "newline in a value") {
      // Each control character becomes one space, so a, newline, b, carriage return is written as
      // a, space, b, space. A raw newline would split the row in two and upset the line count.
      EXPECT_EQ(lines[5], ".1.3.6.1.4.1.4417.120.1.1.3|4|a b ");
      EXPECT_EQ(lines[10], ".1.3.6.1.4.1.4417.120.1.2.1|4|x y ");
    }
  }
}

// An unknown type gives -1 and ends the search: with other on the first line, the kova-edge line
// after it does not turn the result into 1.
TEST_F(SnmpReporterTest, NodeTypeIdFromTheFirstNodeTypeLine) {
  const struct {
    const char* text;
    const char* id;
  } cases[] = {
      {"node-type kova-manager\n", "0"}, {"node-type kova-edge\n", "1"},   {"node-type kova-brelli\n", "2"},
      {"node-type kova-rhelkvm\n", "3"}, {"node-type kova-talvo\n", "4"},  {"node-type kova-merrin\n", "5"},
      {"node-type kova-drosk\n", "6"},   {"node-type other\nnode-type kova-edge\n", "-1"},
      {"no such line\n", "-1"},
  };
  auto source = Source();
  for (const auto& c : cases) {
    WriteTextFile(dir() + "/etc/kova_issue", c.text);
    SnmpReporter reporter(*source);
    EXPECT_EQ(reporter.GetNodeTypeId(), c.id) << c.text;
  }
}

TEST_F(SnmpReporterTest, MissingVarbindsSilenceTheReporter) {
  fs::remove(dir() + kVarbinds);
  auto source = Source();
  // The capture starts before the reporter is built, because the warning comes from the
  // constructor. The count stays at 1 across both reports.
  kova::testing::LogCapture capture;
  SnmpReporter reporter(*source);
  EXPECT_EQ(capture.CountText("No SNMP traps will be generated."), 1u);
  auto event = Event(Definition());
  EXPECT_FALSE(reporter.Report(event));
  EXPECT_FALSE(reporter.Report(event));
  EXPECT_EQ(capture.CountText("No SNMP traps will be generated."), 1u);
  EXPECT_TRUE(Files().empty());
}

TEST_F(SnmpReporterTest, MissingSpoolWarnsOncePer300Seconds) {
  fs::remove_all(spool);
  auto source = Source();
  SnmpReporter reporter(*source);
  kova::testing::LogCapture capture;
  auto event = Event(Definition());
  EXPECT_FALSE(reporter.Report(event));
  EXPECT_FALSE(reporter.Report(event));
  EXPECT_EQ(capture.CountText("/var/spool/snmp/ does not exist. Bailing out."), 1u);
  // Shifts the remembered warning time instead of sleeping; once 300 seconds have passed, the next
  // failure is logged again.
  reporter.MoveLastSpoolWarningBackForTest(300);
  EXPECT_FALSE(reporter.Report(event));
  EXPECT_EQ(capture.CountText("/var/spool/snmp/ does not exist. Bailing out."), 2u);
}

// A failed wake-up does not undo the trap: with nobody on the socket Report still returns true and
// the file remains in the spool.
TEST_F(SnmpReporterTest, WithoutControlSocketTheTrapStaysAndOneWarning) {
  auto source = Source();
  SnmpReporter reporter(*source);
  kova::testing::LogCapture capture;
  auto event = Event(Definition());
  EXPECT_TRUE(reporter.Report(event));
  EXPECT_EQ(Files(".trp").size(), 1u);
  EXPECT_EQ(capture.CountText("SnmpReporter: error connecting to /var/run/snmp.ctl."), 1u);
}

TEST_F(SnmpReporterTest, TrapsOfOneMicrosecondNeverOverwriteAndLinksAreNotFollowed) {
  kova::testing::ControlSocketListener listener(dir() + "/var/run/snmp.ctl");
  auto source = Source();
  SnmpReporter reporter(*source);
  const boost::posix_time::ptime fixed(boost::gregorian::date(2026, 12, 28), boost::posix_time::hours(2));
  // The clock stands still, so both traps ask for the same stamp and the reporter itself has to
  // make the names differ.
  reporter.SetClockForTest([fixed] { return fixed; });
  const int64_t stamp = (fixed - boost::posix_time::ptime(boost::gregorian::date(1400, 1, 1))).total_microseconds();
  const std::string tail = "_6_12_4417_src-1_" + SNUtil::GetSNUUIDOnSN();
  // A link planted at the second trap's name.
  const std::string victim = dir() + "/victim";
  WriteTextFile(victim, "keep");
  // The first trap takes stamp. The second finds that used, meets the link at stamp + 1 and goes
  // on to stamp + 2. Writing through the link would replace the text in victim.
  ASSERT_EQ(symlink(victim.c_str(), (spool + std::to_string(stamp + 1) + tail + ".tmp").c_str()), 0);
  auto event = Event(Definition());
  ASSERT_TRUE(reporter.Report(event));
  ASSERT_TRUE(reporter.Report(event));
  ASSERT_TRUE(listener.WaitForBytes(2, std::chrono::seconds(10)));
  EXPECT_EQ(Files(".trp"), (std::vector<std::string>{std::to_string(stamp) + tail + ".trp",
                                                       std::to_string(stamp + 2) + tail + ".trp"}));
  std::ifstream in(victim);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep");
}

TEST_F(SnmpReporterTest, AHostileSourceIdStaysInsideTheSpool) {
  auto source = Source();
  SnmpReporter reporter(*source);
  auto definition = Definition();
  // The six characters of ../../ and the newline and slash after x each become an underscore. The
  // 4096 letters exceed the 255 bytes that Linux file systems commonly allow for a name.
  definition->source_id = "../../x\n/" + std::string(4096, 'a');
  auto event = Event(definition);
  ASSERT_TRUE(reporter.Report(event));
  auto files = Files(".trp");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].find("_4417_" + std::string(6, '_') + "x__"), std::string::npos) << files[0];
  // This is where ../../x would land if it were resolved from the spool.
  EXPECT_FALSE(fs::exists(dir() + "/var/x"));
  // The part is cut at 128 characters: nine for the start up to the slash, then 119 letters.
  EXPECT_EQ(SnmpReporter::FileNamePart(definition->source_id).size(), 128u);
  EXPECT_EQ(SnmpReporter::FileNamePart("a..b/c\x01"), "a__b_c_");
}

// The specific part of the trap identifier names the file too: a '/' or ".." in it must neither
// lose the trap nor leave the spool; the trap's third line keeps it as it is.
TEST_F(SnmpReporterTest, ASlashInTheTrapIdentifierStillWritesTheTrap) {
  const struct {
    const char* oid;
    const char* specific;
    const char* namePart;
  } cases[] = {{"1.3.6.1.4.1.4417.120.2.0.1/2", "1/2", "_6_1_2_4417_"},
               {"1.3.6.1.4.1.4417.120.2.0.../../x", "../../x", "_6_______x_4417_"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oid);
    // Clears the whole of /var/spool, not just the snmp directory, since the last check counts its
    // entries and expects one.
    fs::remove_all(dir() + "/var/spool");
    fs::create_directories(spool);
    auto source = Source();
    SnmpReporter reporter(*source);
    auto definition = Definition();
    definition->event_true_snmp_oid = c.oid;
    auto event = Event(definition);
    kova::testing::LogCapture capture;
    EXPECT_TRUE(reporter.Report(event));
    EXPECT_FALSE(capture.FindText("Error writing snmp trap file"));
    auto files = Files(".trp");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find(c.namePart), std::string::npos) << files[0];
    EXPECT_EQ(Lines(spool + files[0])[2], c.specific);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir() + "/var/spool"), fs::directory_iterator()), 1);
  }
}

TEST_F(SnmpReporterTest, AFullSpoolLeavesNoFileAndSendsNoByte) {
  const std::string why = kova::testing::MountNamespaceUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  EXPECT_TRUE(kova::testing::InPrivateMounts({}, [&] {
    // A small tmpfs on the spool, filled to its last byte.
    ASSERT_EQ(mount("kova-test", spool.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << strerror(errno);
    const std::string filler = spool + "filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    // Whole blocks first, then single bytes to use up any remainder. ENOSPC then shows that the
    // writes stopped because the file system was full.
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "x", 1) == 1) {
    }
    // Checked before close, which may overwrite errno.
    ASSERT_EQ(errno, ENOSPC);
    // Closed before the unlink below, because a file that is still open keeps its space even
    // without a name.
    close(fd);

    // No listener yet: a wake-up attempt would show as the connect warning.
    auto source = Source();
    SnmpReporter reporter(*source);
    kova::testing::LogCapture capture;
    auto event = Event(Definition());
    reporter.Report(event);  // its result says the event was handled, not that a trap was written
    EXPECT_EQ(Files(), std::vector<std::string>{"filler"}) << "no .tmp and no .trp left";
    EXPECT_EQ(capture.CountText("Error writing snmp trap file: "), 1u);
    EXPECT_EQ(capture.CountText("SnmpReporter: error connecting to /var/run/snmp.ctl."), 0u);
    // With room again the next trap goes through and wakes the agent.
    kova::testing::ControlSocketListener listener(dir() + "/var/run/snmp.ctl");
    ASSERT_EQ(unlink(filler.c_str()), 0);
    EXPECT_TRUE(reporter.Report(event));
    ASSERT_TRUE(listener.WaitForBytes(1, std::chrono::seconds(10)));
    EXPECT_EQ(Files(".trp").size(), 1u);
    EXPECT_EQ(listener.Bytes(), "N");
  }));
}

}  // namespace
}  // namespace monitoring
}  // namespace kova
