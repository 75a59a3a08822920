// Test helper: runs an outside program (socat, openssl, ...) as a peer. It starts with the given
// arguments, can be waited for until it listens on a loopback port or a UNIX path or prints a
// line, captures stdout and stderr (at most 1 MiB), and is stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kova {
namespace testing {

// A loopback TCP port that was free a moment ago (bound to 127.0.0.1:0 and released).
uint16_t FreeLoopbackPort();

class OutsideProgram {
 public:
  // Starts `argv[0]` (looked up in PATH) with the arguments; its stdin is a pipe kept open until
  // CloseStdin or Stop. Throws std::runtime_error when the program cannot be started.
  explicit OutsideProgram(const std::vector<std::string>& argv);
  ~OutsideProgram();  // Stop()
  OutsideProgram(const OutsideProgram&) = delete;
  OutsideProgram& operator=(const OutsideProgram&) = delete;

  pid_t pid() const { return pid_; }

  // Each waits at most `timeout`; false when it did not happen (or the program ended).
  bool WaitForTcpListen(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitForUnixSocket(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::string Output() const;
  void CloseStdin();
  // SIGTERM to the program's process group, SIGKILL after 2 s; whatever is left of the group
  // (children forked per connection) is killed too. Returns the wait status.
  int Stop();
  bool Running();

 private:
  void ReadOutput();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int output_fd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string output_;
};

}  // namespace testing
}  // namespace kova
