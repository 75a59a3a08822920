// Test helper: runs a test body in a forked child inside a private mount namespace, with fresh
// tmpfs mounts where the test asks for them, so code that works on fixed system paths ("/tmp/x",
// "/var/core/") can be exercised without changing the machine. Needs root (CAP_SYS_ADMIN).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace kova {
namespace testing {

// Empty when private mount namespaces work here; otherwise why not, for GTEST_SKIP().
// The probe runs once per process.
std::string MountNamespaceUnavailableReason();

// Forks; the child enters a private mount namespace (private propagation, so nothing leaks back
// to the machine), mounts an empty tmpfs (mode 1777) on each of `tmpfs_paths` in order and runs
// `body`. A path that does not exist is created inside an overlay of its nearest existing
// ancestor (never "/"), so the machine's tree stays untouched. The child exits 0 when the body
// returns without a GoogleTest failure, 1 when it fails or throws, 3 when the mounts cannot be
// made (the reason is in the output). The parent waits at most `timeout_seconds`.
ChildResult RunInPrivateMounts(const std::vector<std::string>& tmpfs_paths,
                               const std::function<void()>& body, int timeout_seconds = 60);

// RunInPrivateMounts as an assertion: success when the child exited 0, else a failure that
// carries the child's output (its GoogleTest messages). Use as
//   EXPECT_TRUE(InPrivateMounts({"/tmp"}, [&] { ... EXPECT_...; }));
::testing::AssertionResult InPrivateMounts(const std::vector<std::string>& tmpfs_paths,
                                           const std::function<void()>& body,
                                           int timeout_seconds = 60);

}  // namespace testing
}  // namespace kova
