// The stall callback, called directly with chosen reports over the test node kind: the
// "blocked since" line, one live core per blocked episode and dispatcher from 900 s on, the
// bounded store, and the failures that leave the episode open.
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/node.h"
#include "runtime/asio_kova_provider_impl.h"
#include "testing/log_capture.h"
#include "testing/runtime/provider_fixtures.h"
#include "testing/temp_dir.h"

namespace kova {
namespace {

using kova::testing::LogCapture;
using kova::testing::ProviderOptions;
using kova::testing::ScopedLogLevel;
using kova::testing::TestNode;

class LiveCoreTest : public ::testing::Test {
 protected:
  // The default argument gives the test framework the constructor without parameters it needs, and
  // lets the derived fixture below switch live cores off.
  explicit LiveCoreTest(bool livecore = true) : provider_(ProviderOptions(false, livecore), "livecore") {}

  AsioKovaProvider::impl& impl() { return AsioKovaProviderTestAccess::Impl(provider_); }
  // Stands in for the stall detection: duration and probe number are passed in, so a test of 900
  // seconds takes no time.
  void Report(bool internal, long since, unsigned long probe) {
    // The cast gives both branches of the conditional one type, so it yields a reference to one of
    // the two dispatchers.
    impl().on_stall(internal ? static_cast<Dispatcher&>(impl().internal_dispatcher_) : impl().user_dispatcher_,
                    std::chrono::seconds(since), probe);
  }
  // The "live-" files of the core directory, sorted.
  std::vector<std::string> Cores() {
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(cores_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.compare(0, 5, "live-") == 0) names.push_back(name);
    }
    // Directory iteration has no defined order.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The order of the members matters: log capture, core directory and node exist before the
  // provider is built, and the provider is destroyed first.
  ScopedLogLevel core_{core::library_log_level, 6};
  LogCapture logs_;
  kova::testing::TempDir cores_;
  kova::testing::ScopedTestNode node_{cores_.path()};
  AsioKovaProvider provider_;
};

TEST_F(LiveCoreTest, OneCorePerEpisodeFromNineHundredSeconds) {
  struct Step {
    long since;
    unsigned long probe;
    int cores_after;
  };
  // The first two steps stay below 900 s. At 900 s probe 5 gets its core, and 920 and 970 belong
  // to the same episode. Probe 6 opens a new one and gets its core at 950, with none added at
  // 1020.
  const Step steps[] = {{20, 5, 0}, {899, 5, 0}, {900, 5, 1}, {920, 5, 1}, {970, 5, 1}, {950, 6, 2}, {1020, 6, 2}};
  for (const Step& step : steps) {
    // Without this, a line from an earlier step could satisfy the search below.
    logs_.Clear();
    Report(false, step.since, step.probe);
    EXPECT_EQ(static_cast<size_t>(step.cores_after), Cores().size()) << step.since << "/" << step.probe;
    const auto line = logs_.FindText("user dispatcher blocked since " + std::to_string(step.since) + " seconds");
    ASSERT_TRUE(line) << step.since;
    EXPECT_EQ(3, line->level);
    EXPECT_EQ("kova-core", line->component);
  }
  EXPECT_EQ(2, node_.node().calls());
  // Index 1 belongs to the user dispatcher and holds the probe of its last core; index 0, the
  // internal one, is untouched.
  EXPECT_EQ(6u, impl().livecore_markers_[1]);
  EXPECT_EQ(0u, impl().livecore_markers_[0]);
}

TEST_F(LiveCoreTest, NamesTellTheDispatcherProcessAndTime) {
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Report(true, 920, 1);
  // The same probe number as the line above, yet both get a core, because each dispatcher has its
  // own marker.
  Report(false, 920, 1);
  const std::vector<std::string> cores = Cores();
  ASSERT_EQ(2u, cores.size());
  const std::string pid = std::to_string(getpid());
  int internal = 0;
  int user = 0;
  for (const std::string& name : cores) {
    ASSERT_EQ(0u, name.find("live-" + pid + "-")) << name;
    // Skips "live-", the process id and the dash after it: "live-42-1700-U" leaves "1700-U", where
    // the dash at 4 splits the seconds from the suffix.
    const std::string rest = name.substr(6 + pid.size());
    const size_t dash = rest.find('-');
    ASSERT_NE(std::string::npos, dash) << name;
    // The clock may move on a second between reading it above and naming the core.
    EXPECT_LE(std::llabs(std::stoll(rest.substr(0, dash)) - now), 1) << name;
    const std::string suffix = rest.substr(dash);
    internal += suffix == "-I";
    user += suffix == "-U";
  }
  EXPECT_EQ(1, internal);
  EXPECT_EQ(1, user);
  EXPECT_TRUE(logs_.FindText("internal dispatcher blocked since 920 seconds"));
  const auto generated = logs_.FindText("AsioKovaProvider: Generated livecore " + cores_.path());
  ASSERT_TRUE(generated);
  EXPECT_EQ(3, generated->level);
}

TEST_F(LiveCoreTest, AFourthCoreRemovesTheOldest) {
  // Three older cores of earlier runs, oldest first.
  for (int i = 0; i < 3; ++i) {
    const std::string path = cores_.path() + "/live-1-" + std::to_string(1000 + i) + "-U";
    std::ofstream(path) << "old";
    // The modification time is set to match the seconds in the name, so both agree on which core
    // is the oldest.
    struct timeval times[2] = {{1000 + i, 0}, {1000 + i, 0}};
    ASSERT_EQ(0, ::utimes(path.c_str(), times));
  }
  Report(false, 900, 1);
  const std::vector<std::string> cores = Cores();
  // The new core would be the fourth, and the store keeps three: the one from 1000 goes, 1001
  // stays.
  ASSERT_EQ(3u, cores.size());
  EXPECT_EQ(cores.end(), std::find(cores.begin(), cores.end(), "live-1-1000-U"));
  EXPECT_NE(cores.end(), std::find(cores.begin(), cores.end(), "live-1-1001-U"));
}

TEST_F(LiveCoreTest, FailuresLeaveTheEpisodeOpen) {
  struct Case {
    const char* name;
    TestNode::Mode first;  // the mode at 920 s; 970 s writes
    bool disable;          // live cores switched off on the node for the first report
    const char* extra;     // a line the failure logs besides the failure line, or null
  };
  // Each case ends with one more core, three in all, which is just what the store keeps. With a
  // fourth such case the oldest core would be removed and the count would stay at three.
  const Case cases[] = {{"fails", TestNode::Mode::kFail, false, nullptr},
                        {"throws", TestNode::Mode::kThrow, false, "test node: live core failed"},
                        {"disabled", TestNode::Mode::kWrite, true, "Livecore is disabled"}};
  unsigned long probe = 10;
  size_t cores = 0;
  for (const Case& c : cases) {
    ++probe;
    logs_.Clear();
    node_.node().SetMode(c.first);
    NodeUtil::Get().EnableLivecore(!c.disable);
    Report(false, 920, probe);
    EXPECT_EQ(cores, Cores().size()) << c.name;
    // A failure leaves the marker at the probe of the previous case: 0 for the first, whose probe
    // is 11, then 11 and 12.
    EXPECT_EQ(probe - 1 == 10 ? 0u : probe - 1, impl().livecore_markers_[1]) << c.name;
    const auto failed = logs_.FindText("AsioKovaProvider: Failed to generate livecore");
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(3, failed->level);
    if (c.extra) {
      EXPECT_TRUE(logs_.FindText(c.extra)) << c.name;
    }

    node_.node().SetMode(TestNode::Mode::kWrite);
    NodeUtil::Get().EnableLivecore(true);
    // Same probe as the failed report, so the episode is still open and this one writes the core.
    // The report at 1020 s then adds none.
    Report(false, 970, probe);
    Report(false, 1020, probe);
    EXPECT_EQ(++cores, Cores().size()) << c.name;
    EXPECT_EQ(probe, impl().livecore_markers_[1]) << c.name;
  }
}

TEST_F(LiveCoreTest, AnEdgeNodeCountsAsDoneWithAnEmptyPath) {
  node_.node().SetMode(TestNode::Mode::kEdge);
  Report(true, 900, 3);
  Report(true, 970, 3);
  EXPECT_EQ(1, node_.node().calls());
  EXPECT_EQ(3u, impl().livecore_markers_[0]);
  // Two blanks in a row, because the empty path stands between them.
  const auto generated = logs_.FindText("AsioKovaProvider: Generated livecore  for dispatcher");
  EXPECT_TRUE(generated);
  EXPECT_TRUE(Cores().empty());
}

class LiveCoreOffTest : public LiveCoreTest {
 protected:
  LiveCoreOffTest() : LiveCoreTest(false) {}
};

TEST_F(LiveCoreOffTest, OnlyTheBlockedLinesWhateverTheDuration) {
  // Four durations for two dispatchers give the eight lines counted below.
  for (long since : {20L, 900L, 920L, 100000L}) {
    Report(false, since, 1);
    Report(true, since, 1);
  }
  EXPECT_EQ(0, node_.node().calls());
  EXPECT_TRUE(Cores().empty());
  EXPECT_EQ(8u, logs_.CountText("dispatcher blocked since"));
}

}  // namespace
}  // namespace kova
