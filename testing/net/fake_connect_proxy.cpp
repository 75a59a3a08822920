/*
 * Accepts loopback TCP connections on a background thread and plays the same script to each: read
 * a request, send the scripted segments, then close, swallow input or relay. One connection is
 * served at a time, so a second client waits in the listen backlog until the first is finished.
 * The recorded requests are shared with the test's threads under a mutex, and an atomic flag ends
 * the background thread. Waits for input and scripted pauses are cut into short polls and sleeps
 * so that the flag is seen soon.
 */
#include "testing/net/fake_connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kova {
namespace testing {
namespace {

// Longest wait in one poll, and so about how long an idle thread takes to notice stop_.
constexpr int kPollMs = 20;
constexpr size_t kMaxRequest = 64 * 1024;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return where SIGPIPE would end the test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FakeConnectProxy::Script FakeConnectProxy::Relay(uint16_t port, const std::string& reply) {
  Script s;
  s.reply.push_back(Segment{reply, std::chrono::milliseconds(0)});
  s.after = After::kRelay;
  s.relay_port = port;
  return s;
}

FakeConnectProxy::FakeConnectProxy(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("FakeConnectProxy: socket failed");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel choose; getsockname then writes the chosen port back into this address.
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error(std::string("FakeConnectProxy: cannot listen: ") + std::strerror(errno));
  }
  port_ = ntohs(a.sin_port);
  // Started last, because Serve uses the listening socket at once.
  thread_ = std::thread([this] { Serve(); });
}

FakeConnectProxy::~FakeConnectProxy() {
  stop_ = true;
  // The join comes before the close, since Serve polls and accepts on the listener until it
  // returns.
  thread_.join();
  ::close(listen_fd_);
}

std::vector<std::string> FakeConnectProxy::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t FakeConnectProxy::Connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

// Sleeps in 1 ms steps to notice stop_. A zero pause skips the loop, and false tells ServeOne to
// give up the connection.
bool FakeConnectProxy::Pause(std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < until) {
    if (stop_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return !stop_;
}

void FakeConnectProxy::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ServeOne(fd);
    ::close(fd);
  }
}

void FakeConnectProxy::ServeOne(int fd) {
  // The request: everything up to and including the empty line.
  std::string request;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Added before any byte arrives, so a client that connects and sends nothing still counts in
    // Connections().
    requests_.emplace_back();
  }
  // The size limit is checked between reads: at 65535 bytes one more read of up to 4096 is still
  // taken.
  while (!stop_ && request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequest) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.back() = request;
  }
  for (const auto& segment : script_.reply) {
    if (!Pause(segment.pause_before)) return;
    if (!SendAll(fd, segment.bytes.data(), segment.bytes.size())) return;
  }
  if (script_.after == After::kClose) return;
  int target = -1;
  if (script_.after == After::kRelay) {
    target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(script_.relay_port);
    if (target < 0 || ::connect(target, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (target >= 0) ::close(target);
      return;
    }
    // Bytes the client sent after its request go to the target first.
    const size_t end = request.find("\r\n\r\n");
    // With the empty line found at offset 38 of a 45-byte request, 38 + 4 = 42 is below 45, so the
    // last 3 bytes go on.
    if (end != std::string::npos && end + 4 < request.size()) {
      SendAll(target, request.data() + end + 4, request.size() - end - 4);
    }
  }
  while (!stop_) {
    pollfd p[2] = {{fd, POLLIN, 0}, {target, POLLIN, 0}};
    const int n = ::poll(p, target >= 0 ? 2 : 1, kPollMs);
    if (n <= 0) continue;
    bool done = false;
    for (int i = 0; i < (target >= 0 ? 2 : 1) && !done; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[16384];
      const ssize_t got = ::recv(p[i].fd, buf, sizeof buf, 0);
      // The end of either stream ends both directions; a half-close is not passed on.
      if (got <= 0) {
        done = true;
      } else if (target < 0) {
        // Silent: whatever the client sends is swallowed.
      } else if (!SendAll(i == 0 ? target : fd, buf, static_cast<size_t>(got))) {
        done = true;
      }
    }
    if (done) break;
  }
  if (target >= 0) ::close(target);
}

}  // namespace testing
}  // namespace kova
