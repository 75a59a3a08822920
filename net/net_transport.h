// kova::net::NetTransport: the networking library's factory and registry of connections. It turns
// an endpoint and its options into a connection or a bare stream socket of the right kind (TCP,
// UNIX, TLS over either, TLS through an HTTP CONNECT proxy), tells one listener when a connection
// goes away and closes everything it holds at shutdown.
#pragma once

#include <cstdint>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/result.h"
#include "net/connection.h"
#include "net/connection_options.h"
#include "net/endpoint.h"
#include "net/stream_socket.h"

namespace kova {
namespace net {

// The verdict of an accept handler: Keep registers the connection and leaves it open; any other
// value makes the transport close it.
enum class AcceptAction : uint32_t {
  Keep = 0,
  Drop = 1,
};

// Held by boost::shared_ptr. The order of the virtual members is part of the interface between
// libraries: new members go at the end.
class NetTransport {
 public:
  typedef boost::function<void(const boost::system::error_code&, const boost::shared_ptr<Connection>&)>
      GetConnectionHandler;
  typedef boost::function<AcceptAction(const boost::system::error_code&, const Endpoint&,
                                       const boost::shared_ptr<Connection>&)>
      AcceptHandler;

  explicit NetTransport(uint32_t transport_id) : id(transport_id) {}
  NetTransport(const NetTransport&) = delete;
  NetTransport& operator=(const NetTransport&) = delete;

  // A new outgoing socket for `endpoint`, opened and given its options, with an id of its own.
  // Never throws: the "kova.net" error ShutDown after Shutdown, an exception result when creation
  // failed (for instance a missing security context), a value holding no socket for an
  // unsupported scheme.
  virtual kova::result<boost::shared_ptr<StreamSocket>> NewStreamSocket(const Endpoint& endpoint,
                                                                        const ConnectionOptions& options) = 0;
  // Stops the listener of `endpoint`.
  virtual void StopListening(const Endpoint& endpoint) = 0;
  // The one callback told the id of each connection that leaves the transport (an empty function
  // clears it; a later call replaces it).
  virtual void SetOnClose(const boost::function<void(unsigned)>& on_close) = 0;
  virtual void Init() = 0;
  // Closes every listener and live connection; later factories fail with ShutDown. Repeatable.
  virtual void Shutdown() = 0;
  virtual ~NetTransport();
  // Called by a connection when it leaves service; runs the on_close callback with `id`.
  virtual void UnregisterConnection(unsigned id) = 0;

  // An unconnected outgoing connection (connect it with Connect). Never throws; failures as for
  // NewStreamSocket. For an unsupported scheme the connection has no socket and its connect
  // fails with operation_not_supported.
  kova::result<boost::shared_ptr<Connection>> NewConnection(const Endpoint& endpoint,
                                                            const ConnectionOptions& options) {
    return NewConnectionImpl(endpoint, options);
  }
  // Not supported: the handler is posted once with operation_not_supported and no connection.
  void GetConnection(const Endpoint& endpoint, const GetConnectionHandler& handler) {
    GetConnectionImpl(endpoint, handler);
  }
  // Listens on `endpoint` (TCP, UNIX or TLS over either), asking `handler` about every accepted
  // connection. A listener that cannot start is logged and removed (the exception of the step
  // that failed reaches the caller); a second Listen on a listening endpoint only replaces the
  // handler. NetTransportImpl::BoundEndpoint tells the port a listener given port 0 got.
  void Listen(const Endpoint& endpoint, const AcceptHandler& handler) {
    ListenImpl(endpoint, ConnectionOptions(), handler);
  }
  void Listen(const Endpoint& endpoint, const ConnectionOptions& options, const AcceptHandler& handler) {
    ListenImpl(endpoint, options, handler);
  }

  const uint32_t id;

 protected:
  virtual kova::result<boost::shared_ptr<Connection>> NewConnectionImpl(const Endpoint& endpoint,
                                                                        const ConnectionOptions& options) = 0;
  virtual void GetConnectionImpl(const Endpoint& endpoint, const GetConnectionHandler& handler) = 0;
  virtual void ListenImpl(const Endpoint& endpoint, const ConnectionOptions& options,
                          const AcceptHandler& handler) = 0;
};

}  // namespace net
}  // namespace kova
