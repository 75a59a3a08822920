/*
 * Listens on a UNIX socket and gathers what clients send into one string. The constructor sets up
 * the socket and a wake pipe before it starts the thread; the thread accepts one connection at a
 * time and appends under the mutex, which the readers also take. The destructor writes to the pipe
 * to end the thread.
 */
#include "testing/monitoring/control_socket_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kova {
namespace testing {

ControlSocketListener::ControlSocketListener(std::string path) : path_(std::move(path)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the copy below includes.
  if (path_.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path_);
  memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  // A socket file left by an earlier run would make bind fail with "address in use".
  unlink(path_.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 16) != 0 || pipe(wake_) != 0) {
    // Taken before close, which may overwrite errno.
    std::string error = strerror(errno);
    if (listen_fd_ >= 0) close(listen_fd_);
    throw std::runtime_error("cannot listen on " + path_ + ": " + error);
  }
  thread_ = std::thread([this] { Serve(); });
}

ControlSocketListener::~ControlSocketListener() {
  if (write(wake_[1], "x", 1) != 1) {
  }
  // The descriptors are closed only after the join, because Serve polls them until it returns.
  thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
  unlink(path_.c_str());
}

void ControlSocketListener::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Looked at before the listener, so a stop request wins over a connection that is still
    // waiting.
    if (fds[1].revents) return;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      bytes_.append(buffer, static_cast<size_t>(n));
      changed_.notify_all();
    }
    close(fd);
  }
}

std::string ControlSocketListener::Bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

bool ControlSocketListener::WaitForBytes(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before sleeping, so bytes that arrived earlier count too.
  return changed_.wait_for(lock, timeout, [&] { return bytes_.size() >= count; });
}

}  // namespace testing
}  // namespace kova
