/*
 * Answers a peer's keep-alive and ping requests and settles what happens to the responses the peer
 * sends back. Requests are answered on the spot through the connection, while responses go to
 * whichever keep-alive or ping object the caller passes in. The handler's own members stay as
 * constructed, so calls do not depend on one another; false tells the caller that the message was
 * not accepted.
 */
#include "rpc/keep_alive_handler.h"

#include <utility>

#include "rpc/kova_rpc_message.h"
#include "rpc/log.h"
#include "rpc/rpc_keep_alive.h"
#include "rpc/rpc_ping.h"

namespace kova {
namespace rpc {

namespace {

const char* EnabledText(bool enabled) { return enabled ? "Enabled" : "Disabled"; }

}  // namespace

KeepAliveHandler::KeepAliveHandler(Connection& connection, std::function<std::string()> name,
                                   const RpcConnectionOptions& options)
    : connection_(connection),
      name_(std::move(name)),
      keepalive_enabled_(options.keepalive.enabled),
      ping_enabled_(options.ping.enabled) {}

bool KeepAliveHandler::ProcessKeepAliveRequest(const ostrim::kova::rpc::KeepAliveRequestMsg& request) {
  if (!request.has_id()) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Keepalive - discarding keep alive request with no id", name_().c_str());
    return false;
  }
  // Parity changes only the log line here: ids 7 and 8 are logged as ping and keep-alive but get
  // the same kind of response.
  if (request.id() % 2 == 1) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Ping - processing ping request with id %lu", name_().c_str(), request.id());
  } else {
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s Keepalive - processing keep alive request with id %lu", name_().c_str(), request.id());
  }
  KovaRpcMessage message;
  ostrim::kova::rpc::KeepAliveResponseMsg* response = message.mutable_keep_alive_response();
  response->set_id(request.id());
  // A request without a timestamp is answered with an explicit 0, so the field is present in every
  // response.
  response->set_timestamp(request.has_timestamp() ? request.timestamp() : 0);
  connection_.Send(message, RPC_STREAM_PRIORITY_QUILLON);
  return true;
}

bool KeepAliveHandler::ProcessKeepAliveResponse(const ostrim::kova::rpc::KeepAliveResponseMsg& response,
                                                RpcKeepAlive* keep_alive, RpcPing* ping) {
  if (!response.has_id()) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC32")
        .put("%s Keepalive - discarding response with no id", name_().c_str());
    return false;
  }
  // Id 0 counts as even and goes to the keep-alive.
  if (response.id() % 2 == 0) {
    // Routing depends on the pointer alone; the enabled flag only explains the refusal in the log.
    if (keep_alive) return keep_alive->HandleKeepAliveResponse(response);
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC32")
        .put("%s Keepalive - unrecognized response recieved [id:%lu %s]", name_().c_str(), response.id(),
             EnabledText(keepalive_enabled_));
    return false;
  }
  if (ping) return ping->HandlePingResponse(response);
  KOVA_RPC_LOG(log_level::kError)
      .tag("errorCode:RPC32")
      .put("%s Ping - unrecognized response recieved [id:%lu %s]", name_().c_str(), response.id(),
           EnabledText(ping_enabled_));
  return false;
}

}  // namespace rpc
}  // namespace kova
