// Test helper: doubles around the RPC transport. CountingNetTransport wraps a real net transport,
// counting the connections asked of it and refusing them on demand; RefusingNetTransport makes
// no connection and listens nowhere (every request fails with EOPNOTSUPP); ConnectionDouble is an RPC
// connection (never connected) with a chosen kind, listening endpoint, remote endpoint, peer
// authentication and announced endpoint ids and services; ScriptedResolver is an endpoint and
// service resolver that answers every Resolve with a scripted reply, posted to its dispatcher.
// Threads: any thread; counters are atomic, scripts are locked.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/dispatcher.h"
#include "common/timer.h"
#include "net/net_transport.h"
#include "net/x509_certificate.h"
#include "rpc/connection_options.h"
#include "rpc/rpc_connection.h"
#include "rpc/rpc_endpoint_resolver.h"
#include "rpc/rpc_service_resolver.h"

namespace kova {
namespace testing {

class CountingNetTransport : public net::NetTransport {
 public:
  explicit CountingNetTransport(net::NetTransport& inner) : net::NetTransport(inner.id), inner_(inner) {}

  size_t new_connection_calls() const { return new_connection_calls_.load(); }
  size_t listen_calls() const { return listen_calls_.load(); }
  // Later NewConnection calls fail with `error` (success: pass through again).
  void RefuseNewConnections(const boost::system::error_code& error);

  kova::result<boost::shared_ptr<net::StreamSocket>> NewStreamSocket(const net::Endpoint& endpoint,
                                                                     const net::ConnectionOptions& options) override {
    return inner_.NewStreamSocket(endpoint, options);
  }
  void StopListening(const net::Endpoint& endpoint) override { inner_.StopListening(endpoint); }
  void SetOnClose(const boost::function<void(unsigned)>& on_close) override { inner_.SetOnClose(on_close); }
  void Init() override { inner_.Init(); }
  void Shutdown() override { inner_.Shutdown(); }
  void UnregisterConnection(unsigned id) override { inner_.UnregisterConnection(id); }

 protected:
  kova::result<boost::shared_ptr<net::Connection>> NewConnectionImpl(const net::Endpoint& endpoint,
                                                                     const net::ConnectionOptions& options) override;
  void GetConnectionImpl(const net::Endpoint& endpoint, const GetConnectionHandler& handler) override {
    inner_.GetConnection(endpoint, handler);
  }
  void ListenImpl(const net::Endpoint& endpoint, const net::ConnectionOptions& options,
                  const AcceptHandler& handler) override {
    ++listen_calls_;
    inner_.Listen(endpoint, options, handler);
  }

 private:
  net::NetTransport& inner_;
  std::atomic<size_t> new_connection_calls_{0};
  std::atomic<size_t> listen_calls_{0};
  std::mutex mutex_;
  boost::system::error_code refuse_;
};

class RefusingNetTransport : public net::NetTransport {
 public:
  RefusingNetTransport() : net::NetTransport(0) {}
  kova::result<boost::shared_ptr<net::StreamSocket>> NewStreamSocket(const net::Endpoint&,
                                                                     const net::ConnectionOptions&) override {
    return Refused();
  }
  void StopListening(const net::Endpoint&) override {}
  void SetOnClose(const boost::function<void(unsigned)>&) override {}
  void Init() override {}
  void Shutdown() override {}
  void UnregisterConnection(unsigned) override {}

 protected:
  kova::result<boost::shared_ptr<net::Connection>> NewConnectionImpl(const net::Endpoint&,
                                                                     const net::ConnectionOptions&) override {
    return Refused();
  }
  void GetConnectionImpl(const net::Endpoint&, const GetConnectionHandler&) override {}
  void ListenImpl(const net::Endpoint&, const net::ConnectionOptions&, const AcceptHandler&) override {}

 private:
  static boost::system::error_code Refused() {
    return boost::system::error_code(EOPNOTSUPP, boost::system::generic_category());
  }
};

struct ConnectionDoubleOptions {
  rpc::RpcConnection::ConnectionType type = rpc::RpcConnection::CONNECTION_TYPE_ACCEPTED;
  std::string listening = "tcp://127.0.0.1:1";  // the listener (accepted) or the endpoint asked for
  std::string remote = "tcp://127.0.0.1:2";
  bool certificate = false;  // the peer presented a (validated) certificate
  rpc::RpcConnectionOptions options;
  std::vector<std::string> endpoint_ids;  // what the peer announced
  std::vector<std::string> services;
};

class ConnectionDouble : public rpc::RpcConnection {
 public:
  // `net_connection` is never connected (any unconnected one of the env's net transport).
  ConnectionDouble(uint32_t id, const ConnectionDoubleOptions& options,
                   const boost::shared_ptr<net::Connection>& net_connection,
                   const boost::weak_ptr<rpc::Transport>& transport, kova::Dispatcher& dispatcher,
                   kova::TimerFactory& timers);

  const net::Endpoint& GetRemoteEndpoint() const override { return remote_; }
  net::PeerAuthentication GetRemoteAuthentication() const override;
  rpc::ConnectionInfo GetInfo() const override;
  void SetAnnouncement(const std::vector<std::string>& endpoint_ids, const std::vector<std::string>& services);

 private:
  const net::Endpoint remote_;
  const bool certificate_;
  mutable std::mutex mutex_;
  std::vector<std::string> endpoint_ids_;
  std::vector<std::string> services_;
};

// A certificate usable as a peer's (a fixed self-signed one, made once).
boost::intrusive_ptr<const net::X509Certificate> SomePeerCertificate();

class ScriptedResolver : public rpc::EndpointResolver, public rpc::ServiceResolver {
 public:
  struct Reply {
    boost::optional<net::Endpoint> endpoint;
    boost::system::error_code error;
  };
  explicit ScriptedResolver(kova::Dispatcher& dispatcher) : dispatcher_(dispatcher) {}

  void Script(const Reply& reply);
  size_t resolve_calls() const { return resolve_calls_.load(); }

  void SetDefault(const boost::optional<net::Endpoint>&) override {}
  boost::optional<net::Endpoint> TryGet(const std::string&) override;
  void Resolve(const std::string& key, const rpc::EndpointResolver::ResolveCallback& callback) override;
  void Add(const std::string&, const net::Endpoint&) override {}
  void Remove(const std::string&, const net::Endpoint&) override {}
  void Shutdown() override {}

 private:
  kova::Dispatcher& dispatcher_;
  std::mutex mutex_;
  Reply reply_;
  std::atomic<size_t> resolve_calls_{0};
};

}  // namespace testing
}  // namespace kova
