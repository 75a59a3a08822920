// Test helper: a scripted HTTP CONNECT proxy on a loopback port, served by a thread of its own.
// For every connection it records the request (up to the empty line that ends it), answers with
// the scripted reply cut into segments with pauses before each, and then relays to a loopback
// target, stays silent until it is destroyed, or closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kova {
namespace testing {

class FakeConnectProxy {
 public:
  enum class After { kRelay, kSilent, kClose };

  struct Segment {
    std::string bytes;
    std::chrono::milliseconds pause_before{0};
  };

  struct Script {
    std::vector<Segment> reply;
    After after = After::kRelay;
    uint16_t relay_port = 0;  // the target on 127.0.0.1 for kRelay
  };

  // Listens on 127.0.0.1 at a free port; throws std::runtime_error when it cannot.
  explicit FakeConnectProxy(Script script);
  ~FakeConnectProxy();  // closes every connection and joins the thread
  FakeConnectProxy(const FakeConnectProxy&) = delete;
  FakeConnectProxy& operator=(const FakeConnectProxy&) = delete;

  uint16_t port() const { return port_; }
  // The requests received so far, one per connection.
  std::vector<std::string> Requests() const;
  size_t Connections() const;

  // The reply "HTTP/1.1 200 OK\r\n\r\n" in one segment, then a relay to `port`.
  static Script Relay(uint16_t port, const std::string& reply = "HTTP/1.1 200 OK\r\n\r\n");

 private:
  void Serve();
  void ServeOne(int fd);
  bool Pause(std::chrono::milliseconds pause);

  Script script_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace testing
}  // namespace kova
