/*
 * Forks a child whose stdout and stderr share one pipe, while the parent reads it until it ends or
 * the deadline passes. RunInChild sets up both sides and hands the read end to CollectChild, which
 * also takes a child and descriptor made elsewhere. CollectChild reaps the child and turns its
 * wait status into the result.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace kova {
namespace testing {

ChildResult RunInChild(const std::function<void()>& body, int timeout_seconds) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    int code = 0;
    try {
      body();
    } catch (...) {
      code = 1;
    }
    // _exit skips the exit handlers and stdio buffers copied from the parent, so buffered output
    // must be flushed by body itself.
    _exit(code);
  }
  // The parent's copy of the write end has to go, or read would never report end of file.
  close(fds[1]);
  ChildResult result = CollectChild(pid, fds[0], timeout_seconds, false);
  close(fds[0]);
  return result;
}

ChildResult CollectChild(pid_t pid, int fd, int timeout_seconds, bool until_exit) {
  ChildResult result;
  constexpr size_t kMaxOutput = 1 << 20;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int status = 0;
  bool reaped = false;
  while (!reaped) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // Waiting for the exit status as well: look at it every 50 ms.
    if (until_exit) left = std::min(left, std::chrono::milliseconds(50));
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) {
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        // Past the limit the bytes are still read and dropped, so that the child does not block on
        // a full pipe.
        if (result.output.size() < kMaxOutput) result.output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        if (!until_exit) break;
        // EIO once the child's side of a pseudo-terminal is closed: keep waiting for the exit status.
        pollfd none{-1, 0, 0};
        poll(&none, 0, 10);
      }
    }
    if (until_exit && waitpid(pid, &status, WNOHANG) == pid) reaped = true;
  }
  if (!reaped) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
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
