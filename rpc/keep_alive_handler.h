// kova::rpc::KeepAliveHandler: the connection's side of keep-alive and ping. It answers every
// KeepAliveRequestMsg the peer sends (whatever this side's own options) with a
// KeepAliveResponseMsg echoing id and timestamp on the nil stream at priority 127, and routes
// every response by the parity of its id: even ids to the connection's keep-alive, odd ids to its
// ping, either of which may be absent.
// Ownership: owned by its connection (RpcConnection), which it sends through and which outlives
// it; it keeps no keep-alive or ping of its own: the connection passes its current ones (or null)
// with each response. Failures: false from either call (with its log line) means the connection
// closes with reason 8 "keepalive error".
// Threads: no lock; called from the connection's read loop under the connection's lock. `name`
// is called for log lines only.
#pragma once

#include <functional>
#include <string>

#include "ostrim/kova/rpc.pb.h"
#include "rpc/connection.h"
#include "rpc/connection_options.h"

namespace kova {
namespace rpc {

class RpcKeepAlive;
class RpcPing;

class KeepAliveHandler {
 public:
  // `name` gives the connection's name for log lines; `options` are the connection's (their
  // "enabled" flags name the missing side in the "unrecognized" lines).
  KeepAliveHandler(Connection& connection, std::function<std::string()> name, const RpcConnectionOptions& options);
  KeepAliveHandler(const KeepAliveHandler&) = delete;
  KeepAliveHandler& operator=(const KeepAliveHandler&) = delete;

  // Answers the request; false for a request without id (nothing is sent).
  bool ProcessKeepAliveRequest(const ostrim::kova::rpc::KeepAliveRequestMsg& request);
  // The keep-alive's (even id) or the ping's (odd id) verdict; false without id or when that
  // side is null.
  bool ProcessKeepAliveResponse(const ostrim::kova::rpc::KeepAliveResponseMsg& response, RpcKeepAlive* keep_alive,
                                RpcPing* ping);

 private:
  Connection& connection_;
  std::function<std::string()> name_;
  bool keepalive_enabled_;
  bool ping_enabled_;
};

}  // namespace rpc
}  // namespace kova
