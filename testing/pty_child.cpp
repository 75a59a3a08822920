/*
 * Forks a child onto a new pseudo-terminal, runs the body there and reports failure through the
 * exit status, while the parent reads the master side until the child is collected.
 */
#include "testing/pty_child.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace kova {
namespace testing {

ChildResult RunInPtyChild(const std::function<void()>& body, int timeout_seconds) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  // Unflushed stdio buffers would be copied by fork and printed twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(master);
    close(slave);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    close(master);
    // Only a session leader without a controlling terminal can acquire one, so setsid comes first.
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(3);
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    if (slave > STDERR_FILENO) close(slave);
    int code = 0;
    try {
      body();
      if (::testing::Test::HasFailure()) code = 1;
    } catch (...) {
      code = 1;
    }
    fflush(nullptr);
    // _exit keeps the child from running the parent's exit handlers.
    _exit(code);
  }
  // While the parent held the slave open, the master would not report the child's hang-up.
  close(slave);
  ChildResult result = CollectChild(pid, master, timeout_seconds, true);
  close(master);
  return result;
}

}  // namespace testing
}  // namespace kova
