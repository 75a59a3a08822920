/*
 * Runs a test body in a child process that has its own network and UTS namespaces with loopback
 * up, and reports the outcome through the child's exit code and output. The availability probe and
 * the real run enter the namespace by the same function, so the probe meets the same obstacles.
 * Exit code 3 stands for failed setup, 1 for a failed or throwing body.
 */
#include "testing/network_namespace.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace kova {
namespace testing {
namespace {

[[noreturn]] void SetupFailed(const char* what) {
  std::string line = std::string("private network namespace: ") + what + ": " + strerror(errno) + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  // Leaves without running exit handlers or flushing stdio buffers, which the child may share in
  // copy with its parent.
  _exit(3);
}

void EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0) SetupFailed("unshare(CLONE_NEWNET | CLONE_NEWUTS)");
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) SetupFailed("socket");
  struct ifreq request;
  memset(&request, 0, sizeof(request));
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) SetupFailed("SIOCGIFFLAGS lo");
  // A new network namespace starts with its loopback interface down; the flags are read first so
  // that the others are kept.
  request.ifr_flags |= IFF_UP;
  if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) SetupFailed("SIOCSIFFLAGS lo");
  close(fd);
}

}  // namespace

std::string NetworkNamespaceUnavailableReason() {
  static std::once_flag once;
  static std::string reason;
  // Probed once per process and cached; an empty reason means the namespaces can be used.
  std::call_once(once, [] {
    if (geteuid() != 0) {
      reason = "private network namespaces need root";
      return;
    }
    // The probe enters the namespace in a child, so the calling process keeps its own network.
    ChildResult probe = RunInChild([] { EnterPrivateNetwork(); }, 10);
    if (!probe.ExitedWith(0)) reason = "unshare(CLONE_NEWNET) is not permitted here: " + probe.output;
  });
  return reason;
}

ChildResult RunInPrivateNetwork(const std::function<void()>& body, int timeout_seconds) {
  return RunInChild([&] {
    EnterPrivateNetwork();
    int code = 0;
    try {
      body();
    } catch (const std::exception& e) {
      fprintf(stderr, "body threw: %s\n", e.what());
      code = 1;
    } catch (...) {
      fprintf(stderr, "body threw a non-standard exception\n");
      code = 1;
    }
    // Failed expectations are recorded only in the child's memory, so the exit code has to carry
    // them to the parent.
    if (::testing::Test::HasFailure()) code = 1;
    // _exit does not flush stdio, so buffered output would be lost without these calls.
    fflush(stdout);
    fflush(stderr);
    _exit(code);
  }, timeout_seconds);
}

::testing::AssertionResult InPrivateNetwork(const std::function<void()>& body, int timeout_seconds) {
  ChildResult r = RunInPrivateNetwork(body, timeout_seconds);
  if (r.ExitedWith(0)) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  if (r.exited) {
    failure << "child exited " << r.exit_code;
  } else if (r.signaled) {
    failure << "child killed by signal " << r.signal;
  } else {
    failure << "child did not end";
  }
  return failure << "; its output:\n" << r.output;
}

}  // namespace testing
}  // namespace kova
