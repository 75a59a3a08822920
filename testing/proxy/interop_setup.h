// Set-up helpers of the proxy's interop tests with real peers: files of chosen sizes, and a
// private sshd on a loopback port (host and user keys generated per run in a temporary
// directory, its own configuration: loopback only, StrictModes no, AuthorizedKeysFile and
// PidFile in that directory). Every program runs through OutsideProgram.
//   kova::testing::SshServer sshd(dir, kova::testing::FreeLoopbackPort());
//   run "ssh " + sshd.ClientOptions(port) + " root@127.0.0.1 cat /file"
// Threads: one test thread. Failures: std::runtime_error from the constructors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/outside_program.h"

namespace kova {
namespace testing {

// Writes `size` pattern bytes to `path`.
void WriteSizedFile(const std::string& path, uint64_t size);
// The whole file, or empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
// Runs `command` with /bin/sh -c and waits for it; true when it exited with status 0.
bool RunShell(const std::string& command, std::chrono::milliseconds timeout);

class SshServer {
 public:
  // Generates the keys and the configuration under `dir` and starts sshd -D on 127.0.0.1:port.
  SshServer(const std::string& dir, uint16_t port);
  ~SshServer();
  // Options of ssh for `port` (the server's own or a tunnel's): the user key, no host-key
  // checks, batch mode, quiet.
  std::string SshOptions(uint16_t port) const;
  // The same for scp (-P instead of -p).
  std::string ScpOptions(uint16_t port) const;
  bool Running() { return program_ && program_->Running(); }

 private:
  std::string dir_;
  std::unique_ptr<OutsideProgram> program_;
};

}  // namespace testing
}  // namespace kova
