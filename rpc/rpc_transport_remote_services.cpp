/*
 * Connects what peers announce with the remote services that streams are forwarded to. When a
 * peer's settings are handled, its ids and services go into the resolvers and a snapshot of them
 * is stored for the connection; unregistration works from that snapshot to remove the same
 * mappings. Both paths collect the affected remote services in a local list under the transport's
 * mutex and shut them down after releasing it. Sharing that mutex also lets the manager compare
 * its records with the transport's connection table consistently.
 */
#include "rpc/rpc_transport_remote_services.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/string_format.h"
#include "rpc/log.h"

namespace kova {
namespace rpc {

namespace {

// Adds only the inner quotes, as the callers' format strings supply the outer pair: the items a
// and b give a','b, logged as 'a','b'. An empty list gives an empty string.
std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) text += "','";
    text += items[i];
  }
  return text;
}

// Parses numeric addresses only and resolves no names, so a host such as localhost yields false.
// An IPv4-mapped IPv6 address is unwrapped first, because the IPv6 loopback test would not
// recognise a mapped IPv4 loopback.
bool IsLoopback(const boost::string_ref& host) {
  boost::system::error_code error;
  boost::asio::ip::address address = boost::asio::ip::make_address(host.to_string(), error);
  if (error) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

}  // namespace

RpcTransport::RemoteServiceImpl::RemoteServiceImpl(RpcTransport& transport, const std::string& key)
    : transport_(transport),
      key_(key),
      name_(kova::string_format("%s::RemoteService[%s]", transport.Name().c_str(), key.c_str())) {
  KOVA_RPC_LOG(log_level::kDebug).put("%s Creating RemoteService[%s]", transport_.Name().c_str(), key_.c_str());
}

// After an explicit Shutdown the forwarder table is empty, so this second one releases nothing
// again. Both log lines use the transport, which must therefore outlive its remote services.
RpcTransport::RemoteServiceImpl::~RemoteServiceImpl() {
  KOVA_RPC_LOG(log_level::kDebug).put("%s Destroying RemoteService[%s]", transport_.Name().c_str(), key_.c_str());
  Shutdown(boost::shared_ptr<RpcConnection>());
}

const char* RpcTransport::RemoteServiceImpl::StateToCStr(uint32_t state) {
  switch (state) {
    case Init:
      return "Init";
    case Resolving:
      return "Resolving";
    case Resolved:
      return "Resolved";
    case Inactive:
      return "Inactive";
  }
  return "<RemoteService::State::INVALID>";
}

void RpcTransport::RemoteServiceImpl::Shutdown(const boost::shared_ptr<RpcConnection>& connection) {
  KOVA_RPC_LOG(log_level::kDebug).put("%s Shutting down and releasing all StreamForwarders", name_.c_str());
  state_ = Inactive;
  boost::unordered_map<boost::uuids::uuid, boost::shared_ptr<RpcStreamForwarderImpl>> forwarders;
  // Emptying the member before the first Release means that a call coming back into this object
  // finds no forwarders and cannot disturb the loop, which walks the local map.
  forwarders.swap(forwarders_);
  for (const auto& entry : forwarders) entry.second->Release(connection);
}

RpcTransport::RemoteServiceManagerImpl::RemoteServiceManagerImpl(RpcTransport& transport,
                                                                 ServiceResolver& service_resolver,
                                                                 EndpointResolver& endpoint_resolver,
                                                                 const std::string& name)
    : transport_(&transport),
      service_resolver_(service_resolver),
      endpoint_resolver_(endpoint_resolver),
      name_(name) {}

RpcTransport::RemoteServiceManagerImpl::~RemoteServiceManagerImpl() = default;

// RequestForwarding, ReleaseStreamForwarder and the resolution: remote_service_impl.cpp.

bool RpcTransport::RemoteServiceManagerImpl::IsIdentified(const RpcConnection& connection) {
  // The checks run from strongest to broadest and the first match decides. This side chose the
  // peer of an outgoing connection, so nothing more is asked of it.
  if (connection.type() == RpcConnection::CONNECTION_TYPE_OUTGOING) return true;
  // An accepted peer: its listener's scheme tells how it came in.
  const net::SchemeTraits traits = net::scheme_traits(connection.endpoint().scheme);
  if (traits.unix_family()) return true;
  // A scheme that is neither unix nor TCP ends here, so the option at the bottom cannot admit it.
  if (!traits.tcp_family()) return false;
  // TLS alone is not enough: a peer that presented no certificate still has to pass the loopback
  // test or the option.
  if (traits.tls && connection.GetRemoteAuthentication().certificate()) return true;
  if (IsLoopback(connection.GetRemoteEndpoint().host)) return true;
  return connection.options().accept_unidentified_announcements;
}

// Only logs, and needs the transport's lock because it reads both the announcements and the
// connection table.
void RpcTransport::RemoteServiceManagerImpl::WarnMoves(const std::string& key, bool endpoint_id,
                                                       const RpcConnection& self) {
  for (const auto& entry : announcements_) {
    if (entry.first == &self) continue;
    const Announcement& other = entry.second;
    const std::vector<std::string>& keys = endpoint_id ? other.endpoint_ids : other.services;
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    auto registered = transport_->connections_by_id_.find(other.id);
    // The raw pointer is compared but never dereferenced, since its connection may be gone. The id
    // must still be registered to that very object; otherwise the announcement is a leftover and
    // no move is reported.
    if (registered == transport_->connections_by_id_.end() || registered->second.get() != entry.first) continue;
    KOVA_RPC_LOG(log_level::kWarning)
        .put("%s Mapping of '%s' moves from %s to %s", name_.c_str(), key.c_str(), other.text.c_str(),
             self.ToString().c_str());
  }
}

// Hands ownership to the caller's list, so that the caller can shut the service down once the lock
// is released. A null entry is erased without being handed over.
void RpcTransport::RemoteServiceManagerImpl::TakeOut(const std::string& key,
                                                     std::vector<boost::shared_ptr<RemoteServiceImpl>>& out) {
  auto it = remote_services_.find(key);
  if (it == remote_services_.end()) return;
  if (it->second) out.push_back(it->second);
  remote_services_.erase(it);
}

void RpcTransport::RemoteServiceManagerImpl::ConnectionSettingsHandler(
    const boost::shared_ptr<RpcConnection>& connection) {
  const ConnectionInfo info = connection->GetInfo();
  std::vector<boost::shared_ptr<RemoteServiceImpl>> ended;
  {
    boost::lock_guard<boost::recursive_mutex> guard(transport_->lock_);
    // A connection that closed before this ran has unregistered already: registering now would
    // leave mappings nobody removes.
    if (connection->state() == RpcConnection::CONNECTION_STATE_CLOSED) {
      KOVA_RPC_LOG(log_level::kDebug)
          .put("%s Ignoring endpoint ids and services of closed %s", name_.c_str(), connection->ToString().c_str());
      return;
    }
    auto previous = announcements_.find(connection.get());
    if (previous != announcements_.end()) {
      // Announcements are keyed by address, which a new connection may reuse. A weak pointer that
      // has not expired means the same object is announcing again, and that repeat is ignored; an
      // expired one marks a record left by a destroyed connection.
      if (!previous->second.connection.expired()) {
        KOVA_RPC_LOG(log_level::kDebug)
            .put("%s Endpoint ids and services of %s are registered already", name_.c_str(),
                 connection->ToString().c_str());
        return;
      }
      // A connection destroyed without unregistering whose address is reused: drop its mappings.
      for (const auto& id : previous->second.endpoint_ids) endpoint_resolver_.Remove(id, previous->second.endpoint);
      for (const auto& s : previous->second.services) service_resolver_.Remove(s, previous->second.endpoint);
      announcements_.erase(previous);
    }
    // Comes after the stale record is dropped, so leftover mappings disappear even when the new
    // peer is refused.
    if (!IsIdentified(*connection)) {
      KOVA_RPC_LOG(log_level::kWarning)
          .put("%s Ignoring endpoint ids and services announced by %s - peer not identified", name_.c_str(),
               connection->ToString().c_str());
      return;
    }
    const net::Endpoint& remote = connection->GetRemoteEndpoint();
    if (!info.remote_endpoint_ids.empty()) {
      KOVA_RPC_LOG(log_level::kInfo)
          .put("%s Registering remote endpoint ids '%s' @ %s", name_.c_str(), Joined(info.remote_endpoint_ids).c_str(),
               connection->ToString().c_str());
      for (const auto& id : info.remote_endpoint_ids) {
        WarnMoves(id, true, *connection);
        endpoint_resolver_.Add(id, remote);
      }
    }
    for (const auto& service : info.remote_services) {
      KOVA_RPC_LOG(log_level::kInfo)
          .put("%s Registering remote service '%s' @ %s", name_.c_str(), service.c_str(),
               connection->ToString().c_str());
      WarnMoves(service, false, *connection);
      service_resolver_.Add(service, remote);
    }
    // The snapshot holds the endpoint and lists exactly as they were added, so unregistration does
    // not depend on what the connection reports later.
    Announcement announcement;
    announcement.connection = connection;
    announcement.id = connection->id();
    announcement.text = connection->ToString();
    announcement.endpoint = remote;
    announcement.endpoint_ids = info.remote_endpoint_ids;
    announcement.services = info.remote_services;
    announcements_.emplace(connection.get(), announcement);
    // The resolvers hold the new mappings by now, so a remote service created later under one of
    // these keys is resolved with them. A key listed twice is taken out once, as the second lookup
    // finds nothing.
    for (const auto& id : info.remote_endpoint_ids) TakeOut(id, ended);
    for (const auto& service : info.remote_services) TakeOut(service, ended);
  }
  for (const auto& remote : ended) remote->Shutdown(connection);
}

void RpcTransport::RemoteServiceManagerImpl::UnregisterConnection(const boost::shared_ptr<RpcConnection>& connection) {
  std::vector<boost::shared_ptr<RemoteServiceImpl>> ended;
  {
    boost::lock_guard<boost::recursive_mutex> guard(transport_->lock_);
    auto found = announcements_.find(connection.get());
    // Covers connections that never announced anything, were not identified, or have been
    // unregistered here before.
    if (found == announcements_.end()) return;
    const Announcement announcement = found->second;
    announcements_.erase(found);
    // Keeps a remote service that resolved to another connection still alive.
    auto end_unless_elsewhere = [&](const std::string& key, bool endpoint_id) {
      auto it = remote_services_.find(key);
      if (it == remote_services_.end()) return;
      // Suppose connections 4 and 6 both announced a key and its remote service resolved to 6.
      // When 4 leaves, its own mapping is removed but the service stays, because 6 is alive and is
      // not the one leaving. A service that is unresolved, resolved to 4, or whose connection is
      // gone is taken out.
      boost::shared_ptr<RpcConnection> resolved = it->second ? it->second->connection_.lock() : nullptr;
      if (resolved && resolved != connection) {
        if (endpoint_id) {
          KOVA_RPC_LOG(log_level::kWarning)
              .put("%s Do not release remote endpoint over connection [%s]", name_.c_str(), resolved->ToString().c_str());
        } else {
          KOVA_RPC_LOG(log_level::kWarning)
              .put("%s Do not release remote service over connection [%s]", name_.c_str(), resolved->ToString().c_str());
        }
        return;
      }
      TakeOut(key, ended);
    };
    if (!announcement.endpoint_ids.empty()) {
      KOVA_RPC_LOG(log_level::kInfo)
          .put("%s Unregistering remote endpoint ids '%s' @ %s", name_.c_str(),
               Joined(announcement.endpoint_ids).c_str(), connection->ToString().c_str());
      for (const auto& id : announcement.endpoint_ids) {
        endpoint_resolver_.Remove(id, announcement.endpoint);
        end_unless_elsewhere(id, true);
      }
    }
    for (const auto& service : announcement.services) {
      KOVA_RPC_LOG(log_level::kInfo)
          .put("%s Unregistering remote service '%s' @ %s", name_.c_str(), service.c_str(),
               connection->ToString().c_str());
      service_resolver_.Remove(service, announcement.endpoint);
      end_unless_elsewhere(service, false);
    }
  }
  for (const auto& remote : ended) remote->Shutdown(connection);
}

// Leaves the announcements in place, so connections that unregister after a shutdown still find
// their records and remove their mappings.
std::vector<boost::shared_ptr<RpcTransport::RemoteServiceImpl>> RpcTransport::RemoteServiceManagerImpl::TakeAll() {
  std::vector<boost::shared_ptr<RemoteServiceImpl>> all;
  for (const auto& entry : remote_services_) {
    if (entry.second) all.push_back(entry.second);
  }
  remote_services_.clear();
  return all;
}

size_t RpcTransport::RemoteServiceManagerImpl::AnnouncementCount() const {
  boost::lock_guard<boost::recursive_mutex> guard(transport_->lock_);
  return announcements_.size();
}

// Counts null entries too, which TakeAll leaves out of its result.
size_t RpcTransport::RemoteServiceManagerImpl::RemoteServiceCount() const {
  boost::lock_guard<boost::recursive_mutex> guard(transport_->lock_);
  return remote_services_.size();
}

}  // namespace rpc
}  // namespace kova
