/*
 * Drives the back-off on its own copy, without consulting the behavior: NextRetryPolicyDelay
 * advances even under NO_RECONNECT, so callers check GetBehavior themselves.
 */
#include "rpc/reconnect_policy.h"

namespace kova {
namespace rpc {

ReconnectPolicy::ReconnectPolicy(ReconnectBehavior behavior, const kova::RetryPolicy& retry_policy)
    : behavior_(behavior), retry_policy_(retry_policy) {}

long ReconnectPolicy::NextRetryPolicyDelay() { return static_cast<long>(retry_policy_.NextDelay().count()); }

void ReconnectPolicy::ResetRetryPolicy() { retry_policy_.Reset(); }

}  // namespace rpc
}  // namespace kova
