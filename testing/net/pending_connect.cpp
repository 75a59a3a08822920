/*
 * Fills the accept queue of a loopback TCP listener by opening non-blocking connects until one
 * stays unfinished, which is the sign that the queue has no room left. All of this happens in the
 * constructor, so a constructed object is ready for use. The listener and the filling sockets then
 * stay open until the destructor closes them.
 */
#include "testing/net/pending_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kova {
namespace testing {

namespace {

// Reads errno, so it belongs directly after the call that failed.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("PendingConnectListener: ") + what + ": " + std::strerror(errno));
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

PendingConnectListener::PendingConnectListener() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket");
  sockaddr_in addr = loopback(0);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  // On Linux a backlog of 0 still lets one finished connection queue, so at least one filler is
  // expected to connect first.
  if (::listen(listen_fd_, 0) != 0) fail("listen");
  // Port 0 left the choice to the kernel, so the real port has to be read back before anyone can
  // connect.
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
  port_ = ntohs(addr.sin_port);
  // Connect until one connect no longer completes: the queue is then full. The one still
  // pending is kept too, so its own retries keep the queue occupied.
  for (int i = 0; i < 16; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    fillers_.push_back(fd);
    sockaddr_in peer = loopback(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) continue;
    if (errno != EINPROGRESS) fail("connect");
    pollfd p{fd, POLLOUT, 0};
    // A return of 0 means no event came within 200 ms, so this connect is the stuck one.
    if (::poll(&p, 1, 200) == 0) return;
  }
  throw std::runtime_error("PendingConnectListener: the accept queue never filled");
}

PendingConnectListener::~PendingConnectListener() {
  for (int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

}  // namespace testing
}  // namespace kova
