// The server a ServerBuilder starts: Server, the abstract server a daemon owns and deletes,
// and KovaRpcServer, which announces the local endpoint ids and listens on its endpoints
// through the RPC transport. Accepted connections and their streams are the transport's; the
// server only starts and stops listening.
// Failures: a listen that fails is the network layer's to report; the server goes on with the
// next endpoint. A second start is refused (errorCode:RPC500); stop is not implemented
// (errorCode:RPC501).
// Threads: StartImpl from any thread (the mutex serialises it); the transport's work runs on
// its own dispatchers. Destroy the server before the transport.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "net/connection_options.h"
#include "net/endpoint.h"
#include "rpc/connection_options.h"
#include "rpc/transport.h"

namespace kova {
namespace rpc {

using ListeningEndpoint = std::tuple<net::Endpoint, net::ConnectionOptions, RpcConnectionOptions>;

class Server {
 public:
  virtual ~Server() = default;
  virtual void StartImpl() = 0;
  virtual void StopImpl() = 0;
};

class KovaRpcServer : public Server {
 public:
  KovaRpcServer(Transport& transport, const std::vector<ListeningEndpoint>& endpoints,
                const std::vector<std::string>& local_endpoint_ids);
  // Stops listening on each endpoint of a started server; the local endpoint ids and the
  // connections already accepted stay.
  ~KovaRpcServer() override;

  // Announces the local endpoint ids (also none), then listens on each endpoint in order.
  void StartImpl() override;
  // Only logs (errorCode:RPC501): listeners stop when the server goes.
  void StopImpl() override;

 private:
  Transport& transport_;
  const std::vector<ListeningEndpoint> endpoints_;
  const std::vector<std::string> local_endpoint_ids_;
  boost::mutex mutex_;
  bool started_ = false;
};

}  // namespace rpc
}  // namespace kova
