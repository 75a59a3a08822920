// Flow-control checks shared by the RPC connection and the channels: whether a receive window
// turns flow control on, and whether a connection may carry a stream with a given window.
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

namespace kova {
namespace rpc {

class Connection;

namespace flowcontrol {

// True exactly when the window is not 0.
bool IsFlowControlEnabledForWindow(uint64_t window);
// False, after an errorCode:RPC57 line, when the connection does local flow control and the
// stream's window does not; true otherwise.
bool IsConnectionAcceptStreamWithWindow(const boost::shared_ptr<Connection>& connection,
                                        uint64_t stream_receive_window);

}  // namespace flowcontrol
}  // namespace rpc
}  // namespace kova
