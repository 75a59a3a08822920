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

// As RunInPrivateMounts, for code whose fixed paths lie below directories that do not exist
// here ("/common/configs"): the child's root becomes an overlay of the machine's root file
// system (every write lands in a tmpfs layer that goes with the child), the machine's other
// mounts (/proc, /dev, /sys, ...) are bound into it as they are, and the child chroots into it.
// Then each of `tmpfs_paths` is created when missing and gets an empty tmpfs (mode 1777), and
// `body` runs with "/" as its working directory. Writes below a bound mount reach the machine;
// everything else stays in the overlay. Exit codes and the wait as RunInPrivateMounts.
ChildResult RunInOverlayRoot(const std::vector<std::string>& tmpfs_paths,
                             const std::function<void()>& body, int timeout_seconds = 60);

// RunInOverlayRoot as an assertion carrying the child's output on failure:
//   EXPECT_TRUE(InOverlayRoot({"/var/spool/x"}, [&] { ... }));
::testing::AssertionResult InOverlayRoot(const std::vector<std::string>& tmpfs_paths,
                                         const std::function<void()>& body, int timeout_seconds = 60);

}  // namespace testing
}  // namespace kova
