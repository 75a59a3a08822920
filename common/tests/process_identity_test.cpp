/*
 * Compares the process path and name helpers with what the kernel reports, and checks that the
 * path is one shared object.
 */
#include "common/process_identity.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>

namespace kova {
namespace {

TEST(ProcessIdentityTest, PathAndNameOfThisExecutable) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  // readlink writes no terminating null, so the returned length bounds the text.
  const std::string target(buf, static_cast<size_t>(n));
  EXPECT_EQ(detail::current_process_exe_path().string(), target);
  EXPECT_EQ(current_process_path().string(), target);
  EXPECT_EQ(&current_process_path(), &current_process_path());
  EXPECT_EQ(current_process_name(), "common_units_test");
}

}  // namespace
}  // namespace kova
