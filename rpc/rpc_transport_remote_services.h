// RpcTransport::RemoteServiceManagerImpl and RpcTransport::RemoteServiceImpl: the transport's
// table of remote services (destinations of forwarded streams, by endpoint id or service name)
// and its bookkeeping of what peers announce. The manager registers the endpoint ids and
// services that an identified peer announces in the two resolvers against the peer's remote
// endpoint, takes out of its table the remote services whose key is announced or whose
// connection goes away, and removes exactly the mappings a connection added when it
// unregisters. Announcements of peers that are not identified change nothing.
// Threads: guarded by the transport's recursive mutex; remote services are shut down and
// forwarders released after it is released.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/unordered_map.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>
#include <boost/weak_ptr.hpp>

#include "net/endpoint.h"
#include "rpc/remote_service_manager.h"
#include "rpc/rpc_connection.h"
#include "rpc/rpc_stream_forwarder.h"
#include "rpc/rpc_stream_forwarder_impl.h"
#include "rpc/rpc_transport.h"

namespace kova {
namespace rpc {

class RpcTransport::RemoteServiceImpl {
 public:
  enum State : uint32_t { Init = 0, Resolving = 1, Resolved = 2, Inactive = 3 };

  RemoteServiceImpl(RpcTransport& transport, const std::string& key);
  // Shuts the remote service down first.
  ~RemoteServiceImpl();
  RemoteServiceImpl(const RemoteServiceImpl&) = delete;
  RemoteServiceImpl& operator=(const RemoteServiceImpl&) = delete;

  // "Init", "Resolving", "Resolved", "Inactive"; "<RemoteService::State::INVALID>" otherwise.
  static const char* StateToCStr(uint32_t state);

  // Inactive for good; every forwarder released (towards `connection` too when null) and forgotten.
  void Shutdown(const boost::shared_ptr<RpcConnection>& connection);

  // Keeps the forwarder (bound at once when resolved); false when it cannot be kept (not yet
  // resolving, inactive, the stream id taken, the resolved connection gone). The manager's
  // lock is held.
  bool Add(const boost::shared_ptr<RpcStreamForwarderImpl>& forwarder);
  // Forgets the forwarder once neither of its connections is left.
  void Release(const boost::shared_ptr<RpcStreamForwarder>& forwarder);
  // The destination's connection, or its failure (ECANCELED: nothing runs).
  void ResolveHandler(const net::Endpoint& endpoint, const boost::function<void()>& on_failure,
                      const boost::shared_ptr<RpcConnection>& connection, const boost::system::error_code& error);

  const std::string& key() const { return key_; }
  State state() const { return state_; }
  size_t forwarder_count() const { return forwarders_.size(); }

 private:
  friend class RemoteServiceManagerImpl;

  RpcTransport& transport_;
  const std::string key_;
  const std::string name_;
  State state_ = Init;
  net::Endpoint endpoint_;
  boost::weak_ptr<RpcConnection> connection_;
  boost::unordered_map<boost::uuids::uuid, boost::shared_ptr<RpcStreamForwarderImpl>> forwarders_;

  // Binds; a refused forwarder is released from the internal dispatcher, once its source
  // connection has entered it in its table.
  void Bind(const boost::shared_ptr<RpcStreamForwarderImpl>& forwarder, const boost::shared_ptr<RpcConnection>& to);
};

class RpcTransport::RemoteServiceManagerImpl : public RemoteServiceManager {
 public:
  RemoteServiceManagerImpl(RpcTransport& transport, ServiceResolver& service_resolver,
                           EndpointResolver& endpoint_resolver, const std::string& name);
  ~RemoteServiceManagerImpl() override;

  // A forwarder for the stream towards `destination` ("kova://" + id or "service://" + name),
  // resolved from what the resolvers know now; null when its remote service refuses it.
  boost::shared_ptr<RpcStreamForwarder> RequestForwarding(const net::Endpoint& destination,
                                                          const boost::uuids::uuid& stream_id,
                                                          RpcStreamPriority priority,
                                                          const boost::shared_ptr<RpcConnection>& source,
                                                          const boost::function<void()>& on_failure) override;
  void ReleaseStreamForwarder(const boost::shared_ptr<RpcStreamForwarder>& forwarder,
                              const boost::shared_ptr<RpcConnection>& connection) override;

  // The transport's answer for a destination; on a failure the remote service leaves the table.
  void RemoteServiceResolveHandler(const net::Endpoint& destination, const boost::function<void()>& on_failure,
                                   const boost::shared_ptr<RpcConnection>& connection,
                                   const boost::system::error_code& error);

  // The peer of `connection` announced its endpoint ids and services (internal dispatcher).
  void ConnectionSettingsHandler(const boost::shared_ptr<RpcConnection>& connection);
  // `connection` is going away: its announced mappings go, and the remote services learned over it.
  void UnregisterConnection(const boost::shared_ptr<RpcConnection>& connection);
  // Empties the table (the caller holds the transport's lock and shuts them down after).
  std::vector<boost::shared_ptr<RemoteServiceImpl>> TakeAll();

  // Whether the announcements of `connection`'s peer are honoured (see the header comment).
  static bool IsIdentified(const RpcConnection& connection);

  const std::string& Name() const { return name_; }
  // Connections whose announcement is registered and not yet removed.
  size_t AnnouncementCount() const;
  // Remote services in the table.
  size_t RemoteServiceCount() const;

 private:
  struct Announcement {
    boost::weak_ptr<RpcConnection> connection;
    uint32_t id = 0;
    std::string text;  // the connection's ToString when announced
    net::Endpoint endpoint;
    std::vector<std::string> endpoint_ids;
    std::vector<std::string> services;
  };

  // Logs when `key` is held in `list` of a live registered connection other than `self`.
  void WarnMoves(const std::string& key, bool endpoint_id, const RpcConnection& self);
  // Takes the remote service of `key` out of the table (none: nothing).
  void TakeOut(const std::string& key, std::vector<boost::shared_ptr<RemoteServiceImpl>>& out);

  RpcTransport* transport_;
  ServiceResolver& service_resolver_;
  EndpointResolver& endpoint_resolver_;
  const std::string name_;
  boost::unordered::unordered_map<std::string, boost::shared_ptr<RemoteServiceImpl>> remote_services_;
  // By connection object: what was registered for it, removed at its unregistration.
  boost::unordered_map<const RpcConnection*, Announcement> announcements_;
};

}  // namespace rpc
}  // namespace kova
