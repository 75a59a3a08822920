// RpcConnection: the settings exchange and the protocol version.
#include "rpc/detail/connection_peers.h"
#include "rpc/log.h"
#include "rpc/remote_net_endpoint_id.h"
#include "rpc/rpc_connection.h"
#include "rpc/rpc_version.h"

namespace kova {
namespace rpc {

// Offers this side's settings to the peer, takes in the peer's, and settles the protocol version,
// flow control and tracing for the connection. The sender gives up quietly if the transport is
// gone. The receiver works under mutex_ and acts on the first settings message only. It selects a
// version and passes it to SetRpcVersion, which presets flow control from the version; the peer's
// own flag is applied after that, so the two steps can't be swapped. A selected version of 0
// refuses the peer and gives the caller the close reason.
void RpcConnection::SendConnectionSettings(const boost::unordered_set<std::string>& local_endpoint_ids) {
  detail::RpcTransportControl* control = nullptr;
  boost::shared_ptr<Transport> transport = LockTransport(&control);
  if (!transport) {
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s Not sending connection settings after transport was shut down", ToString().c_str());
    return;
  }
  KovaRpcMessage message;
  ostrim::kova::rpc::SettingsMsg* settings = message.mutable_settings();
  for (const std::string& id : local_endpoint_ids) settings->add_endpoint_ids(id);
  for (const std::string& service : control->ServiceRegistry().GetServiceNames()) settings->add_services(service);
  settings->set_flow_control(1);
  settings->set_traces(1);
  const uint32_t version = rpc_version_.load();
  // With rpc_version_ at 3 this offers 1, 2 and 3, while the single version field below stays at 2
  // whatever the list holds.
  for (uint32_t v = 1; v <= version; ++v) settings->add_versions(v);
  settings->set_version(2);
  KOVA_RPC_LOG(log_level::kInfo)
      .put("%s Sending connection settings %s", ToString().c_str(), settings->ShortDebugString().c_str());
  Send(message, RPC_STREAM_PRIORITY_QUILLON);
}

bool RpcConnection::ProcessConnectionSettings(const ostrim::kova::rpc::SettingsMsg& settings,
                                              detail::RpcTransportControl& transport, CloseReason& reason) {
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  if (settings_received_) {
    KOVA_RPC_LOG(log_level::kError).tag("errorCode:RPC20").put("%s Remote endpoint ids already set", ToString().c_str());
    return true;
  }
  settings_received_ = true;
  if (options_.register_remote_net_endpoint_id) {
    remote_endpoint_ids_.push_back(make_remote_net_endpoint_id(remote_endpoint_));
  }
  KOVA_RPC_LOG(log_level::kInfo)
      .put("%s Processing connection settings %s", ToString().c_str(), settings.ShortDebugString().c_str());
  for (const std::string& id : settings.endpoint_ids()) remote_endpoint_ids_.push_back(id);
  for (const std::string& service : settings.services()) remote_services_.push_back(service);

  uint32_t version = 0;
  // The list wins over the single field. A lone version of 3 is taken as 2, so 3 can be reached
  // only through the list, and a peer that sends neither gets version 1.
  if (settings.versions().empty()) {
    if (settings.has_version()) {
      version = SelectRpcVersion(settings.version() == 3 ? 2u : settings.version());
    } else {
      version = 1;
    }
  } else {
    version = SelectRpcVersion(settings.versions());
  }
  if (version == 0) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC2")
        .put("%s Unsupported version in connection settings %s, closing connection", ToString().c_str(),
             settings.ShortDebugString().c_str());
    reason = CLOSE_REASON_VERSION_NOT_SUPPORTED;
    return false;
  }
  SetRpcVersion(static_cast<ostrim::kova::rpc::RpcVersion>(version));
  const bool peer_flow_control = settings.has_flow_control() && settings.flow_control() != 0;
  // Without any version from the peer its flag decides both ways. With one, the flag can only
  // switch flow control on: version 2 with the flag set ends enabled, and version 3 without it
  // stays enabled.
  if (settings.versions().empty() && !settings.has_version()) {
    flow_control_enabled_.store(peer_flow_control);
  } else if (peer_flow_control) {
    flow_control_enabled_.store(true);
  }
  traces_enabled_.store(settings.has_traces() && settings.traces() != 0);
  // Under a watcher's pending verdict the transport hears of the peer only after a true one.
  if (!validation_pending_) transport.OnConnectionSettings(shared_from_this());
  return true;
}

void RpcConnection::SetRpcVersion(ostrim::kova::rpc::RpcVersion version) {
  const uint32_t value = static_cast<uint32_t>(version);
  const uint32_t old = rpc_version_.load();
  if (value != old) {
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s Adjusting connection version local:(%i) remote:(%i)", ToString().c_str(), static_cast<int>(old),
             static_cast<int>(value));
    rpc_version_.store(value);
  }
  // Versions 1 and 2 switch flow control off and 3 switches it on, even if the version did not
  // change; another value leaves the flag as it was.
  if (value == 1 || value == 2) {
    flow_control_enabled_.store(false);
  } else if (value == 3) {
    flow_control_enabled_.store(true);
  }
}

}  // namespace rpc
}  // namespace kova
