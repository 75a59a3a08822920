// RpcTransport: registration and unregistration, the up and down handlers, closing by id,
// forwarding, shutdown.
#include <boost/pointer_cast.hpp>
#include <boost/thread/lock_guard.hpp>

#include "rpc/log.h"
#include "rpc/rpc_transport.h"
#include "rpc/rpc_transport_remote_services.h"

namespace kova {
namespace rpc {

// Keeps a transport's registered connections, indexed by id and by remote endpoint, and tears them
// down on shutdown. Registration fills both maps and may make a gateway connection the resolvers'
// default route. Unregistration undoes this, has the remote service manager drop what the peer
// announced, and posts the down handler to the user dispatcher. Closing by id and shutdown are
// queued on the internal dispatcher. The maps, handlers and default routes share one recursive
// mutex, which these methods release before they close a connection or shut down a remote service.
bool RpcTransport::RegisterConnection(const boost::shared_ptr<Connection>& connection) {
  boost::shared_ptr<RpcConnection> rpc = boost::dynamic_pointer_cast<RpcConnection>(connection);
  if (!rpc) {
    KOVA_RPC_LOG(log_level::kError).tag("errorCode:RPC8").put("%s Not registering a connection that is not an RPC connection", name_.c_str());
    return false;
  }
  return RegisterConnection(rpc);
}

void RpcTransport::UnregisterConnection(const boost::shared_ptr<Connection>& connection) {
  boost::shared_ptr<RpcConnection> rpc = boost::dynamic_pointer_cast<RpcConnection>(connection);
  if (!rpc) {
    KOVA_RPC_LOG(log_level::kError).tag("errorCode:RPC8").put("%s Not unregistering a connection that is not an RPC connection", name_.c_str());
    return;
  }
  UnregisterConnection(rpc);
}

bool RpcTransport::RegisterConnection(const boost::shared_ptr<RpcConnection>& connection) {
  boost::lock_guard<boost::recursive_mutex> guard(lock_);
  // Shutdown raises the flag before it posts DoShutdown, which copies the table under this same
  // lock. A registration that still sees false here has finished before that copy is made, so its
  // connection gets closed too; a later one is refused.
  if (IsShutdown()) {
    KOVA_RPC_LOG(log_level::kWarning)
        .put("%s Not registering %s - transport is shutdown", name_.c_str(), connection->ToString().c_str());
    return false;
  }
  KOVA_RPC_LOG(log_level::kDebug).put("%s Registering %s", name_.c_str(), connection->ToString().c_str());
  auto by_id = connections_by_id_.find(connection->id());
  // The id check precedes every change, so a refused connection leaves both maps and the default
  // routes as they were.
  if (by_id != connections_by_id_.end()) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC8")
        .put("%s Failed to register %s - connection with the same id already exists (%s)", name_.c_str(),
             connection->ToString().c_str(), by_id->second->ToString().c_str());
    return false;
  }
  connections_by_id_.emplace(connection->id(), connection);
  const net::Endpoint& remote = connection->GetRemoteEndpoint();
  auto by_endpoint = connections_by_endpoint_.find(remote);
  // Ids must be unique, but a newer connection takes over the endpoint entry. If ids 4 and 9 share
  // an endpoint, both stay in the id map and the endpoint map points to 9. When 4 unregisters, the
  // pointer comparison there finds 9 and leaves that entry alone.
  if (by_endpoint != connections_by_endpoint_.end()) {
    KOVA_RPC_LOG(log_level::kWarning)
        .put("%s Connection to %s is already registered (id:%u), overwriting", name_.c_str(), remote.uri.c_str(),
             by_endpoint->second->id());
    by_endpoint->second = connection;
  } else {
    connections_by_endpoint_.emplace(remote, connection);
  }
  if (connection->options().gateway) {
    if (connection->options().gateway->endpoint) {
      KOVA_RPC_LOG(log_level::kDebug)
          .put("%s Updating default endpoint resolution to %s", name_.c_str(), remote.uri.c_str());
      endpoint_resolver_.SetDefault(remote);
      // The id is stored beside the default so that unregistration can tell whose route it is.
      // With gateway 4 followed by gateway 9 the route is 9, and the departure of 4 resets
      // nothing.
      default_endpoint_route_ = connection->id();
    }
    if (connection->options().gateway->service) {
      KOVA_RPC_LOG(log_level::kDebug)
          .put("%s Updating default service resolution to %s", name_.c_str(), remote.uri.c_str());
      service_resolver_.SetDefault(remote);
      default_service_route_ = connection->id();
    }
  }
  return true;
}

// The two maps are checked independently, and by pointer as well as by key, so a connection cannot
// evict another one registered under its id or endpoint. A mismatch is only logged; the down
// handler is posted either way.
void RpcTransport::UnregisterConnection(const boost::shared_ptr<RpcConnection>& connection) {
  KOVA_RPC_LOG(log_level::kDebug).put("%s Unregistering %s", name_.c_str(), connection->ToString().c_str());
  if (connection->options().gateway) {
    // Only the connection that set a default takes it along: a newer gateway connection that
    // registered before this one left keeps routing. Under the lock, so no registration slips
    // between the check and the reset.
    boost::lock_guard<boost::recursive_mutex> guard(lock_);
    if (connection->options().gateway->endpoint && default_endpoint_route_ == connection->id()) {
      KOVA_RPC_LOG(log_level::kDebug).put("%s Resetting default endpoint resolution", name_.c_str());
      endpoint_resolver_.SetDefault(boost::none);
      default_endpoint_route_ = boost::none;
    }
    if (connection->options().gateway->service && default_service_route_ == connection->id()) {
      KOVA_RPC_LOG(log_level::kDebug).put("%s Resetting default service resolution", name_.c_str());
      service_resolver_.SetDefault(boost::none);
      default_service_route_ = boost::none;
    }
  }
  // Called without the lock, because this takes the same mutex itself and shuts remote services
  // down after releasing it. As the mutex is recursive, an outer hold would keep it locked during
  // those shutdowns.
  remote_services_->UnregisterConnection(connection);
  ConnectionEventHandler on_down;
  {
    boost::lock_guard<boost::recursive_mutex> guard(lock_);
    auto by_endpoint = connections_by_endpoint_.find(connection->GetRemoteEndpoint());
    if (by_endpoint == connections_by_endpoint_.end()) {
      KOVA_RPC_LOG(log_level::kWarning)
          .put("%s Cannot unregister %s (by endpoint) - not registered", name_.c_str(), connection->ToString().c_str());
    } else if (by_endpoint->second != connection) {
      KOVA_RPC_LOG(log_level::kWarning)
          .put("%s Cannot unregister %s (by endpoint) - does not match the registered one", name_.c_str(),
               connection->ToString().c_str());
    } else {
      connections_by_endpoint_.erase(by_endpoint);
    }
    auto by_id = connections_by_id_.find(connection->id());
    if (by_id == connections_by_id_.end()) {
      KOVA_RPC_LOG(log_level::kWarning)
          .put("%s Cannot unregister %s (by id) - not registered", name_.c_str(), connection->ToString().c_str());
    } else if (by_id->second != connection) {
      KOVA_RPC_LOG(log_level::kWarning)
          .put("%s Cannot unregister %s (by id) - does not match the registered one", name_.c_str(),
               connection->ToString().c_str());
    } else {
      connections_by_id_.erase(by_id);
    }
    // Copied under the lock, so a concurrent SetOnConnectionDown cannot change it during the read.
    // The posted task keeps this copy even if the handler is replaced before it runs.
    on_down = on_connection_down_;
  }
  if (on_down) {
    KOVA_RPC_LOG(log_level::kTrace)
        .put("%s Posting connection down handler for %s", name_.c_str(), connection->ToString().c_str());
    ConnectionInfo info = connection->GetInfo();
    user_dispatcher_.Post([on_down, info] { on_down(info); });
  }
}

// Only queues the close. The weak pointer keeps a queued request from prolonging the transport's
// life, and shared_from_this needs the transport to be owned by a shared_ptr already.
void RpcTransport::CloseConnection(uint32_t id) {
  boost::weak_ptr<RpcTransport> weak = shared_from_this();
  internal_dispatcher_.Post([weak, id] { DoCloseConnection_(weak, id); });
}

void RpcTransport::DoCloseConnection_(const boost::weak_ptr<RpcTransport>& weak, uint32_t id) {
  boost::shared_ptr<RpcTransport> self = weak.lock();
  if (!self) {
    KOVA_RPC_LOG(log_level::kDebug).put("Ignoring Closing connection id:%u - already destroyed", id);
    return;
  }
  self->DoCloseConnection(id);
}

void RpcTransport::DoCloseConnection(uint32_t id) {
  KOVA_RPC_LOG(log_level::kDebug).put("%s Closing connection id:%u", name_.c_str(), id);
  // The local strong pointer keeps the connection alive once the lock is gone, so Close can run
  // outside it. An unknown id is no error: the connection may have unregistered while the request
  // was queued.
  boost::shared_ptr<RpcConnection> connection;
  {
    boost::lock_guard<boost::recursive_mutex> guard(lock_);
    auto it = connections_by_id_.find(id);
    if (it != connections_by_id_.end()) connection = it->second;
  }
  if (!connection) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Couldn't close connection id:%u - not registered", name_.c_str(), id);
    return;
  }
  KOVA_RPC_LOG(log_level::kDebug).put("%s Closing connection %s", name_.c_str(), connection->ToString().c_str());
  connection->Close(CLOSE_REASON_CLOSED_BY_USER);
}

void RpcTransport::SetOnConnectionUp(const ConnectionEventHandler& handler) {
  boost::lock_guard<boost::recursive_mutex> guard(lock_);
  if (IsShutdown()) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Ignoring SetOnConnectionUp after shutdown", name_.c_str());
    return;
  }
  on_connection_up_ = handler;
}

// An empty handler turns the notification off, since UnregisterConnection tests it before posting.
void RpcTransport::SetOnConnectionDown(const ConnectionEventHandler& handler) {
  boost::lock_guard<boost::recursive_mutex> guard(lock_);
  if (IsShutdown()) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Ignoring SetOnConnectionDown after shutdown", name_.c_str());
    return;
  }
  on_connection_down_ = handler;
}

// True as soon as Shutdown is called, even while DoShutdown is still queued.
bool RpcTransport::IsShutdown() const { return shut_down_.load(); }

void RpcTransport::EnableForwardingImpl() { forwarding_enabled_.store(true); }

RemoteServiceManager& RpcTransport::RemoteServices() { return *remote_services_; }

detail::ServiceRegistryControl& RpcTransport::ServiceRegistry() {
  // Every operation of the control interface is const; the registry itself is never changed here.
  return const_cast<RpcServiceRegistry&>(service_registry_);
}

// The compare-exchange lets one caller through, so racing calls post DoShutdown once. Unlike
// CloseConnection, the task holds a strong pointer, which keeps the transport alive until the
// teardown has run.
void RpcTransport::Shutdown() {
  bool expected = false;
  if (!shut_down_.compare_exchange_strong(expected, true)) {
    KOVA_RPC_LOG(log_level::kInfo).put("%s Not shutting down transport that is already shutdown", name_.c_str());
    return;
  }
  KOVA_RPC_LOG(log_level::kDebug).put("%s Posting shutdown request", name_.c_str());
  boost::shared_ptr<RpcTransport> self = shared_from_this();
  internal_dispatcher_.Post([self] { self->DoShutdown(); });
}

void RpcTransport::DoShutdown() {
  endpoint_resolver_.Shutdown();
  service_resolver_.Shutdown();
  std::vector<boost::shared_ptr<RemoteServiceImpl>> remote_services;
  {
    boost::lock_guard<boost::recursive_mutex> guard(lock_);
    remote_services = remote_services_->TakeAll();
  }
  for (const auto& remote : remote_services) remote->Shutdown(boost::shared_ptr<RpcConnection>());
  ConnectionsById connections;
  {
    boost::lock_guard<boost::recursive_mutex> guard(lock_);
    // The loop walks a copy because closing happens outside the lock: a connection that
    // unregisters meanwhile erases its entry from the table, not from the map being iterated.
    connections = connections_by_id_;
  }
  for (const auto& entry : connections) entry.second->Close(CLOSE_REASON_SHUTDOWN);
}

}  // namespace rpc
}  // namespace kova
