// Test helper: runs a test body in a forked child inside a private network namespace (and UTS
// namespace) with only the loopback interface, up. Fixed ports (127.0.0.1:1236 of the health
// agent) then never clash with the machine or with tests running in parallel. Needs root.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testing/child_process.h"

namespace kova {
namespace testing {

// Empty when private network namespaces work here; otherwise why not, for GTEST_SKIP().
// The probe runs once per process.
std::string NetworkNamespaceUnavailableReason();

// Forks; the child enters new network and UTS namespaces, brings "lo" up and runs `body`. The
// child exits 0 when the body returns without a GoogleTest failure, 1 when it fails or throws,
// 3 when the namespace cannot be set up. The parent waits at most `timeout_seconds`.
ChildResult RunInPrivateNetwork(const std::function<void()>& body, int timeout_seconds = 120);

// RunInPrivateNetwork as an assertion carrying the child's output on failure:
//   EXPECT_TRUE(InPrivateNetwork([&] { ... }));
::testing::AssertionResult InPrivateNetwork(const std::function<void()>& body, int timeout_seconds = 120);

}  // namespace testing
}  // namespace kova

// Skips the current test when private network namespaces are not available.
#define KOVA_REQUIRE_NETWORK_NAMESPACE()                                         \
  do {                                                                           \
    std::string kova_netns_reason = ::kova::testing::NetworkNamespaceUnavailableReason(); \
    if (!kova_netns_reason.empty()) GTEST_SKIP() << kova_netns_reason;           \
  } while (0)
