// Test helper: a loopback TCP listener that never accepts and whose accept queue is already full,
// so that every further connect to its port stays pending (the kernel drops the SYNs) until the
// connecting side gives up. For connect time-out tests.
#pragma once

#include <cstdint>
#include <vector>

namespace kova {
namespace testing {

class PendingConnectListener {
 public:
  // Listens on 127.0.0.1 with a backlog of 0 and fills the queue. Throws std::runtime_error.
  PendingConnectListener();
  ~PendingConnectListener();
  PendingConnectListener(const PendingConnectListener&) = delete;
  PendingConnectListener& operator=(const PendingConnectListener&) = delete;

  uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace testing
}  // namespace kova
