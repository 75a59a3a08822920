/*
 * Builds the outside half of the interop tests. Sized files are written in chunks, and shell
 * commands run as child programs whose status is read back from their output. SshServer uses that
 * shell runner to make its keys, writes a configuration naming them, and starts the daemon last.
 * The option strings for ssh and scp point at the same user key, so they work only once the
 * constructor has succeeded.
 */
#include "testing/proxy/interop_setup.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testing/proxy/bulk_peers.h"

namespace kova {
namespace testing {

void WriteSizedFile(const std::string& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint8_t> chunk(1 << 16);
  for (uint64_t done = 0; done < size;) {
    // The last chunk is cut to what remains: a size of 100000 gives writes of 65536 and 34464
    // bytes. A size of 0 skips the loop and leaves an empty file.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
    FillPattern(done, chunk.data(), n);
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The status travels through the output: the shell echoes it after the command, so a status of 2
// prints "exit:2" and the search for "exit:0" fails. A timeout also gives false.
bool RunShell(const std::string& command, std::chrono::milliseconds timeout) {
  OutsideProgram program({"sh", "-c", command + "; echo \"exit:$?\""});
  if (!program.WaitForExit(timeout)) return false;
  return program.Output().find("exit:0") != std::string::npos;
}

SshServer::SshServer(const std::string& dir, uint16_t port) : dir_(dir) {
  const std::string host_key = dir + "/host_key";
  const std::string user_key = dir + "/user_key";
  // The empty passphrases let the daemon and batch-mode clients load the keys without a prompt.
  // The && chain makes a failure of one step fail the whole command.
  if (!RunShell("ssh-keygen -q -t ed25519 -N '' -f " + host_key + " && ssh-keygen -q -t ed25519 -N '' -f " +
                    user_key + " && cp " + user_key + ".pub " + dir + "/authorized_keys",
                std::chrono::seconds(30))) {
    throw std::runtime_error("ssh-keygen failed");
  }
  ::mkdir("/run/sshd", 0755);  // sshd's privilege separation directory
  std::ofstream config(dir + "/sshd_config");
  config << "Port " << port << "\n"
         << "ListenAddress 127.0.0.1\n"
         << "HostKey " << host_key << "\n"
         << "AuthorizedKeysFile " << dir << "/authorized_keys\n"
         << "PidFile " << dir << "/sshd.pid\n"
         << "StrictModes no\n"
         << "UsePAM no\n"
         << "PasswordAuthentication no\n"
         << "KbdInteractiveAuthentication no\n"
         << "PermitRootLogin prohibit-password\n"
         << "Subsystem sftp internal-sftp\n";
  // Closing flushes the configuration to disk before sshd reads it.
  config.close();
  // sshd needs its absolute path because it re-executes itself. -D keeps it in the foreground, so
  // the started process remains the server.
  program_.reset(new OutsideProgram({"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"}));
  if (!program_->WaitForTcpListen(port)) throw std::runtime_error("sshd did not listen: " + program_->Output());
}

SshServer::~SshServer() = default;

// The host key changes with each server, so known hosts go to /dev/null; a remembered key for the
// loopback address would otherwise clash.
std::string SshServer::SshOptions(uint16_t port) const {
  return "-p " + std::to_string(port) + " -i " + dir_ + "/user_key -o StrictHostKeyChecking=no " +
         "-o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR";
}

std::string SshServer::ScpOptions(uint16_t port) const {
  return "-P " + std::to_string(port) + " -i " + dir_ + "/user_key -o StrictHostKeyChecking=no " +
         "-o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR";
}

}  // namespace testing
}  // namespace kova
