// The RPC transport as the rest of the library sees it: TransportInterface, the client side
// (get and close connections, watch them, enumerate, switch forwarding on), and Transport, which
// adds what servers, the RPC connections themselves and the provider need (register, shut down,
// local endpoint ids, new connections, listening). Non-virtual front doors forward to the
// virtual *Impl operations that implementations override.
// Threads: any thread; outcomes of asynchronous operations arrive through their callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/result.h"
#include "net/connection_options.h"
#include "net/endpoint.h"
#include "rpc/connection.h"
#include "rpc/connection_info.h"
#include "rpc/connection_options.h"
#include "rpc/stream_info.h"

namespace kova {
namespace rpc {

class TransportInterface {
 public:
  typedef boost::function<void(const boost::system::error_code&, const boost::shared_ptr<Connection>&)>
      ConnectionCallback;
  typedef boost::function<void(const ConnectionInfo&)> ConnectionEventHandler;

  virtual ~TransportInterface() = default;
  virtual void CloseConnection(uint32_t id) = 0;
  virtual void SetOnConnectionUp(const ConnectionEventHandler& handler) = 0;
  virtual void SetOnConnectionDown(const ConnectionEventHandler& handler) = 0;
  virtual size_t EnumerateConnections(const boost::function<void(const ConnectionInfo&)>& visitor) = 0;
  virtual size_t EnumerateStreams(const boost::function<void(const RpcStreamInfo&)>& visitor) = 0;
  virtual size_t EnumerateServices(const boost::function<void(const std::string&)>& visitor) = 0;
  virtual bool IsShutdown() const = 0;

  // Both options default-constructed (made once: building them per call costs more than a
  // lookup of a connected endpoint).
  void GetConnection(const net::Endpoint& endpoint, const ConnectionCallback& callback) {
    static const net::ConnectionOptions default_net_options;
    static const RpcConnectionOptions default_options;
    GetConnectionImpl(endpoint, default_net_options, default_options, callback);
  }
  void GetConnection(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                     const RpcConnectionOptions& options, const ConnectionCallback& callback) {
    GetConnectionImpl(endpoint, net_options, options, callback);
  }
  void EnableForwarding() { EnableForwardingImpl(); }

 protected:
  virtual void GetConnectionImpl(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                                 const RpcConnectionOptions& options, const ConnectionCallback& callback) = 0;
  virtual void EnableForwardingImpl() = 0;
};

class Transport : public TransportInterface {
 public:
  virtual bool RegisterConnection(const boost::shared_ptr<Connection>& connection) = 0;
  virtual void UnregisterConnection(const boost::shared_ptr<Connection>& connection) = 0;
  virtual void Shutdown() = 0;

  void AddLocalEndpointIds(const std::vector<std::string>& ids) { AddLocalEndpointIdsImpl(ids); }
  void AddLocalEndpointId(const std::string& id) { AddLocalEndpointIdsImpl(std::vector<std::string>{id}); }
  void RemoveLocalEndpointIds(const std::vector<std::string>& ids) { RemoveLocalEndpointIdsImpl(ids); }
  void RemoveLocalEndpointId(const std::string& id) { RemoveLocalEndpointIds(std::vector<std::string>{id}); }
  kova::result<boost::shared_ptr<Connection>> NewConnection(const net::Endpoint& endpoint,
                                                            const net::ConnectionOptions& net_options,
                                                            const RpcConnectionOptions& options) {
    return NewConnectionImpl(endpoint, net_options, options);
  }
  void Listen(const net::Endpoint& endpoint, const ConnectionCallback& callback) {
    ListenImpl(endpoint, net::ConnectionOptions(), RpcConnectionOptions(), callback);
  }
  void Listen(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
              const RpcConnectionOptions& options, const ConnectionCallback& callback) {
    ListenImpl(endpoint, net_options, options, callback);
  }
  // Stops accepting on `endpoint`; connections accepted there stay up.
  void StopListening(const net::Endpoint& endpoint) { StopListeningImpl(endpoint); }

 protected:
  virtual void AddLocalEndpointIdsImpl(const std::vector<std::string>& ids) = 0;
  virtual void RemoveLocalEndpointIdsImpl(const std::vector<std::string>& ids) = 0;
  virtual kova::result<boost::shared_ptr<Connection>> NewConnectionImpl(const net::Endpoint& endpoint,
                                                                        const net::ConnectionOptions& net_options,
                                                                        const RpcConnectionOptions& options) = 0;
  virtual void ListenImpl(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                          const RpcConnectionOptions& options, const ConnectionCallback& callback) = 0;
  virtual void StopListeningImpl(const net::Endpoint& endpoint) = 0;
};

}  // namespace rpc
}  // namespace kova
