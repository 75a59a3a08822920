// kova::rpc::RpcTransport: the process's table of RPC connections, the one implementation of
// Transport. It hands out connections for network endpoints, endpoint ids ("kova://" + id) and
// service names ("service://" + name), creating a connection only for a network endpoint; it
// listens and accepts, registers and unregisters connections, learns the endpoint ids and
// services that identified peers announce (through its remote-service manager, into the two
// resolvers), tells the up and down handlers of connections coming and going, lists
// connections, streams and services, and shuts the whole table down once.
// Failures: every asynchronous outcome is a code handed to the connection callback (Transport's
// contract); NewConnection returns a result; nothing throws but allocation and Listen (the net
// transport's exceptions for an endpoint it refuses).
// Threads: any thread may call the public operations. One recursive mutex guards the tables,
// the local endpoint ids, the handlers and the remote-service manager; it is taken before a
// connection's mutex and never held while a callback, a handler or a connection's Close runs.
// Connection callbacks, connects, closes by id, settings handling and the shutdown run on the
// internal dispatcher, the up and down handlers on the user dispatcher. Asynchronous steps hold
// the transport weakly; it must be owned by a boost::shared_ptr.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/unordered_map.hpp>
#include <boost/unordered_set.hpp>
#include <boost/weak_ptr.hpp>

#include "common/dispatcher.h"
#include "common/result.h"
#include "common/timer.h"
#include "net/connection.h"
#include "net/connection_options.h"
#include "net/endpoint.h"
#include "net/net_transport.h"
#include "rpc/channel_factory.h"
#include "rpc/connection_info.h"
#include "rpc/connection_options.h"
#include "rpc/detail/connection_peers.h"
#include "rpc/remote_service_manager.h"
#include "rpc/rpc_connection.h"
#include "rpc/rpc_endpoint_resolver.h"
#include "rpc/rpc_metrics.h"
#include "rpc/rpc_service_registry.h"
#include "rpc/rpc_service_resolver.h"
#include "rpc/stream_info.h"
#include "rpc/transport.h"

namespace kova {
namespace rpc {

struct RpcTransportOptions {
  bool insert_src_cert_thumbprint = false;  // stamp forwarded open-streams with the source's certificate digest
};

class RpcTransport : public Transport,
                     public detail::RpcTransportControl,
                     public boost::enable_shared_from_this<RpcTransport>,
                     private boost::noncopyable {
 public:
  // How a "kova://" or "service://" name is looked up.
  enum EndpointResolveMode : uint32_t {
    CACHED_ONLY = 0,  // only what the resolver knows now; ENXIO otherwise, without waiting
    RESOLVE = 1,      // ask the resolver and wait for its answer
  };

  class RemoteServiceManagerImpl;
  class RemoteServiceImpl;

  // Named "RpcTransport[<id>]". Every reference must outlive the transport.
  RpcTransport(uint32_t id, const boost::shared_ptr<ChannelFactory>& channel_factory,
               const RpcServiceRegistry& service_registry, ServiceResolver& service_resolver,
               EndpointResolver& endpoint_resolver, kova::Dispatcher& user_dispatcher,
               kova::AsioDispatcher& internal_dispatcher, kova::TimerFactory& timers, net::NetTransport& net_transport,
               const boost::shared_ptr<RpcMetrics>& metrics, bool flow_control_global_flag,
               const RpcTransportOptions& options);
  // Closes nothing: connections hold the transport weakly and skip their unregistration.
  ~RpcTransport() override;

  const std::string& Name() const { return name_; }

  // TransportInterface.
  void CloseConnection(uint32_t id) override;
  void SetOnConnectionUp(const ConnectionEventHandler& handler) override;
  void SetOnConnectionDown(const ConnectionEventHandler& handler) override;
  size_t EnumerateConnections(const boost::function<void(const ConnectionInfo&)>& visitor) override;
  size_t EnumerateStreams(const boost::function<void(const RpcStreamInfo&)>& visitor) override;
  size_t EnumerateServices(const boost::function<void(const std::string&)>& visitor) override;
  bool IsShutdown() const override;

  // Transport.
  bool RegisterConnection(const boost::shared_ptr<Connection>& connection) override;
  void UnregisterConnection(const boost::shared_ptr<Connection>& connection) override;
  void Shutdown() override;

  // False when refused (shut down, or the id is registered already).
  bool RegisterConnection(const boost::shared_ptr<RpcConnection>& connection);
  void UnregisterConnection(const boost::shared_ptr<RpcConnection>& connection);

  // The acquisition; the callback is always posted to the internal dispatcher.
  void GetConnectionImpl(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                         const RpcConnectionOptions& options, const ConnectionCallback& callback,
                         EndpointResolveMode mode);
  // An unconnected, unregistered connection; "kova.rpc" 3 after Shutdown, else the net
  // transport's failure.
  kova::result<boost::shared_ptr<RpcConnection>> NewRpcConnection(const net::Endpoint& endpoint,
                                                                  const net::ConnectionOptions& net_options,
                                                                  const RpcConnectionOptions& options);
  // The connection registered for that endpoint, or null.
  boost::shared_ptr<RpcConnection> FindConnection(const net::Endpoint& endpoint) const;
  bool IsConnectingToEp(const net::Endpoint& endpoint);

  // RpcTransportControl (what the RPC connections call).
  void OnConnectionSettings(const boost::shared_ptr<RpcConnection>& connection) override;
  bool HasLocalEndpoint(const std::string& endpoint_id) const override;
  RemoteServiceManager& RemoteServices() override;
  bool IsForwardingEnabled() const override { return forwarding_enabled_.load(); }
  detail::ServiceRegistryControl& ServiceRegistry() override;

  // The settings work, on the internal dispatcher.
  void ConnectionSettingsHandler(const boost::shared_ptr<RpcConnection>& connection);
  RemoteServiceManagerImpl& RemoteServiceManagerForTesting() { return *remote_services_; }

  // Static trampolines: nothing but an "already destroyed" line once the transport is gone.
  static void EndpointResolveHandler_(const boost::weak_ptr<RpcTransport>& weak, const std::string& name,
                                      const std::string& key, const boost::optional<net::Endpoint>& resolved,
                                      const boost::system::error_code& error, const net::ConnectionOptions& net_options,
                                      const RpcConnectionOptions& options, const ConnectionCallback& callback);
  static void ConnectCallback_(const boost::weak_ptr<RpcTransport>& weak, const std::string& name,
                               const net::Endpoint& endpoint, const boost::shared_ptr<std::atomic<bool>>& refused,
                               const boost::shared_ptr<RpcConnection>& connection, const ConnectionCallback& callback,
                               const boost::system::error_code& error);
  static void ActiveCallback_(const boost::weak_ptr<RpcTransport>& weak, const std::string& name,
                              const net::Endpoint& endpoint, const boost::shared_ptr<std::atomic<bool>>& refused,
                              const boost::shared_ptr<RpcConnection>& connection, const ConnectionCallback& callback,
                              const boost::system::error_code& error);
  static net::AcceptAction AcceptHandler_(const boost::weak_ptr<RpcTransport>& weak, const std::string& name,
                                          const RpcConnectionOptions& options, const ConnectionCallback& callback,
                                          const boost::system::error_code& error, const net::Endpoint& endpoint,
                                          const boost::shared_ptr<net::Connection>& connection);
  static void ConnectionSettingsHandler_(const boost::weak_ptr<RpcTransport>& weak, const std::string& name,
                                         const boost::shared_ptr<RpcConnection>& connection);
  static void DoCloseConnection_(const boost::weak_ptr<RpcTransport>& weak, uint32_t id);
  static void RemoteServiceResolveHandler_(const boost::weak_ptr<RpcTransport>& weak, const std::string& name,
                                           const net::Endpoint& destination, const boost::function<void()>& on_failure,
                                           const boost::system::error_code& error,
                                           const boost::shared_ptr<Connection>& connection);
  static void ReleaseRefusedForwarder_(const boost::weak_ptr<RpcTransport>& weak,
                                       const boost::shared_ptr<RpcStreamForwarder>& forwarder);

 protected:
  void GetConnectionImpl(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                         const RpcConnectionOptions& options, const ConnectionCallback& callback) override;
  void EnableForwardingImpl() override;
  void AddLocalEndpointIdsImpl(const std::vector<std::string>& ids) override;
  void RemoveLocalEndpointIdsImpl(const std::vector<std::string>& ids) override;
  kova::result<boost::shared_ptr<Connection>> NewConnectionImpl(const net::Endpoint& endpoint,
                                                                const net::ConnectionOptions& net_options,
                                                                const RpcConnectionOptions& options) override;
  void ListenImpl(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                  const RpcConnectionOptions& options, const ConnectionCallback& callback) override;
  void StopListeningImpl(const net::Endpoint& endpoint) override;

 private:
  typedef boost::unordered_map<uint32_t, boost::shared_ptr<RpcConnection>> ConnectionsById;
  typedef boost::unordered_map<net::Endpoint, boost::shared_ptr<RpcConnection>> ConnectionsByEndpoint;

  void EndpointResolveHandler(const std::string& key, const boost::optional<net::Endpoint>& resolved,
                              const boost::system::error_code& error, const net::ConnectionOptions& net_options,
                              const RpcConnectionOptions& options, const ConnectionCallback& callback);
  void ConnectCallback(const net::Endpoint& endpoint, const boost::system::error_code& error,
                       const boost::shared_ptr<RpcConnection>& connection, const ConnectionCallback& callback,
                       const boost::shared_ptr<std::atomic<bool>>& refused);
  void ActiveCallback(const net::Endpoint& endpoint, const boost::system::error_code& error,
                      const boost::shared_ptr<RpcConnection>& connection, const ConnectionCallback& callback);
  net::AcceptAction AcceptHandler(const boost::system::error_code& error, const net::Endpoint& endpoint,
                                  const boost::shared_ptr<net::Connection>& net_connection,
                                  const RpcConnectionOptions& options, const ConnectionCallback& callback);
  void DoCloseConnection(uint32_t id);
  void DoShutdown();

  // Posts callback(error, connection) to the internal dispatcher.
  void Report(const ConnectionCallback& callback, const boost::system::error_code& error,
              boost::shared_ptr<Connection> connection);
  void MarkNotInProgress(const net::Endpoint& endpoint);
  boost::unordered_set<std::string> CopyLocalEndpointIds() const;
  boost::shared_ptr<RpcConnection> MakeConnection(uint32_t id, const boost::shared_ptr<net::Connection>& net_connection,
                                                  const net::Endpoint& endpoint, RpcConnection::ConnectionType type,
                                                  const RpcConnectionOptions& options);

  const std::string name_;
  ConnectionsById connections_by_id_;
  ConnectionsByEndpoint connections_by_endpoint_;
  boost::unordered_set<net::Endpoint> endpoints_in_progress_;
  ConnectionEventHandler on_connection_up_;
  ConnectionEventHandler on_connection_down_;
  boost::shared_ptr<ChannelFactory> channel_factory_;
  const RpcServiceRegistry& service_registry_;
  ServiceResolver& service_resolver_;
  std::unique_ptr<RemoteServiceManagerImpl> remote_services_;
  EndpointResolver& endpoint_resolver_;
  // Ids of the gateway connections whose endpoint the resolvers answer by default; under lock_.
  boost::optional<uint32_t> default_endpoint_route_;
  boost::optional<uint32_t> default_service_route_;
  std::atomic<bool> forwarding_enabled_{false};
  kova::Dispatcher& user_dispatcher_;
  kova::AsioDispatcher& internal_dispatcher_;
  kova::TimerFactory& timers_;
  net::NetTransport& net_transport_;
  boost::shared_ptr<RpcMetrics> metrics_;
  boost::unordered_set<std::string> local_endpoint_ids_;
  mutable boost::recursive_mutex lock_;
  std::atomic<bool> shut_down_{false};
  const bool flow_control_global_flag_;
  const bool insert_src_cert_thumbprint_;
};

}  // namespace rpc
}  // namespace kova
