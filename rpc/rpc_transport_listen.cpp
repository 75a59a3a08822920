// RpcTransport: listening and accepting, the local endpoint ids, the peers' connection
// settings, and the enumerators.
#include <boost/thread/lock_guard.hpp>

#include "rpc/log.h"
#include "rpc/rpc_transport.h"
#include "rpc/rpc_transport_remote_services.h"

namespace kova {
namespace rpc {

// Listening leads from the net transport's callback through a static trampoline, which locks a
// weak pointer, to a member that wraps the net connection, begins its negotiation, shows it to the
// user and registers it. Peers' settings use the same kind of trampoline, but are first posted to
// the internal dispatcher and end in the remote-service manager. The local endpoint ids are a set
// under lock_, copied for each accepted connection when it starts. Connections and streams are
// enumerated from a copy of the table, so visitors run after lock_ is released.
void RpcTransport::ListenImpl(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                              const RpcConnectionOptions& options, const ConnectionCallback& callback) {
  boost::weak_ptr<RpcTransport> weak = shared_from_this();
  const std::string name = name_;
  net_transport_.Listen(endpoint, net_options,
                        [weak, name, options, callback](const boost::system::error_code& error,
                                                        const net::Endpoint& listening,
                                                        const boost::shared_ptr<net::Connection>& connection) {
                          return AcceptHandler_(weak, name, options, callback, error, listening, connection);
                        });
}

void RpcTransport::StopListeningImpl(const net::Endpoint& endpoint) { net_transport_.StopListening(endpoint); }

net::AcceptAction RpcTransport::AcceptHandler_(const boost::weak_ptr<RpcTransport>& weak, const std::string& name,
                                               const RpcConnectionOptions& options, const ConnectionCallback& callback,
                                               const boost::system::error_code& error, const net::Endpoint& endpoint,
                                               const boost::shared_ptr<net::Connection>& connection) {
  // The lock also keeps the transport alive until AcceptHandler returns, even if the last outside
  // owner lets go meanwhile.
  boost::shared_ptr<RpcTransport> self = weak.lock();
  if (!self) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Ignoring AcceptHandler - already destroyed", name.c_str());
    return net::AcceptAction::Drop;
  }
  return self->AcceptHandler(error, endpoint, connection, options, callback);
}

net::AcceptAction RpcTransport::AcceptHandler(const boost::system::error_code& error, const net::Endpoint& endpoint,
                                              const boost::shared_ptr<net::Connection>& net_connection,
                                              const RpcConnectionOptions& options,
                                              const ConnectionCallback& callback) {
  // A null connection counts as a failure even without an error code, because everything below
  // dereferences it; the line logged then shows code 0.
  if (error || !net_connection) {
    KOVA_RPC_LOG(log_level::kWarning)
        .put("%s Accept on '%s' failed with error %i-%s", name_.c_str(), endpoint.uri.c_str(), error.value(),
             error.message().c_str());
    return net::AcceptAction::Drop;
  }
  KOVA_RPC_LOG(log_level::kInfo)
      .put("%s Connection request received on %s from %s", name_.c_str(), net_connection->LocalEndpoint().uri.c_str(),
           net_connection->RemoteEndpoint().uri.c_str());
  // The endpoint passed on is the one being listened on; the peer's own address comes from
  // net_connection.
  boost::shared_ptr<RpcConnection> connection =
      MakeConnection(net_connection->id, net_connection, endpoint, RpcConnection::CONNECTION_TYPE_ACCEPTED, options);
  connection->Retain();
  boost::weak_ptr<RpcTransport> weak = shared_from_this();
  const std::string name = name_;
  // Captured weakly so that a handler held by the connection does not keep that same connection
  // alive. If it is gone when negotiation ends, the outcome is dropped.
  boost::weak_ptr<RpcConnection> weak_connection = connection;
  connection->Accept([weak, name, endpoint, weak_connection](const boost::system::error_code& negotiated) {
    if (boost::shared_ptr<RpcConnection> alive = weak_connection.lock()) {
      // The refused flag is null and the callback empty because the user's accept callback is
      // invoked separately below, without waiting for the negotiation result.
      ActiveCallback_(weak, name, endpoint, boost::shared_ptr<std::atomic<bool>>(), alive, ConnectionCallback(),
                      negotiated);
    }
  });
  // The user gets the connection before it is registered and before SecretStart, so whatever the
  // callback sets up precedes both. The success code says nothing about how negotiation ends.
  if (callback) {
    KOVA_RPC_LOG(log_level::kDebug).put("Invoking user accept handler");
    callback(boost::system::error_code(), connection);
  }
  // Registration fails after shutdown or for an id already in the table, so only a registered
  // connection is started. It gets a copy of the ids as they are now; later additions do not alter
  // that copy.
  if (RegisterConnection(connection)) {
    connection->SecretStart(CopyLocalEndpointIds());
    return net::AcceptAction::Keep;
  }
  KOVA_RPC_LOG(log_level::kError)
      .tag("errorCode:RPC4")
      .put("%s Closing connection from AcceptHandler - failed to register", name_.c_str());
  // The user's callback may have kept a reference, so returning Drop alone would leave that holder
  // with an open connection.
  connection->Close(CLOSE_REASON_UNKNOWN);
  return net::AcceptAction::Drop;
}

bool RpcTransport::HasLocalEndpoint(const std::string& endpoint_id) const {
  boost::lock_guard<boost::recursive_mutex> guard(lock_);
  return local_endpoint_ids_.find(endpoint_id) != local_endpoint_ids_.end();
}

void RpcTransport::AddLocalEndpointIdsImpl(const std::vector<std::string>& ids) {
  boost::lock_guard<boost::recursive_mutex> guard(lock_);
  for (const auto& id : ids) KOVA_RPC_LOG(log_level::kDebug).put("%s Adding local endpoint id %s", name_.c_str(), id.c_str());
  // Ids are not counted: adding "a" twice and removing it once leaves it absent.
  local_endpoint_ids_.insert(ids.begin(), ids.end());
}

void RpcTransport::RemoveLocalEndpointIdsImpl(const std::vector<std::string>& ids) {
  boost::lock_guard<boost::recursive_mutex> guard(lock_);
  for (const auto& id : ids) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Removing local endpoint id %s", name_.c_str(), id.c_str());
    // Erasing an id that is not in the set does nothing.
    local_endpoint_ids_.erase(id);
  }
}

void RpcTransport::OnConnectionSettings(const boost::shared_ptr<RpcConnection>& connection) {
  KOVA_RPC_LOG(log_level::kTrace).put("%s Posting ConnectionSettings update", name_.c_str());
  boost::weak_ptr<RpcTransport> weak = shared_from_this();
  const std::string name = name_;
  // The task owns the connection until it runs but holds the transport only weakly, so pending
  // settings do not delay the transport's destruction.
  internal_dispatcher_.Post([weak, name, connection] { ConnectionSettingsHandler_(weak, name, connection); });
}

void RpcTransport::ConnectionSettingsHandler_(const boost::weak_ptr<RpcTransport>& weak, const std::string& name,
                                              const boost::shared_ptr<RpcConnection>& connection) {
  boost::shared_ptr<RpcTransport> self = weak.lock();
  if (!self) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Ignoring ConnectionSettingsHandler - already destroyed", name.c_str());
    return;
  }
  self->ConnectionSettingsHandler(connection);
}

void RpcTransport::ConnectionSettingsHandler(const boost::shared_ptr<RpcConnection>& connection) {
  KOVA_RPC_LOG(log_level::kTrace).put("%s Processing internal ConnectionSettings update", name_.c_str());
  remote_services_->ConnectionSettingsHandler(connection);
}

size_t RpcTransport::EnumerateServices(const boost::function<void(const std::string&)>& visitor) {
  if (!visitor) return 0;
  const std::vector<std::string> names = service_registry_.GetServiceNames();
  for (const auto& name : names) visitor(name);
  return names.size();
}

size_t RpcTransport::EnumerateConnections(const boost::function<void(const ConnectionInfo&)>& visitor) {
  ConnectionsById connections;
  {
    boost::lock_guard<boost::recursive_mutex> guard(lock_);
    // Without a visitor this still returns the table's size, whereas the other two enumerators
    // return 0.
    if (!visitor) return connections_by_id_.size();
    // Copying the shared pointers lets a visitor register or unregister connections without
    // disturbing the loop. One unregistered meanwhile is still visited and counted.
    connections = connections_by_id_;
  }
  for (const auto& entry : connections) visitor(entry.second->GetInfo());
  return connections.size();
}

size_t RpcTransport::EnumerateStreams(const boost::function<void(const RpcStreamInfo&)>& visitor) {
  if (!visitor) return 0;
  ConnectionsById connections;
  {
    boost::lock_guard<boost::recursive_mutex> guard(lock_);
    connections = connections_by_id_;
  }
  size_t count = 0;
  for (const auto& entry : connections) {
    // Channels are copied one connection at a time, so the total is not a snapshot of a single
    // moment. Two connections with 2 and 3 channels give 5 visits and a result of 5.
    const ChannelContainer::Channels channels = entry.second->CopyChannels();
    for (const auto& channel : channels) {
      visitor(channel.second->GetInfo());
      ++count;
    }
  }
  return count;
}

}  // namespace rpc
}  // namespace kova
