// Clean-up of day-old profiles and unfinished temporaries on a fixed clock: the boundary second,
// names rather than paths, links left alone, a vanished directory reported and survived.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/metric_registry.h"
#include "profiling/detail/profiling_impl.h"
#include "profiling/log.h"
#include "profiling/tests/profiling_fixture.h"
#include "testing/log_capture.h"
#include "testing/temp_dir_core.h"

namespace kova {
namespace testing {
namespace {

// Every age in these tests counts back from this second: Make gives it to the code under test as
// its clock and Old subtracts from it, so a slow run cannot push a file over the boundary.
constexpr std::time_t kNow = 1700000000;
constexpr std::time_t kDay = 86400;

class ProfilingCleanupTest : public ::testing::Test {
 protected:
  // All four intervals are zero because the tests call CleanOldProfiles directly and need no
  // timers. The registry is a fixture member, so it outlives the pointer that a test body holds.
  boost::shared_ptr<Profiling::impl> Make(const std::string& prefix) {
    auto impl = boost::make_shared<Profiling::impl>(MakeConfig(prefix, 0, 0, 0, 0), &registry_);
    impl->SetClockForTest([] { return kNow; });
    return impl;
  }
  // A regular file last written `age` seconds before the clock's now.
  void Old(const std::string& path, std::time_t age) {
    // The write has to come first: writing afterwards would set the modification time back to the
    // real clock and lose the chosen age.
    WriteFile(path, "profile");
    SetMtime(path, kNow - age);
  }

  TempDir dir_;
  metrics::MetricRegistry registry_;
};

TEST_F(ProfilingCleanupTest, RemovesExactlyTheDayOldFilesOfItsPrefixAndPattern) {
  // The loop variable is a std::string, not a const char*, so that the names below can be joined
  // with +.
  for (const std::string pattern : {"-cpu-profile", "-mem-profile"}) {
    SCOPED_TRACE(pattern);
    const std::string other = pattern == "-cpu-profile" ? "-mem-profile" : "-cpu-profile";
    // A directory per pattern keeps the survivors of the first round out of the second.
    TempDir dir;
    auto impl = Make(dir.File("agent"));
    struct Entry {
      std::string name;
      std::time_t age;
      bool removed;
    };
    // The cut-off is inclusive. With now at 1700000000, a file written at 1699913600 is exactly
    // 86400 seconds old and goes, while one written at 1699913601 stays.
    const Entry entries[] = {
        {"agent" + pattern + ".17.00000", kDay - 1, false},  // one second short of a day
        {"agent" + pattern + ".17.00001", kDay, true},       // a day exactly
        {"agent" + pattern + ".4711.00003", 30 * kDay, true},  // another process, same prefix
        {"agent" + other + ".17.00000", 30 * kDay, false},     // the other pattern
        {"agent.17.00000", 30 * kDay, false},                  // no pattern
        {"other" + pattern + ".17.00000", 30 * kDay, false},   // another prefix in the directory
        {"xagent" + pattern + ".17.00000", 30 * kDay, false},  // the prefix inside the name
        {"notes" + pattern, 30 * kDay, false},
        // Unfinished profiles (the temporaries of a process that died before completing them)
        // follow the same day-old rule.
        {".agent" + pattern + ".17.00002.Ab12Cd", kDay, true},
        {".agent" + pattern + ".4711.00009.Zz99Yy", 30 * kDay, true},
        {".agent" + pattern + ".17.00003.Ef34Gh", kDay - 1, false},
        {".agent" + other + ".17.00002.Ab12Cd", 30 * kDay, false},
        {".other" + pattern + ".17.00002.Ab12Cd", 30 * kDay, false},
        {"..agent" + pattern + ".17.00002.Ab12Cd", 30 * kDay, false},
    };
    // All entries exist before the single clean-up call, so one pass has to tell them apart.
    for (const Entry& e : entries) Old(dir.File(e.name), e.age);
    impl->CleanOldProfiles(pattern);
    for (const Entry& e : entries) {
      // Checks both directions: a file wrongly kept fails just as one wrongly removed does, and
      // the message names it.
      EXPECT_EQ(IsRegularFile(dir.File(e.name)), !e.removed) << e.name;
    }
  }
}

TEST_F(ProfilingCleanupTest, LinksAndDirectoriesWithMatchingNamesAreLeftAlone) {
  auto impl = Make(dir_.File("agent"));
  const std::string target = dir_.File("kept-target");
  // The target is thirty days old too, so its survival cannot be put down to its age.
  Old(target, 30 * kDay);
  const std::string link = dir_.File("agent-cpu-profile.17.00000");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // SetMtime changes the link's own time, not the target's. Without this the link would carry the
  // real current time and could survive merely for being new.
  SetMtime(link, kNow - 30 * kDay);
  const std::string subdir = dir_.File("agent-cpu-profile.17.00001");
  ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
  Old(subdir + "/agent-cpu-profile.17.00002", 30 * kDay);  // below, not in, the directory

  impl->CleanOldProfiles("-cpu-profile");
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report the target.
  EXPECT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(IsRegularFile(target));
  EXPECT_TRUE(IsRegularFile(subdir + "/agent-cpu-profile.17.00002"));
}

TEST_F(ProfilingCleanupTest, FilesOfADirectoryNamedWithThePatternSurvive) {
  for (const std::string pattern : {"-cpu-profile", "-mem-profile"}) {
    SCOPED_TRACE(pattern);
    // For the first pattern this gives "daemon-cpu-profiles", which contains "-cpu-profile". A
    // match against the whole path would therefore hit core.1234 and daemon.log as well.
    const std::string profiles = dir_.File("daemon" + pattern + "s");
    ASSERT_TRUE(boost::filesystem::create_directory(profiles));
    auto impl = Make(profiles + "/agent");
    Old(profiles + "/core.1234", 30 * kDay);
    Old(profiles + "/daemon.log", 30 * kDay);
    Old(profiles + "/agent" + pattern + ".17.00000", 30 * kDay);
    impl->CleanOldProfiles(pattern);
    // The agent profile must be gone, which shows that the clean-up really ran here and did not
    // simply skip the directory.
    EXPECT_THAT(DirNames(profiles), ::testing::ElementsAre("core.1234", "daemon.log"));
  }
}

TEST_F(ProfilingCleanupTest, AVanishedDirectoryIsAWarning) {
  const std::string profiles = dir_.File("profiles");
  ASSERT_TRUE(boost::filesystem::create_directory(profiles));
  auto impl = Make(profiles + "/agent");
  // Removed only after Make, so that the error arises in the clean-up and not while the object is
  // being built.
  boost::filesystem::remove_all(profiles);
  LogCapture logs(log_level::kTrace);
  ScopedLogLevel level(profiling::library_log_level, log_level::kTrace);
  impl->CleanOldProfiles("-cpu-profile");
  auto warning = logs.FindText("Failed to cleanup directory(" + profiles +
                               ") for CPU/Memory profiling: No such file or directory");
  // Must be an ASSERT, since the lines below dereference the result.
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, log_level::kWarning);
  EXPECT_EQ(warning->component, "kova-profiling");
}

TEST_F(ProfilingCleanupTest, APrefixWithoutDirectoryCleansTheWorkingDirectory) {
  // The working directory belongs to the whole process, so it is remembered here and put back
  // before the checks.
  const std::string saved = boost::filesystem::current_path().string();
  boost::filesystem::current_path(dir_.path());
  auto impl = Make("agent");
  Old(dir_.File("agent-mem-profile.17.00000"), kDay);
  // As old as the profile beside it, so only its name can save it.
  Old(dir_.File("keep"), kDay);
  impl->CleanOldProfiles("-mem-profile");
  boost::filesystem::current_path(saved);
  EXPECT_EQ(impl->directory(), ".");
  EXPECT_THAT(DirNames(dir_.path()), ::testing::ElementsAre("keep"));
}

}  // namespace
}  // namespace testing
}  // namespace kova
