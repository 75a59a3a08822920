#include "testing/outside_program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

namespace kova {
namespace testing {

namespace {

constexpr size_t kMaxOutput = 1 << 20;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool PortInUse(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(port);
  const bool in_use = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return in_use;
}

// True when a socket listens on the UNIX path. The file appears at bind, a moment before listen
// (a connect in between is refused), so the kernel's socket table decides: a listening socket
// carries the accept-connections flag there. Without that table the file has to do.
bool UnixPathListening(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  std::ifstream table("/proc/net/unix");
  if (!table) return true;
  constexpr unsigned long kAcceptConnections = 0x10000;
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, name;
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> name)) continue;
    if (name == path && (std::stoul(flags, nullptr, 16) & kAcceptConnections) != 0) return true;
  }
  return false;
}

// True when an IPv6 TCP socket on `port` is in the listening state (0A) in /proc/net/tcp6.
bool Tcp6PortListening(uint16_t port) {
  std::ifstream table("/proc/net/tcp6");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos || state != "0A") continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
  }
  return false;
}

}  // namespace

bool LoopbackPortListening(uint16_t port) { return PortInUse(port); }

uint16_t FreeLoopbackPort() {
  // Ports the kernel hands out for port 0 come from the same range as the source ports of
  // outgoing connections, and tests running beside this one open thousands of those: a port
  // picked there can be taken by someone's connect before this test listens on it. Ports below
  // that range are only ever taken by a bind that names them, so pick one of those at random
  // and check it is free (no SO_REUSEADDR: a port still in TIME_WAIT is passed over too).
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  constexpr int kLowest = 10000;
  if (ephemeral_low - kLowest >= 1000) {
    static std::mutex mutex;
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(kLowest, ephemeral_low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      uint16_t port;
      {
        std::lock_guard<std::mutex> lock(mutex);
        port = static_cast<uint16_t>(pick(random));
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) throw std::runtime_error("FreeLoopbackPort: socket failed");
      sockaddr_in addr = Loopback(port);
      const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (free) return port;
    }
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("FreeLoopbackPort: socket failed");
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("FreeLoopbackPort: bind failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

OutsideProgram::OutsideProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::runtime_error("OutsideProgram: no program");
  int in[2];
  int out[2];
  int exec_error[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("OutsideProgram: pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(exec_error, O_CLOEXEC) != 0) {
    throw std::runtime_error("OutsideProgram: pipe failed");
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("OutsideProgram: fork failed");
  if (pid_ == 0) {
    // Its own process group, so Stop also reaches the children a server forks per connection.
    ::setpgid(0, 0);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::execvp(args[0], args.data());
    const int error = errno;
    (void)!::write(exec_error[1], &error, sizeof error);
    _exit(127);
  }
  ::setpgid(pid_, pid_);  // either side may run first
  ::close(in[0]);
  ::close(out[1]);
  ::close(exec_error[1]);
  stdin_fd_ = in[1];
  output_fd_ = out[0];
  int error = 0;
  ssize_t n;
  do {
    n = ::read(exec_error[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(exec_error[0]);
  if (n == sizeof error) {
    Stop();
    ::close(output_fd_);
    output_fd_ = -1;
    throw std::runtime_error("OutsideProgram: cannot run " + argv[0] + ": " + std::strerror(error));
  }
  reader_ = std::thread([this] { ReadOutput(); });
}

OutsideProgram::~OutsideProgram() {
  Stop();
  abandon_output_ = true;
  if (reader_.joinable()) reader_.join();
  if (output_fd_ >= 0) ::close(output_fd_);
}

void OutsideProgram::ReadOutput() {
  char buf[4096];
  for (;;) {
    // Polls with a timeout so a destructor can end the thread even while a process that left the
    // group still holds the write end.
    pollfd p{output_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      if (abandon_output_) break;
      continue;
    }
    const ssize_t n = ::read(output_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    if (output_.size() < kMaxOutput) output_.append(buf, static_cast<size_t>(std::min<size_t>(n, kMaxOutput - output_.size())));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  output_ended_ = true;
  output_end_.notify_all();
}

bool OutsideProgram::WaitForOutputEnd(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return output_end_.wait_until(lock, deadline, [this] { return output_ended_; });
}

std::string OutsideProgram::Output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

bool OutsideProgram::Running() {
  if (reaped_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = status;
    return false;
  }
  return true;
}

// A program that has ended may still have output in the pipe that the reader has not taken yet:
// the last check comes after the reader reached end of file.
template <class Condition>
bool OutsideProgram::WaitUntil(std::chrono::milliseconds timeout, Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    if (!Running()) {
      WaitForOutputEnd(deadline);
      return done();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

bool OutsideProgram::WaitForTcpListen(uint16_t port, std::chrono::milliseconds timeout) {
  return WaitUntil(timeout, [port] { return PortInUse(port); });
}

bool OutsideProgram::WaitForTcp6Listen(uint16_t port, std::chrono::milliseconds timeout) {
  return WaitUntil(timeout, [port] { return Tcp6PortListening(port); });
}

bool OutsideProgram::WaitForUnixSocket(const std::string& path, std::chrono::milliseconds timeout) {
  return WaitUntil(timeout, [&path] { return UnixPathListening(path); });
}

bool OutsideProgram::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitUntil(timeout, [this, &text] { return Output().find(text) != std::string::npos; });
}

bool OutsideProgram::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WaitForOutputEnd(deadline);
}

void OutsideProgram::CloseStdin() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

int OutsideProgram::Stop() {
  CloseStdin();
  if (pid_ <= 0) return -1;
  if (reaped_) {
    ::kill(-pid_, SIGKILL);
    if (reader_.joinable()) WaitForOutputEnd(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    return status_;
  }
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Children forked per connection may outlive the leader and hold its output pipe open, which
  // would keep the reader thread (and the destructor joining it) waiting.
  ::kill(-pid_, SIGKILL);
  reaped_ = true;
  status_ = status;
  if (reader_.joinable()) WaitForOutputEnd(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  return status_;
}

}  // namespace testing
}  // namespace kova
