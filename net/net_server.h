// kova::net::NetServer: listens through a net transport on a set of endpoints with one accept
// handler, tracks the connections it kept (weakly) and closes those still open when it stops.
#pragma once

#include <functional>
#include <memory>

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "net/connection.h"
#include "net/connection_options.h"
#include "net/endpoint.h"
#include "net/net_transport.h"

namespace kova {
namespace net {

class NetServer {
 public:
  typedef std::function<AcceptAction(const boost::system::error_code&, const Endpoint&,
                                     const boost::shared_ptr<Connection>&)>
      Handler;

  // `transport` must outlive the server. Nothing is registered with it until Start.
  explicit NetServer(NetTransport& transport);
  // Stops first (see Stop).
  ~NetServer();
  NetServer(const NetServer&) = delete;
  NetServer& operator=(const NetServer&) = delete;

  // Records an endpoint to listen on by the next Start, replacing the options of one already
  // recorded under the same URI.
  void AddListeningEndpoint(const Endpoint& endpoint, const ConnectionOptions& options);
  // Listens on every recorded endpoint and asks `handler` about each accepted connection. A
  // second Start while running, or an empty handler, is refused with an error line (NET500).
  // An exception of the transport's Listen passes to the caller; the endpoints before the
  // failing one keep listening.
  void Start(const Handler& handler);
  // Closes the kept connections that are still open (reason Shutdown); the listeners stay and
  // later peers are dropped.
  void Stop();

  class impl;

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace net
}  // namespace kova
