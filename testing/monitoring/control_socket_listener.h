// Test helper: the SNMP agent's control socket. A UNIX stream listener at a path that accepts
// connections on its own thread and records every byte received.
// Threads: the readers may be called from any thread; destruction stops the thread and removes
// the socket file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kova {
namespace testing {

class ControlSocketListener {
 public:
  // Throws std::runtime_error when the socket cannot be bound.
  explicit ControlSocketListener(std::string path);
  ~ControlSocketListener();
  ControlSocketListener(const ControlSocketListener&) = delete;
  ControlSocketListener& operator=(const ControlSocketListener&) = delete;

  std::string Bytes() const;
  // Waits until at least `count` bytes arrived or the time-out passed; true when they did.
  bool WaitForBytes(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void Serve();

  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string bytes_;
  std::thread thread_;
};

}  // namespace testing
}  // namespace kova
