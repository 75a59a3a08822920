// Test helper: runs a body in a forked child, for code that aborts, exits or raises a signal.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace kova {
namespace testing {

struct ChildResult {
  bool exited = false;    // ended through exit/_exit
  int exit_code = -1;     // valid when exited
  bool signaled = false;  // ended by a signal
  int signal = 0;         // valid when signaled
  std::string output;     // what the child wrote to stdout and stderr (at most 1 MiB)

  bool ExitedWith(int code) const { return exited && exit_code == code; }
  bool KilledBy(int sig) const { return signaled && signal == sig; }
};

// Forks; the child runs `body` and exits 0 when it returns (1 when it throws). The parent waits
// at most `timeout_seconds`, then kills the child with SIGKILL (reported as signaled).
ChildResult RunInChild(const std::function<void()>& body, int timeout_seconds = 60);

// The parent's side of the helpers above: collects what child `pid` writes to `fd` (at most
// 1 MiB kept), reaps it and reports how it ended; past `timeout_seconds` the child is killed with
// SIGKILL. Reading ends at end of file, or with `until_exit` only once the child is reaped (a
// pseudo-terminal reports EIO rather than end of file while the child may still run). Does not
// close `fd`.
ChildResult CollectChild(pid_t pid, int fd, int timeout_seconds, bool until_exit);

}  // namespace testing
}  // namespace kova
