// Test helper: runs a body in a forked child, for code that aborts, exits or raises a signal.
#pragma once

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

}  // namespace testing
}  // namespace kova
