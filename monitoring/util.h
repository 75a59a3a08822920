// Util: descriptor and command helpers exported for host agents (the plug-in's own reporting
// does not use them), and fdShutdown, a descriptor the host may set that becomes readable when
// it shuts down; waits in IsReadyToBeRead and WriteData end early when it does.
// ExecuteCmd runs its text in a shell: never give it text built from outside input.
// Errors: results as documented per function; failures are logged, nothing is thrown.
// Threads: no state but fdShutdown, which the host writes before use.
#pragma once

#include <cstddef>
#include <string>

#include "platform/zantuser/zantuser_compat.h"

extern "C" {
extern int fdShutdown;  // -1: none
}

namespace kova {
namespace monitoring {

class Util {
 public:
  // The system's text for errnum; "" for 0.
  static const char* GetErrMsg(int errnum);
  // Waits up to `seconds` for fd (when >= 0) or fdShutdown (when >= 0) to become readable; sets
  // *shutdown when fdShutdown is readable. 1: fd readable, 0: not (or time-out), -1: poll failed.
  static int IsReadyToBeRead(int fd, bool* shutdown, int seconds);
  // Writes all `length` bytes; 0 when done, -1 on an error or a shutdown during an EINTR wait.
  static int WriteData(int fd, const char* buffer, size_t length);
  // Runs `command` in a shell with `input` on its standard input; the exit code (raw wait
  // status when killed), -1 on failure with `err` set.
  static int ExecuteCmd(const std::string& command, const std::string& input, std::string& err);
  // Closes the pipe and reaps the child: its exit code, the raw status, 0 for a closed handle,
  // -1 when waitpid fails.
  static int ClosePipeBrell(ZantuserCompat_POpenHandle& handle, std::string& err);
};

}  // namespace monitoring
}  // namespace kova
