// kova::rpc::KovaRpcConnectionWatcher: a daemon's hook, asked to validate every RPC connection
// whose peer presented a certificate once its settings arrived, and told when it closed.
// Installed through AsioKovaRpcProvider::rpc_connection_watcher_.
// Threads: both calls run on the connection's user dispatcher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "net/x509_certificate.h"
#include "rpc/close_reason.h"

namespace kova {
namespace rpc {

class RpcConnection;

class KovaRpcConnectionWatcher {
 public:
  // False closes the connection with `reason`.
  virtual bool ValidateConnection(const boost::shared_ptr<RpcConnection>& connection, const std::string& endpoint,
                                  uint32_t id, const std::string& name,
                                  const std::vector<boost::intrusive_ptr<net::X509Certificate>>& chain,
                                  CloseReason& reason) = 0;
  virtual void OnConnectionClosed(const boost::shared_ptr<RpcConnection>& connection) = 0;

 protected:
  ~KovaRpcConnectionWatcher() = default;
};

}  // namespace rpc
}  // namespace kova
