// The count of socket completions a connection still expects (connects, reads, writes), shared
// by std::shared_ptr between a connection and its sockets; a closing socket waits for it to be 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace kova {
namespace net {

class CallbackCount {
 public:
  CallbackCount() = default;
  CallbackCount(const CallbackCount&) = delete;
  CallbackCount& operator=(const CallbackCount&) = delete;

  // One more callback outstanding (traced with `label`). Cannot fail; wraps past 65535.
  void cb_requested(const std::string& label);
  // One callback delivered. At 0 the count stays 0 and a warning is logged.
  void cb_invoked(const std::string& label);
  uint16_t get_outstanding_count() const;

 private:
  std::atomic<uint16_t> outstanding_{0};
};

}  // namespace net
}  // namespace kova
