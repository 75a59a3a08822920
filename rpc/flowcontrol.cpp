/*
 * Decides from a stream's receive window and the connection's local setting whether the stream may
 * be created, and logs the one mismatch it refuses.
 */
#include "rpc/flowcontrol.h"

#include "rpc/connection.h"
#include "rpc/log.h"

namespace kova {
namespace rpc {
namespace flowcontrol {

bool IsFlowControlEnabledForWindow(uint64_t window) { return window != 0; }

bool IsConnectionAcceptStreamWithWindow(const boost::shared_ptr<Connection>& connection,
                                        uint64_t stream_receive_window) {
  // A null connection passes, and so does a nonzero window on a connection without local flow
  // control.
  if (connection && connection->IsLocalFlowControlEnabled() && !IsFlowControlEnabledForWindow(stream_receive_window)) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC57")
        .put("StreamFlowControl configuration coherence check failed (stream receive window %lu), stream won't be "
             "created",
             static_cast<unsigned long>(stream_receive_window));
    return false;
  }
  return true;
}

}  // namespace flowcontrol
}  // namespace rpc
}  // namespace kova
