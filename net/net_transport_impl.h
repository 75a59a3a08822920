// kova::net::NetTransportImpl: the transport of one net provider. It numbers every connection and
// socket of the process from one counter, makes sockets by endpoint scheme with the security
// context they need, keeps weak references to the connections it made and closes them at
// shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/unordered_map.hpp>
#include <boost/weak_ptr.hpp>

#include "common/dispatcher.h"
#include "common/ref_counted.h"
#include "common/timer.h"
#include "net/host_name_resolver.h"
#include "net/net_transport.h"
#include "net/security_context.h"
#include "net/security_manager.h"
#include "net/stream_acceptor.h"

namespace kova {
namespace net {

class NetTransportImpl : public NetTransport, public boost::enable_shared_from_this<NetTransportImpl> {
 public:
  // The accept handler type under a name that the accept completion member does not hide.
  typedef NetTransport::AcceptHandler AcceptCallback;

  // What every armed accept of one listener passes to its two handlers; made again only when the
  // listener's handler is replaced, so arming an accept copies no strings.
  struct AcceptArgs : kova::RefCounted<AcceptArgs> {
    AcceptArgs(const boost::weak_ptr<NetTransportImpl>& self, const std::string& name, const Endpoint& endpoint,
               const ConnectionOptions& options, const AcceptCallback& handler)
        : self(self), name(name), endpoint(endpoint), options(options), handler(handler) {}
    const boost::weak_ptr<NetTransportImpl> self;
    const std::string name;
    const Endpoint endpoint;
    const ConnectionOptions options;
    const AcceptCallback handler;
  };
  // One listening endpoint.
  struct EndpointAcceptor {
    AcceptCallback handler;
    boost::shared_ptr<StreamAcceptor> acceptor;
    // What its accepts are armed with, made at the first accept after `handler` was set.
    boost::intrusive_ptr<const AcceptArgs> args;
  };
  // A TLS listener, by the id of its server security context.
  struct ListenerAttributes {
    AcceptCallback handler;
    boost::shared_ptr<StreamAcceptor> acceptor;
    Endpoint endpoint;
    ConnectionOptions options;
  };

  // Use make_NetTransportImpl. Every reference must outlive the transport.
  NetTransportImpl(unsigned id, boost::asio::io_context& io_context, kova::Dispatcher& dispatcher,
                   kova::TimerFactory& timers, HostNameResolver& resolver, NetSecurityManager& security);
  ~NetTransportImpl() override;

  kova::result<boost::shared_ptr<StreamSocket>> NewStreamSocket(const Endpoint& endpoint,
                                                                const ConnectionOptions& options) override;
  void StopListening(const Endpoint& endpoint) override;
  void SetOnClose(const boost::function<void(unsigned)>& on_close) override;
  // Registers for server-context updates with the security manager.
  void Init() override;
  void Shutdown() override;
  void UnregisterConnection(unsigned id) override;

  // What the listener of `endpoint` (as given to Listen) is bound to, with the port the kernel
  // chose for port 0 (see StreamAcceptor::bound_endpoint); none when nothing listens there.
  boost::optional<Endpoint> BoundEndpoint(const Endpoint& endpoint);

  // Told the id of a replaced server context ("" for the default one): posts UpdateListeners.
  void PostUpdateListeners(const std::string& sctx_id);
  // Closes the connections accepted by the TLS listener of that context and restarts it.
  void UpdateListeners(const std::string& sctx_id);

  // Ids of every connection and socket of the process; the first is 0.
  static std::atomic<uint32_t> CONN_ID;

 protected:
  kova::result<boost::shared_ptr<Connection>> NewConnectionImpl(const Endpoint& endpoint,
                                                                const ConnectionOptions& options) override;
  void GetConnectionImpl(const Endpoint& endpoint, const GetConnectionHandler& handler) override;
  void ListenImpl(const Endpoint& endpoint, const ConnectionOptions& options, const AcceptCallback& handler) override;

 private:
  // Called with `mutex` held.
  kova::result<boost::shared_ptr<Connection>> NewConnection_(const Endpoint& endpoint,
                                                             const ConnectionOptions& options, Connection::Type type);
  kova::result<boost::shared_ptr<StreamSocket>> NewStreamSocket_(uint32_t id, const Endpoint& endpoint,
                                                                 const ConnectionOptions& options,
                                                                 Connection::Type type);
  // Throws kova::net::exception (after the NET100 line) when there is no such context.
  boost::intrusive_ptr<SecurityContext> GetSecurityContext(const std::string& sctx_id, bool client);

  // Listeners (net_transport_listen.cpp).
  struct acceptors_guard;
  // The two handlers of one armed accept (net_transport_listen.cpp).
  struct AcceptDone;
  struct AcceptConnectDone;
  // Called with `mutex` held. Empty for an unsupported scheme; throws when a step fails.
  boost::shared_ptr<StreamAcceptor> CreateAcceptor(const Endpoint& endpoint, const ConnectionOptions& options);
  // Called with `mutex` held: a fresh connection object and one accept on the entry's acceptor
  // into it, reporting to the entry's handler.
  void ArmAccept(EndpointAcceptor& entry, const Endpoint& endpoint, const ConnectionOptions& options);
  static void AcceptHandler_(const boost::weak_ptr<NetTransportImpl>& self, const std::string& name,
                             const boost::system::error_code& ec, const boost::shared_ptr<StreamAcceptor>& acceptor,
                             const ConnectionOptions& options);
  void AcceptHandler(const boost::system::error_code& ec, const boost::shared_ptr<StreamAcceptor>& acceptor,
                     const ConnectionOptions& options);
  static void AcceptConnectHandler_(const boost::weak_ptr<NetTransportImpl>& self, const std::string& name,
                                    const boost::system::error_code& ec, const Endpoint& endpoint,
                                    const AcceptCallback& handler, const boost::shared_ptr<Connection>& connection,
                                    const std::string& sctx_id);
  void AcceptConnectHandler(const boost::system::error_code& ec, const Endpoint& endpoint,
                            const AcceptCallback& handler, const boost::shared_ptr<Connection>& connection,
                            const std::string& sctx_id);
  AcceptAction Invoke(const AcceptCallback& handler, const boost::system::error_code& ec, const Endpoint& endpoint,
                      const boost::shared_ptr<Connection>& connection, AcceptAction default_action);
  bool IsConnPeerCertIsValid(const boost::shared_ptr<Connection>& connection, const std::string& sctx_id,
                             const std::string& scheme);
  // Starts `endpoint` again for a context update, unless it was stopped (or the transport shut
  // down) after the update's own stop, whose count is `stops`.
  static void ListenImpl_(const boost::weak_ptr<NetTransportImpl>& self, const std::string& name,
                          const Endpoint& endpoint, const ConnectionOptions& options, const AcceptCallback& handler,
                          uint64_t stops);
  // StopListening; returns the endpoint's count of stops including this one.
  uint64_t StopListeningInternal(const Endpoint& endpoint);

  const std::string name;
  boost::mutex mutex;
  bool is_shutdown = false;
  boost::asio::io_context& io_context;
  kova::Dispatcher& dispatcher;
  kova::TimerFactory& timers;
  HostNameResolver& resolver;
  NetSecurityManager& security;
  boost::unordered_map<unsigned, boost::weak_ptr<Connection>> connections;
  boost::unordered_map<Endpoint, EndpointAcceptor> acceptors;
  boost::unordered_map<std::string, ListenerAttributes> listeners;
  // How often each endpoint was told to stop listening, so that a restart for a context update
  // is dropped when a stop came in after it was planned.
  boost::unordered_map<Endpoint, uint64_t> stops;
  boost::function<void(unsigned)> on_close;
};

// The transport in one allocation with its count; call Init right after.
boost::shared_ptr<NetTransportImpl> make_NetTransportImpl(unsigned id, boost::asio::io_context& io_context,
                                                          kova::Dispatcher& dispatcher, kova::TimerFactory& timers,
                                                          HostNameResolver& resolver, NetSecurityManager& security);

}  // namespace net
}  // namespace kova
