#include "testing/pty_child.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace kova {
namespace testing {

ChildResult RunInPtyChild(const std::function<void()>& body, int timeout_seconds) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(master);
    close(slave);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    close(master);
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
    _exit(code);
  }
  close(slave);
  ChildResult result;
  constexpr size_t kMaxOutput = 1 << 20;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int status = 0;
  bool reaped = false;
  while (!reaped) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{master, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    if (r > 0) {
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      // EIO once the child's side is closed: keep waiting for the exit status.
      if (n > 0 && result.output.size() < kMaxOutput) result.output.append(buf, static_cast<size_t>(n));
      if (n <= 0 && errno != EINTR) {
        pollfd none{-1, 0, 0};
        poll(&none, 0, 10);
      }
    }
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) reaped = true;
  }
  if (!reaped) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close(master);
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace testing
}  // namespace kova
