// The listening half of NetTransportImpl: one acceptor per endpoint with one accept outstanding,
// the accept path (TLS handshake, peer check, verdict, registration), stopping, and restarting
// TLS listeners whose server security context was replaced.
#include "net/net_transport_impl.h"

#include <openssl/x509_vfy.h>

#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/errc.hpp>
#include <boost/system/system_error.hpp>

#include "common/string_format.h"
#include "net/detail/endpoint_text.h"
#include "net/exception.h"
#include "net/log.h"
#include "net/stream_acceptor_impl.h"
#include "net/tls_stream_socket.h"

namespace kova {
namespace net {

namespace {

const char* context_name(const std::string& sctx_id) { return sctx_id.empty() ? "default" : sctx_id.c_str(); }

template <class P>
boost::shared_ptr<StreamAcceptor> StartUnixAcceptor(boost::asio::io_context& io, const Endpoint& endpoint,
                                                    const ConnectionOptions& options) {
  auto acceptor = boost::make_shared<StreamAcceptorImpl<P>>(
      io, endpoint, StreamAcceptorImpl<P>::DesiredState::Init, options.acceptor);
  const std::string path = to_string(endpoint.path);
  if (options.uds.mkdir) {
    const boost::filesystem::path parent = boost::filesystem::path(path).parent_path();
    if (!parent.empty()) boost::filesystem::create_directories(parent);
  }
  acceptor->open();
  SetAcceptorOpts(options, *acceptor->acceptor_impl(), path);
  acceptor->bind();
  ApplyUdsAcceptorFileOpts(options, *acceptor->acceptor_impl(), path);
  acceptor->listen();
  return acceptor;
}

template <class P>
boost::shared_ptr<StreamAcceptor> StartTcpAcceptor(boost::asio::io_context& io, const Endpoint& endpoint,
                                                   const ConnectionOptions& options) {
  auto acceptor = boost::make_shared<StreamAcceptorImpl<P>>(
      io, endpoint, StreamAcceptorImpl<P>::DesiredState::Init, options.acceptor);
  {
    ApplyConnOptions scope(options);
    acceptor->open();
    SetAcceptorOpts(options, *acceptor->acceptor_impl());
  }
  acceptor->bind();
  acceptor->listen();
  return acceptor;
}

}  // namespace

// Undoes a half-finished start or re-arm: unless committed, logs its line and removes the
// endpoint's entry (handler and acceptor with it). Lives under `mutex`.
struct NetTransportImpl::acceptors_guard {
  acceptors_guard(boost::unordered_map<Endpoint, EndpointAcceptor>& table, const Endpoint& endpoint,
                  const std::string& name, const char* tag, const char* what)
      : table(table), endpoint(endpoint), name(name), tag(tag), what(what) {}
  ~acceptors_guard() {
    if (committed) return;
    KOVA_NET_LOG(log_level::kError).tag(tag).put("%s Failed to %s '%s'", name.c_str(), what, endpoint.uri.c_str());
    table.erase(endpoint);
  }
  acceptors_guard(const acceptors_guard&) = delete;
  acceptors_guard& operator=(const acceptors_guard&) = delete;

  bool committed = false;
  boost::unordered_map<Endpoint, EndpointAcceptor>& table;
  const Endpoint& endpoint;
  const std::string& name;
  const char* tag;
  const char* what;  // "start listening on" or "accept connection on"
};

void NetTransportImpl::ListenImpl(const Endpoint& endpoint, const ConnectionOptions& options,
                                  const AcceptCallback& handler) {
  // A UNIX path or address with control bytes is neither bound nor logged as it stands.
  if (detail::refuse_endpoint(name, endpoint)) {
    throw boost::system::system_error(boost::asio::error::invalid_argument,
                                      name + " Refusing endpoint '" + detail::escaped(endpoint.uri) + "'");
  }
  boost::lock_guard<boost::mutex> lock(mutex);
  KOVA_NET_LOG(log_level::kDebug).put("%s Listen(%s)", name.c_str(), endpoint.uri.c_str());
  if (is_shutdown) {
    KOVA_NET_LOG(log_level::kDebug)
        .put("%s Is shut down, not starting to listen on %s", name.c_str(), endpoint.uri.c_str());
    return;
  }
  EndpointAcceptor& entry = acceptors[endpoint];
  if (entry.handler) {
    KOVA_NET_LOG(log_level::kWarning)
        .put("%s Listen - overriding acceptor handler for '%s'", name.c_str(), endpoint.uri.c_str());
  }
  entry.handler = handler;
  entry.args.reset();
  // A running listener keeps the options it was started with; the accept already outstanding
  // reports to the handler it was armed with.
  if (entry.acceptor) return;

  const std::string scheme = to_string(endpoint.scheme);
  bool listed = false;
  try {
    acceptors_guard guard(acceptors, endpoint, name, "errorCode:NET3", "start listening on");
    entry.acceptor = CreateAcceptor(endpoint, options);
    if (!entry.acceptor) return;
    if (scheme_traits(endpoint.scheme).tls && listeners.find(options.sctx_id) == listeners.end()) {
      listeners.emplace(options.sctx_id, ListenerAttributes{handler, entry.acceptor, endpoint, options});
      listed = true;
    }
    ArmAccept(entry, endpoint, options);
    guard.committed = true;
  } catch (...) {
    // A listener that did not start must not be restarted by a later context update.
    if (listed) listeners.erase(options.sctx_id);
    throw;
  }
}

boost::optional<Endpoint> NetTransportImpl::BoundEndpoint(const Endpoint& endpoint) {
  boost::shared_ptr<StreamAcceptor> acceptor;
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    auto it = acceptors.find(endpoint);
    if (it == acceptors.end() || !it->second.acceptor) return boost::none;
    acceptor = it->second.acceptor;
  }
  return acceptor->bound_endpoint();
}

boost::shared_ptr<StreamAcceptor> NetTransportImpl::CreateAcceptor(const Endpoint& endpoint,
                                                                   const ConnectionOptions& options) {
  using boost::asio::ip::tcp;
  using boost::asio::local::stream_protocol;
  KOVA_NET_LOG(log_level::kDebug).put("%s CreateAcceptor(%s)", name.c_str(), endpoint.uri.c_str());
  const boost::string_ref scheme = endpoint.scheme;
  const SchemeTraits traits = scheme_traits(scheme);
  if (traits.unix_family()) {
    if (traits.tls) return StartUnixAcceptor<ssl_protocol<stream_protocol>>(io_context, endpoint, options);
    return StartUnixAcceptor<stream_protocol>(io_context, endpoint, options);
  }
  if (traits.tcp_family()) {
    if (traits.tls) return StartTcpAcceptor<ssl_protocol<tcp>>(io_context, endpoint, options);
    return StartTcpAcceptor<tcp>(io_context, endpoint, options);
  }
  KOVA_NET_LOG(log_level::kError)
      .tag("errorCode:NET7")
      .put("%s Unsupported acceptor type '%s'", name.c_str(), to_string(scheme).c_str());
  return boost::shared_ptr<StreamAcceptor>();
}

// Both handlers of an armed accept fit boost::function's own storage, so neither they nor the
// acceptor's copies of them allocate. Each holds what the old bound handlers held: the accept
// handler the acceptor, the connect handler the connection.
struct NetTransportImpl::AcceptDone {
  boost::intrusive_ptr<const AcceptArgs> args;
  boost::shared_ptr<StreamAcceptor> acceptor;
  void operator()(const boost::system::error_code& ec) const {
    AcceptHandler_(args->self, args->name, ec, acceptor, args->options);
  }
};

struct NetTransportImpl::AcceptConnectDone {
  boost::intrusive_ptr<const AcceptArgs> args;
  boost::shared_ptr<Connection> connection;
  void operator()(const boost::system::error_code& ec) const {
    AcceptConnectHandler_(args->self, args->name, ec, args->endpoint, args->handler, connection,
                          args->options.sctx_id);
  }
};

void NetTransportImpl::ArmAccept(EndpointAcceptor& entry, const Endpoint& endpoint, const ConnectionOptions& options) {
  static_assert(sizeof(AcceptDone) <= sizeof(boost::detail::function::function_buffer) &&
                    sizeof(AcceptConnectDone) <= sizeof(boost::detail::function::function_buffer),
                "accept handlers must fit boost::function's small-object buffer");
  const boost::shared_ptr<Connection> connection = NewConnection_(endpoint, options, Connection::Accepted).get_impl();
  const boost::shared_ptr<StreamSocket> socket = connection->Socket();
  if (!socket) throw std::runtime_error(name + " No socket to accept into on '" + endpoint.uri + "'");
  if (!entry.args) entry.args = new AcceptArgs(weak_from_this(), name, endpoint, options, entry.handler);
  entry.acceptor->async_accept(socket, AcceptDone{entry.args, entry.acceptor}, AcceptConnectDone{entry.args, connection},
                               options.ssl_handshake_timeout);
}

void NetTransportImpl::AcceptHandler_(const boost::weak_ptr<NetTransportImpl>& self, const std::string& name,
                                      const boost::system::error_code& ec,
                                      const boost::shared_ptr<StreamAcceptor>& acceptor,
                                      const ConnectionOptions& options) {
  boost::shared_ptr<NetTransportImpl> transport = self.lock();
  if (!transport) {
    KOVA_NET_LOG(log_level::kDebug).put("%s Ignoring AcceptHandler - already destroyed", name.c_str());
    return;
  }
  transport->AcceptHandler(ec, acceptor, options);
}

void NetTransportImpl::AcceptHandler(const boost::system::error_code& ec,
                                     const boost::shared_ptr<StreamAcceptor>& acceptor,
                                     const ConnectionOptions& options) {
  const Endpoint& endpoint = acceptor->endpoint;
  boost::lock_guard<boost::mutex> lock(mutex);
  if (is_shutdown) {
    KOVA_NET_LOG(log_level::kDebug)
        .put("%s Is shut down, not re-starting acceptor on endpoint '%s'", name.c_str(), endpoint.uri.c_str());
    return;
  }
  if (ec) {
    KOVA_NET_LOG(log_level::kDebug)
        .put("%s Accept on endpoint '%s' failed with %i-%s", name.c_str(), endpoint.uri.c_str(), ec.value(),
             ec.message().c_str());
  }
  auto it = acceptors.find(endpoint);
  // Only the endpoint's current acceptor is re-armed: a stopped one that completes after the
  // endpoint was listened on again would otherwise answer every new accept at once, for ever.
  if (it == acceptors.end() || it->second.acceptor != acceptor) {
    KOVA_NET_LOG(log_level::kDebug)
        .put("%s Not re-starting acceptor on endpoint '%s' - not in listening list anymore", name.c_str(),
             endpoint.uri.c_str());
    return;
  }
  try {
    acceptors_guard guard(acceptors, endpoint, name, "errorCode:NET4", "accept connection on");
    ArmAccept(it->second, endpoint, options);
    guard.committed = true;
  } catch (const std::exception& e) {
    // The listener has ended (the guard removed it); the event loop goes on. Its socket is
    // closed now, or peers would still queue on it while a TLS listener's record holds it.
    KOVA_NET_LOG(log_level::kError)
        .tag("errorCode:NET4")
        .put("%s Failed to accept connection on '%s': %s", name.c_str(), endpoint.uri.c_str(), e.what());
    acceptor->async_close();
  }
}

void NetTransportImpl::AcceptConnectHandler_(const boost::weak_ptr<NetTransportImpl>& self, const std::string& name,
                                             const boost::system::error_code& ec, const Endpoint& endpoint,
                                             const AcceptCallback& handler,
                                             const boost::shared_ptr<Connection>& connection,
                                             const std::string& sctx_id) {
  boost::shared_ptr<NetTransportImpl> transport = self.lock();
  if (!transport) {
    KOVA_NET_LOG(log_level::kDebug).put("%s Ignoring AcceptConnectHandler - already destroyed", name.c_str());
    return;
  }
  transport->AcceptConnectHandler(ec, endpoint, handler, connection, sctx_id);
}

void NetTransportImpl::AcceptConnectHandler(const boost::system::error_code& ec, const Endpoint& endpoint,
                                            const AcceptCallback& handler,
                                            const boost::shared_ptr<Connection>& connection,
                                            const std::string& sctx_id) {
  KOVA_NET_LOG(log_level::kDebug)
      .put("%s AcceptConnectHandler(status: %i-%s, ep: '%s')", name.c_str(), ec.value(), ec.message().c_str(),
           endpoint.uri.c_str());
  if (ec == boost::asio::error::operation_aborted) {
    KOVA_NET_LOG(log_level::kDebug).put("%s Accept on endpoint '%s' was cancelled", name.c_str(), endpoint.uri.c_str());
    if (connection) connection->Close(CloseReason::NetworkError);
    return;
  }
  if (ec && connection) {
    // Shutdown closes the pre-made connection of a pending handshake; the handshake may then end
    // with the error of its closed socket rather than as cancelled. Nobody hears of it after Shutdown.
    bool shut_down = false;
    {
      boost::lock_guard<boost::mutex> lock(mutex);
      shut_down = is_shutdown;
    }
    if (shut_down) {
      KOVA_NET_LOG(log_level::kDebug)
          .put("%s Dropped connection %u on endpoint '%s' after shutdown: %i-%s", name.c_str(), connection->id,
               endpoint.uri.c_str(), ec.value(), ec.message().c_str());
      connection->Close(CloseReason::Shutdown);
      return;
    }
  }
  if (ec) {
    const boost::shared_ptr<StreamSocket> socket = connection ? connection->Socket() : boost::shared_ptr<StreamSocket>();
    if (socket) {
      KOVA_NET_LOG(log_level::kError)
          .tag("errorCode:NET4")
          .put("%s Accept on endpoint '%s' failed with error %i-%s from remote endpoint '%s'", name.c_str(),
               endpoint.uri.c_str(), ec.value(), ec.message().c_str(), socket->remote_endpoint().c_str());
    } else {
      KOVA_NET_LOG(log_level::kError)
          .tag("errorCode:NET4")
          .put("%s Accept on endpoint '%s' failed with error %i-%s", name.c_str(), endpoint.uri.c_str(), ec.value(),
               ec.message().c_str());
    }
    Invoke(handler, ec, endpoint, connection, AcceptAction::Drop);
    if (connection) connection->Close(CloseReason::NetworkError);
    return;
  }
  if (!connection) return;
  bool shut_down = false;
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    shut_down = is_shutdown;
  }
  if (shut_down) {
    KOVA_NET_LOG(log_level::kDebug)
        .put("%s Dropped connection %u on endpoint '%s'", name.c_str(), connection->id, endpoint.uri.c_str());
    connection->Close(CloseReason::Shutdown);
    return;
  }
  KOVA_NET_LOG(log_level::kDebug)
      .put("%s Accepting connection %u on endpoint '%s'", name.c_str(), connection->id, endpoint.uri.c_str());
  connection->Accept();
  if (!IsConnPeerCertIsValid(connection, sctx_id, to_string(endpoint.scheme))) {
    KOVA_NET_LOG(log_level::kError)
        .tag("errorCode:NET1111")
        .put("%s Certificate validation failed: %i-%s", name.c_str(), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
             X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT));
    KOVA_NET_LOG(log_level::kInfo)
        .put("%s Rejecting connection %s with stale %s security context", name.c_str(),
             connection->GetInfo().to_string().c_str(), context_name(sctx_id));
    Invoke(handler, boost::system::errc::make_error_code(boost::system::errc::connection_refused), endpoint,
           connection, AcceptAction::Drop);
    connection->Close(CloseReason::ByUser);
    return;
  }
  if (Invoke(handler, ec, endpoint, connection, AcceptAction::Keep) != AcceptAction::Keep) {
    KOVA_NET_LOG(log_level::kWarning)
        .put("%s Dropped connection %u on endpoint '%s'", name.c_str(), connection->id, endpoint.uri.c_str());
    connection->Close(CloseReason::ByUser);
    return;
  }
  {
    boost::unique_lock<boost::mutex> lock(mutex);
    if (!is_shutdown) {
      connections[connection->id] = connection;
      KOVA_NET_LOG(log_level::kInfo)
          .put("%s Accepted connection %u on endpoint '%s'", name.c_str(), connection->id, endpoint.uri.c_str());
      return;
    }
  }
  KOVA_NET_LOG(log_level::kDebug)
      .put("%s Dropped connection %u on endpoint '%s'", name.c_str(), connection->id, endpoint.uri.c_str());
  connection->Close(CloseReason::Shutdown);
}

AcceptAction NetTransportImpl::Invoke(const AcceptCallback& handler, const boost::system::error_code& ec,
                                      const Endpoint& endpoint, const boost::shared_ptr<Connection>& connection,
                                      AcceptAction default_action) {
  KOVA_NET_LOG(log_level::kDebug)
      .put("%s %s AcceptHandler (status=%i-%s, ep='%s', connection=%s)", name.c_str(),
           handler ? "Invoking" : "Not invoking empty", ec.value(), ec.message().c_str(), endpoint.uri.c_str(),
           connection ? "VALID" : "NONE");
  if (!handler) return default_action;
  return handler(ec, endpoint, connection);
}

bool NetTransportImpl::IsConnPeerCertIsValid(const boost::shared_ptr<Connection>& connection,
                                             const std::string& sctx_id, const std::string& scheme) {
  if (!scheme_traits(scheme).tls) return true;
  try {
    const boost::intrusive_ptr<SecurityContext> context = GetSecurityContext(sctx_id, false);
    const PeerAuthentication peer = connection->GetRemoteAuthentication();
    const auto& digest = peer.certificate_sha256_digest();
    if (!digest) {
      KOVA_NET_LOG(log_level::kError)
          .tag("errorCode:NET1111")
          .put("%s: Unable to get peer certificate for connection: %s", name.c_str(),
               connection->GetInfo().to_string().c_str());
      return false;
    }
    if (context->is_peer_cert_present_in_trust_store(*digest)) return true;
    KOVA_NET_LOG(log_level::kWarning)
        .put("%s: couldn't find SHA256 digest '%s' in X509 trust store", name.c_str(),
             kova::hex_string(digest->data(), digest->size()).c_str());
    return false;
  } catch (const kova::net::exception& e) {
    KOVA_NET_LOG(log_level::kError).tag("errorCode:NET100").put("%s net::exception caught msg: %s", name.c_str(), e.what());
    return false;
  }
}

void NetTransportImpl::StopListening(const Endpoint& endpoint) { StopListeningInternal(endpoint); }

uint64_t NetTransportImpl::StopListeningInternal(const Endpoint& endpoint) {
  if (detail::refuse_endpoint(name, endpoint)) return 0;  // never listened on: Listen refuses it
  KOVA_NET_LOG(log_level::kDebug).put("%s StopListening(%s)", name.c_str(), endpoint.uri.c_str());
  EndpointAcceptor stopped;
  uint64_t count = 0;
  std::vector<ListenerAttributes> forgotten;
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    if (is_shutdown) {
      KOVA_NET_LOG(log_level::kDebug)
          .put("%s Is shut down, won't stop listening on %s", name.c_str(), endpoint.uri.c_str());
      return 0;
    }
    count = ++stops[endpoint];
    // A stopped TLS listener stays stopped when its context is replaced later.
    for (auto it = listeners.begin(); it != listeners.end();) {
      if (it->second.endpoint == endpoint) {
        forgotten.push_back(std::move(it->second));
        it = listeners.erase(it);
      } else {
        ++it;
      }
    }
    auto it = acceptors.find(endpoint);
    if (it == acceptors.end()) {
      KOVA_NET_LOG(log_level::kWarning)
          .put("%s Can't stop listening on %s - no such acceptor", name.c_str(), endpoint.uri.c_str());
      return count;
    }
    KOVA_NET_LOG(log_level::kInfo).put("%s Stopping listening on %s", name.c_str(), endpoint.uri.c_str());
    stopped = std::move(it->second);
    acceptors.erase(it);
  }
  if (stopped.acceptor) stopped.acceptor->async_close();
  if (stopped.handler) {
    const AcceptCallback handler = std::move(stopped.handler);
    dispatcher.Post([handler, endpoint] {
      handler(boost::asio::error::operation_aborted, endpoint, boost::shared_ptr<Connection>());
    });
  }
  return count;
}

void NetTransportImpl::PostUpdateListeners(const std::string& sctx_id) {
  const boost::weak_ptr<NetTransportImpl> self = weak_from_this();
  const std::string transport_name = name;
  dispatcher.Post([self, transport_name, sctx_id] {
    boost::shared_ptr<NetTransportImpl> transport = self.lock();
    if (!transport) {
      KOVA_NET_LOG(log_level::kDebug).put("%s Ignoring UpdateListeners - already destroyed", transport_name.c_str());
      return;
    }
    transport->UpdateListeners(sctx_id);
  });
}

void NetTransportImpl::UpdateListeners(const std::string& sctx_id) {
  ListenerAttributes listener;
  boost::unordered_map<unsigned, boost::weak_ptr<Connection>> current;
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    auto it = listeners.find(sctx_id);
    if (it == listeners.end()) {
      KOVA_NET_LOG(log_level::kDebug)
          .put("%s No listeners found with security context id '%s'", name.c_str(), context_name(sctx_id));
      return;
    }
    listener = std::move(it->second);
    listeners.erase(it);
    current = connections;
  }
  for (const auto& entry : current) {
    const boost::shared_ptr<Connection> connection = entry.second.lock();
    if (!connection) continue;
    const ConnectionInfo info = connection->GetInfo();
    if (info.side != ConnectionSide::Server) continue;
    // The listening endpoint that accepted a connection names its listener also where the
    // local address text differs from the listened URI (an "ssl://" endpoint, a wildcard host).
    if (info.local_endpoint.uri != listener.endpoint.uri && info.endpoint.uri != listener.endpoint.uri) continue;
    KOVA_NET_LOG(log_level::kDebug)
        .put("%s Closing connection %u to %s due to security context update", name.c_str(), entry.first,
             info.peer_endpoint.uri.empty() ? "<unknown peer endpoint>" : info.peer_endpoint.uri.c_str());
    connection->Close(CloseReason::ByUser);
  }
  const uint64_t count = StopListeningInternal(listener.endpoint);
  const boost::weak_ptr<NetTransportImpl> self = weak_from_this();
  const std::string transport_name = name;
  dispatcher.Post([self, transport_name, listener, count] {
    ListenImpl_(self, transport_name, listener.endpoint, listener.options, listener.handler, count);
  });
}

void NetTransportImpl::ListenImpl_(const boost::weak_ptr<NetTransportImpl>& self, const std::string& name,
                                   const Endpoint& endpoint, const ConnectionOptions& options,
                                   const AcceptCallback& handler, uint64_t count) {
  boost::shared_ptr<NetTransportImpl> transport = self.lock();
  if (!transport) {
    KOVA_NET_LOG(log_level::kDebug).put("%s Ignoring ListenImpl - already destroyed", name.c_str());
    return;
  }
  {
    boost::lock_guard<boost::mutex> lock(transport->mutex);
    auto it = transport->stops.find(endpoint);
    if (!transport->is_shutdown && it != transport->stops.end() && it->second != count) {
      KOVA_NET_LOG(log_level::kDebug)
          .put("%s Not restarting listener on '%s' - stopped meanwhile", name.c_str(), endpoint.uri.c_str());
      return;
    }
  }
  try {
    transport->ListenImpl(endpoint, options, handler);
  } catch (const std::exception& e) {
    // Posted work must not throw into the event loop: the listener stays down.
    KOVA_NET_LOG(log_level::kError)
        .tag("errorCode:NET3")
        .put("%s Failed to start listening on '%s': %s", name.c_str(), endpoint.uri.c_str(), e.what());
  }
}

}  // namespace net
}  // namespace kova
