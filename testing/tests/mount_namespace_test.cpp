/*
 * Checks that a body run in a private mount namespace or overlay root sees its own mounts while
 * the machine's file system stays as it was. The file tests first assert that their path is absent
 * outside, change files inside the child, then look again from the parent. Expectations inside a
 * body reach the parent only through the returned result, hence the EXPECT_TRUE around those
 * calls.
 */
#include "testing/mount_namespace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kova {
namespace testing {
namespace {

namespace fs = std::filesystem;

class MountNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A non-empty reason means the namespaces cannot be used here; skipping in SetUp also keeps
    // the test body from running.
    std::string why = MountNamespaceUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(MountNamespaceTest, TmpfsIsPrivateToTheChild) {
  const std::string marker = "/tmp/kova-mntns-test-marker";
  ASSERT_FALSE(fs::exists(marker));
  EXPECT_TRUE(InPrivateMounts({"/tmp"}, [&] {
    EXPECT_TRUE(fs::is_empty("/tmp"));
    std::ofstream(marker) << "x";
    EXPECT_TRUE(fs::exists(marker));
  }));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(MountNamespaceTest, MissingMountPointIsMadeOnlyInsideTheNamespace) {
  const std::string target = "/var/kova-mntns-test/core";
  ASSERT_FALSE(fs::exists("/var/kova-mntns-test"));
  // The inner mount point follows /tmp in the list: a fresh /tmp starts empty, so /tmp/sub/dir has
  // to be made within it.
  EXPECT_TRUE(InPrivateMounts({"/tmp", "/tmp/sub/dir", target}, [&] {
    EXPECT_TRUE(fs::is_directory("/tmp/sub/dir"));
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    std::ofstream(target + "/f") << "x";
    EXPECT_TRUE(fs::exists(target + "/f"));
  }));
  EXPECT_FALSE(fs::exists("/var/kova-mntns-test"));
}

TEST_F(MountNamespaceTest, ChildFailuresReachTheParentWithTheirMessages) {
  // The failure is recorded in the child's copy of GoogleTest only, not in this test.
  ::testing::AssertionResult r = InPrivateMounts({"/tmp"}, [] { ADD_FAILURE() << "marker-from-child"; });
  ASSERT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("marker-from-child"), std::string::npos) << r.message();
  auto thrown = RunInPrivateMounts({"/tmp"}, [] { throw std::runtime_error("boom"); });
  // An exception leaving the body ends the child with exit code 1, its text in the output.
  EXPECT_TRUE(thrown.ExitedWith(1));
  EXPECT_NE(thrown.output.find("boom"), std::string::npos);
}

TEST_F(MountNamespaceTest, OverlayRootMakesTopLevelPathsOnlyInsideTheChild) {
  const std::string top = "/kova-ovlroot-test";
  ASSERT_FALSE(fs::exists(top));
  // Read before the child starts, because inside the overlay root the working directory is "/".
  const std::string here = fs::current_path().string();
  EXPECT_TRUE(InOverlayRoot({top + "/spool"}, [&] {
    // Below "/" itself, a file of the machine's tree changed, and the machine's own mounts.
    fs::create_directories(top + "/configs");
    std::ofstream(top + "/configs/f") << "x";
    EXPECT_TRUE(fs::exists(top + "/configs/f"));
    std::ofstream("/etc/kova-ovlroot-test-marker") << "x";
    EXPECT_TRUE(fs::is_directory(top + "/spool"));
    EXPECT_TRUE(fs::exists("/proc/self/status"));
    EXPECT_TRUE(fs::exists("/dev/null"));
    EXPECT_TRUE(fs::is_directory(here));
    EXPECT_EQ(fs::current_path(), "/");
  }));
  EXPECT_FALSE(fs::exists(top));
  EXPECT_FALSE(fs::exists("/etc/kova-ovlroot-test-marker"));
}

}  // namespace
}  // namespace testing
}  // namespace kova
