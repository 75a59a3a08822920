// Test helper: an in-process echo peer on loopback TCP or a UNIX socket path, on a loop thread of
// its own. Each accepted connection reads a chunk, writes it back whole, then reads again, so
// any amount of data in flight is echoed without the stalls a relay through pipes can hit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "testing/loop_thread.h"

namespace kova {
namespace testing {

class EchoServer {
 public:
  // TCP on 127.0.0.1, on a port the kernel picks (see port()).
  EchoServer();
  // UNIX stream socket at `path` (removed first if present, and again at destruction).
  explicit EchoServer(const std::string& path);
  // Closes the listener and every connection, then stops the loop.
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  uint16_t port() const { return port_; }  // 0 for a UNIX server
  // Connections accepted so far.
  size_t accepted() const;

 private:
  struct State;
  LoopThread loop_;  // first: it outlives the state whose sockets run on it
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
  std::string path_;
};

}  // namespace testing
}  // namespace kova
