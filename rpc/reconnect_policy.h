// kova::rpc::ReconnectPolicy: whether a connection keeper opens its connection again after a
// close, and the back-off before the first attempt after each close. Copies carry the back-off
// progress of their source.
// Threads: a plain value; one owner at a time (the keeper advances it under its own lock).
#pragma once

#include <cstdint>

#include "common/retry_policy.h"

namespace kova {
namespace rpc {

class ReconnectPolicy {
 public:
  // Only RECONNECT (1) reconnects; every other value acts as NO_RECONNECT.
  enum ReconnectBehavior : uint32_t {
    NO_RECONNECT = 0,
    RECONNECT = 1,
  };

  // The retry policy is copied with its current progress.
  ReconnectPolicy(ReconnectBehavior behavior, const kova::RetryPolicy& retry_policy);
  ReconnectPolicy(const ReconnectPolicy& other) = default;
  ReconnectPolicy& operator=(const ReconnectPolicy& other) = default;

  ReconnectBehavior GetBehavior() const { return behavior_; }
  // Advances the back-off; milliseconds before the next attempt, negative once used up.
  long NextRetryPolicyDelay();
  // Back to the first delay.
  void ResetRetryPolicy();

 private:
  ReconnectBehavior behavior_;
  kova::RetryPolicy retry_policy_;
};

}  // namespace rpc
}  // namespace kova
