// SNPnic against a fake murvet first on PATH.
#include "smartnic/sn_pnic.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/fake_tool.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace kova {
namespace smartnic {
namespace demux {
namespace {

using testing::FakeTool;
using testing::FakeToolReply;
using testing::LogCapture;
using testing::ScopedLogLevel;
using List = std::list<std::string>;

constexpr char kTag[] = "errorCode:SNDEMUXEC000";

// The comparison is exact in every field. A count of 2u below therefore means two separate
// messages of the same text under the same tag.
size_t CountAt(const LogCapture& capture, int lvl, const std::string& text, const std::string& tag = "") {
  size_t n = 0;
  for (const auto& m : capture.Messages()) {
    n += m.level == lvl && m.component == "sndemux" && m.text == text && m.tag == tag;
  }
  return n;
}

class SNPnicTest : public testing::TempDirTest {
 protected:
  // The portset listing mixes the shapes a line can take: a trailing slash, a further path piece,
  // a foreign name, an empty line and leading slashes. zolnic3 is an uplink of two portsets, so
  // the order of the search shows. The plexaPort replies cover a repeated key, a key on the first
  // line only and no output.
  SNPnicTest() : murvet_(dir(), "murvet"), path_(dir()) {
    murvet_.On("-e ls /net/portsets/",
               {"PlexaPortset-0/\nPlexaPortset-1/ports/\nvSwitch0/\n\n//PlexaPortset-2\n", "", 0});
    murvet_.On("-e ls /net/portsets/PlexaPortset-0/uplinks/", {"zolnic3/\nlo0/\nzolnic5/\n", "", 0});
    murvet_.On("-e ls /net/portsets/PlexaPortset-1/uplinks/", {"zolnic4/\nzolnic3/\n", "", 0});
    murvet_.On("-e ls /net/portsets/PlexaPortset-2/uplinks/", {"zolnic6/\n", "", 0});
    murvet_.On("-e get /net/portsets/PlexaPortset-1/uplinks/zolnic4/plexaPort",
               {"plexaPort {\n   plexaSwitchId :  a b  \n   plexaSwitchId : second\n}\n", "", 0});
    murvet_.On("-e get /net/portsets/PlexaPortset-0/uplinks/zolnic3/plexaPort",
               {"plexaSwitchId: on the heading line\n   portId: 7\n", "", 0});
    murvet_.On("-e get /net/portsets/PlexaPortset-0/uplinks/zolnic5/plexaPort", {"", "", 0});
  }

  size_t Calls(const std::string& args) const {
    size_t n = 0;
    for (const auto& c : murvet_.Calls()) n += c == args;
    return n;
  }

  // Construction follows this order: log capture and level first, then the fake tool, and the PATH
  // prefix last. Destruction runs the other way, so PATH stops naming the directory before the
  // tool object is gone.
  LogCapture capture_;
  ScopedLogLevel level_{library_log_level, log_level::kTrace};
  FakeTool murvet_;
  testing::ScopedPathPrefix path_;
};

TEST_F(SNPnicTest, ListingsKeepTheFirstPieceWithTheFilter) {
  SNPnic pnic;
  // The entry put in beforehand shows that names are appended and the caller's list is not
  // cleared.
  List names = {"kept"};
  pnic.GetPortsetNames(names);
  EXPECT_EQ(names, (List{"kept", "PlexaPortset-0", "PlexaPortset-1", "PlexaPortset-2"}));
  EXPECT_EQ(CountAt(capture_, log_level::kDebug, "Command is murvet -e ls /net/portsets/"), 1u);
  EXPECT_EQ(CountAt(capture_, log_level::kDebug, "Got name PlexaPortset-1"), 1u);

  List uplinks;
  pnic.GetPnicNames("PlexaPortset-0", uplinks);
  EXPECT_EQ(uplinks, (List{"zolnic3", "zolnic5"}));
  EXPECT_EQ(CountAt(capture_, log_level::kDebug, "Got name zolnic3"), 1u);

  List any;
  // An empty filter lets every name through, so vSwitch0 appears here though GetPortsetNames
  // leaves it out. "PlexaPortset-1/ports/" shrinks to its first piece, and "//PlexaPortset-2"
  // loses its leading slashes.
  pnic.GetNames("murvet -e ls /net/portsets/", "", any);
  EXPECT_EQ(any, (List{"PlexaPortset-0", "PlexaPortset-1", "vSwitch0", "PlexaPortset-2"}));  // the empty line is dropped
}

TEST_F(SNPnicTest, SwitchIdOfAnUplink) {
  SNPnic pnic;
  std::string id = "caller's";
  EXPECT_TRUE(pnic.GetPLEXAIDByPnicName("zolnic4", id));
  // The first plexaSwitchId line wins over "second". Its value " a b  " loses the outer blanks and
  // keeps the inner one.
  EXPECT_EQ(id, "a b");
  EXPECT_EQ(CountAt(capture_, log_level::kDebug, "Found PLEXA ID a b for pnic zolnic4"), 1u);
  EXPECT_EQ(CountAt(capture_, log_level::kDebug,
                    "The command for zolnic property is murvet -e get /net/portsets/PlexaPortset-1/uplinks/zolnic4/plexaPort"),
            1u);
}

TEST_F(SNPnicTest, SwitchIdEdgeCases) {
  // The result tells whether a portset has the uplink, not whether an id was read: zolnic3 and
  // zolnic5 give true while the id stays as it was. The search lists uplinks portset by portset
  // and stops at the first match, so a hit in PlexaPortset-0 costs one listing and a miss costs
  // all three.
  struct Row {
    const char* pnic;
    bool result;
    std::vector<std::string> property_calls;  // plexaPort reads run
    size_t uplink_listings;
  } rows[] = {
      // The key only on the heading line; the first portset wins, later ones are not listed.
      {"zolnic3", true, {"-e get /net/portsets/PlexaPortset-0/uplinks/zolnic3/plexaPort"}, 1},
      // No plexaSwitchId line at all.
      {"zolnic5", true, {"-e get /net/portsets/PlexaPortset-0/uplinks/zolnic5/plexaPort"}, 1},
      // An uplink of no portset, and a name that is only part of one.
      {"zolnic9", false, {}, 3},
      {"zolnic", false, {}, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pnic);
    // The fake's record of calls grows across the rows, so the calls made before this row are
    // remembered and cut off below.
    std::vector<std::string> before = murvet_.Calls();
    SNPnic pnic;
    std::string id = "unchanged";
    EXPECT_EQ(pnic.GetPLEXAIDByPnicName(row.pnic, id), row.result);
    EXPECT_EQ(id, "unchanged");
    std::vector<std::string> calls = murvet_.Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<long>(before.size()));
    std::vector<std::string> property_calls;
    size_t listings = 0;
    for (const auto& c : calls) {
      if (c.find("/plexaPort") != std::string::npos) property_calls.push_back(c);
      // A plexaPort read has "/uplinks/" in its path too, so the "-e ls " prefix is needed to
      // count listings alone. The portset listing has the prefix but not the path piece.
      listings += c.find("/uplinks/") != std::string::npos && c.rfind("-e ls ", 0) == 0;
    }
    EXPECT_EQ(property_calls, row.property_calls);
    EXPECT_EQ(listings, row.uplink_listings);
  }
}

TEST_F(SNPnicTest, UnsafeNamesAreRefusedAndNothingRuns) {
  // The current directory is where a "touch x" run by a shell would leave its file, so it must be
  // the directory that File("x") looks in.
  ASSERT_EQ(chdir(dir().c_str()), 0);
  for (const std::string name : {"zolnic0;touch x", "../x", "a b", "", "zolnic0$(touch x)", "z\nx"}) {
    SCOPED_TRACE(name);
    capture_.Clear();
    SNPnic pnic;
    List names;
    pnic.GetPnicNames(name, names);
    EXPECT_TRUE(names.empty());
    std::string id = "unchanged";
    EXPECT_FALSE(pnic.GetPLEXAIDByPnicName(name, id));
    EXPECT_EQ(id, "unchanged");
    // Two refusals are expected for each name, one from GetPnicNames and one from
    // GetPLEXAIDByPnicName, both with the same text and tag.
    EXPECT_EQ(CountAt(capture_, log_level::kError, "Refusing unsafe name " + name, kTag), 2u);
  }
  EXPECT_TRUE(murvet_.Calls().empty());
  EXPECT_NE(access(File("x").c_str(), F_OK), 0);

  // A portset name the listing itself gives is checked before it goes into a command.
  murvet_.On("-e ls /net/portsets/", {"PlexaPortset-0;touch x/\n", "", 0});
  SNPnic pnic;
  std::string id;
  EXPECT_FALSE(pnic.GetPLEXAIDByPnicName("zolnic3", id));
  // The name is checked after its trailing slash has been cut, so the message ends in "touch x".
  EXPECT_EQ(CountAt(capture_, log_level::kError, "Refusing unsafe name PlexaPortset-0;touch x", kTag), 1u);
  // The single call is the portset listing itself. The refused name stops the search before any
  // uplink listing or plexaPort read.
  EXPECT_EQ(murvet_.Calls().size(), 1u);
  EXPECT_NE(access(File("x").c_str(), F_OK), 0);
  ASSERT_EQ(chdir("/"), 0);
}

// Leaves no descriptor free below the limit, so the next pipe cannot be made.
void ExhaustDescriptors() {
  // The lowest free number becomes the limit: if dup gives 7, then 0 to 6 are all taken, and a
  // limit of 7 forbids everything from 7 up. Should dup itself fail, no number is free and the
  // limit becomes 0.
  int lowest = dup(0);
  if (lowest >= 0) close(lowest);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(lowest < 0 ? 0 : lowest);
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(SNPnicTest, ShellThatCannotStartIsAnErrorUnderTheTag) {
  // Limits belong to the process, so this must happen in a child. The capture is set up before the
  // descriptors run out, and the listings come after.
  testing::ChildResult r = testing::RunInChild([&] {
    LogCapture capture;
    ScopedLogLevel lvl(library_log_level, log_level::kTrace);
    ExhaustDescriptors();
    SNPnic pnic;
    List names;
    pnic.GetPortsetNames(names);
    std::string id = "unchanged";
    const bool found = pnic.GetPLEXAIDByPnicName("zolnic4", id);
    const size_t errors = CountAt(capture, log_level::kError,
                                  "Pipe open failed with error 24 for command murvet -e ls /net/portsets/", kTag);
    // Both calls begin with the portset listing and each fails there once, which makes two errors.
    // The exit status carries the combined result to the parent.
    _exit(names.empty() && !found && id == "unchanged" && errors == 2 ? 0 : 1);
  });
  EXPECT_TRUE(r.ExitedWith(0)) << r.output;
  EXPECT_TRUE(murvet_.Calls().empty());
}

}  // namespace
}  // namespace demux
}  // namespace smartnic
}  // namespace kova
