/*
 * Implements the connection, transport and resolver doubles whose answers a test sets up. State
 * that a test may change sits behind the mutex of its own object and is read afresh on each call,
 * so a new script affects later calls only. The lock is released before control passes to the
 * wrapped transport or the dispatcher.
 */
#include "testing/rpc/transport_doubles.h"

#include <boost/make_shared.hpp>

#include "testing/net/cert_factory.h"
#include "testing/net/tls_identities.h"

namespace kova {
namespace testing {

void CountingNetTransport::RefuseNewConnections(const boost::system::error_code& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  refuse_ = error;
}

kova::result<boost::shared_ptr<net::Connection>> CountingNetTransport::NewConnectionImpl(
    const net::Endpoint& endpoint, const net::ConnectionOptions& options) {
  // Counted ahead of the refusal check, so refused attempts show up in new_connection_calls() too.
  ++new_connection_calls_;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (refuse_) return refuse_;
  }
  return inner_.NewConnection(endpoint, options);
}

// The channel factory and metrics pointers are null, and one dispatcher fills both dispatcher
// parameters of the base.
ConnectionDouble::ConnectionDouble(uint32_t id, const ConnectionDoubleOptions& options,
                                   const boost::shared_ptr<net::Connection>& net_connection,
                                   const boost::weak_ptr<rpc::Transport>& transport, kova::Dispatcher& dispatcher,
                                   kova::TimerFactory& timers)
    : rpc::RpcConnection(id, boost::shared_ptr<rpc::ChannelFactory>(), transport, net_connection,
                         net::Endpoint(options.listening), options.type, options.options,
                         boost::shared_ptr<rpc::RpcMetrics>(), dispatcher, dispatcher, timers, false, false),
      remote_(options.remote),
      certificate_(options.certificate),
      endpoint_ids_(options.endpoint_ids),
      services_(options.services) {}

net::PeerAuthentication ConnectionDouble::GetRemoteAuthentication() const {
  if (!certificate_) return net::PeerAuthentication();
  return net::PeerAuthentication(SomePeerCertificate());
}

// Both lists are copied under one lock, so a concurrent SetAnnouncement cannot pair old ids with
// new services. Fields not assigned here keep their defaults.
rpc::ConnectionInfo ConnectionDouble::GetInfo() const {
  rpc::ConnectionInfo info;
  info.id = id();
  info.priority = priority();
  std::lock_guard<std::mutex> guard(mutex_);
  info.remote_endpoint_ids = endpoint_ids_;
  info.remote_services = services_;
  return info;
}

void ConnectionDouble::SetAnnouncement(const std::vector<std::string>& endpoint_ids,
                                       const std::vector<std::string>& services) {
  std::lock_guard<std::mutex> guard(mutex_);
  endpoint_ids_ = endpoint_ids;
  services_ = services;
}

boost::intrusive_ptr<const net::X509Certificate> SomePeerCertificate() {
  // The static local is initialised once, even with concurrent first callers, so every double with
  // a certificate presents the same one.
  static const boost::intrusive_ptr<net::X509Certificate> certificate =
      ToX509Certificate(CertFactory::SelfSigned(PeerOptions()));
  return certificate;
}

void ScriptedResolver::Script(const Reply& reply) {
  std::lock_guard<std::mutex> guard(mutex_);
  reply_ = reply;
}

// Ignores the key, drops any scripted error and leaves resolve_calls() unchanged.
boost::optional<net::Endpoint> ScriptedResolver::TryGet(const std::string&) {
  std::lock_guard<std::mutex> guard(mutex_);
  return reply_.endpoint;
}

void ScriptedResolver::Resolve(const std::string& key, const rpc::EndpointResolver::ResolveCallback& callback) {
  ++resolve_calls_;
  Reply reply;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    reply = reply_;
  }
  // The lambda owns copies, so a Script call made before it runs does not alter this answer.
  dispatcher_.Post([callback, key, reply] { callback(key, reply.endpoint, reply.error); });
}

}  // namespace testing
}  // namespace kova
