// Test helper: runs an outside program (socat, openssl, ...) as a peer. It starts with the given
// arguments, can be waited for until it listens on a loopback port or a UNIX path or prints a
// line, captures stdout and stderr (at most 1 MiB), and is stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kova {
namespace testing {

// A loopback TCP port that was free a moment ago, from below the kernel's range of ephemeral
// ports where there is room (else one the kernel picks for 127.0.0.1:0).
uint16_t FreeLoopbackPort();
// True when something listens on 127.0.0.1:port. Probes by binding, so it never takes a
// connection away from a peer that accepts only one.
bool LoopbackPortListening(uint16_t port);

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
  // An IPv6 socket listening on `port`, as the kernel's socket table shows it (no probe socket
  // of ours that the program's own bind could collide with).
  bool WaitForTcp6Listen(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitForUnixSocket(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The program has ended and everything it wrote has been collected (its output pipe reached
  // end of file), so Output() is complete.
  bool WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::string Output() const;
  void CloseStdin();
  // SIGTERM to the program's process group, SIGKILL after 2 s; whatever is left of the group
  // (children forked per connection) is killed too; then waits (at most 2 s) until the output is
  // collected. Returns the wait status.
  int Stop();
  bool Running();

 private:
  void ReadOutput();
  // Until the reader saw end of file or `deadline`; true when it did.
  bool WaitForOutputEnd(std::chrono::steady_clock::time_point deadline);
  template <class Condition>
  bool WaitUntil(std::chrono::milliseconds timeout, Condition done);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int output_fd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string output_;
  bool output_ended_ = false;
  std::atomic<bool> abandon_output_{false};  // the destructor gives up on a pipe someone still holds
  std::condition_variable output_end_;
};

}  // namespace testing
}  // namespace kova
