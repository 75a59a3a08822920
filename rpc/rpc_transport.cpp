/*
 * Hands out RPC connections by endpoint, reusing a registered one or creating and connecting a new
 * one. GetConnectionImpl deals with "service" and "kova" names first; a name given to a resolver
 * comes back in EndpointResolveHandler, which reuses a connection but creates none. A new
 * connection goes through ConnectCallback, which registers it and calls SecretStart, and then
 * ActiveCallback, which reports success. Meanwhile the endpoint is marked in
 * endpoints_in_progress_, so a second request does not connect to it too. lock_ guards these
 * tables, and callers get their answers through Report.
 */
#include "rpc/rpc_transport.h"

#include <cerrno>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include "common/string_format.h"
#include "rpc/error.h"
#include "rpc/log.h"
#include "rpc/rpc_transport_remote_services.h"

namespace kova {
namespace rpc {

namespace {

boost::system::error_code Generic(int value) { return boost::system::error_code(value, boost::system::generic_category()); }

bool IsName(const net::Endpoint& endpoint, const char* scheme) { return endpoint.scheme == scheme; }

}  // namespace

// The remote service manager is given *this while the transport is still being constructed, and
// its name is built from name_. Members are initialised in the order the class declares them, so
// name_ has to be declared before remote_services_. The transport must be owned by a
// boost::shared_ptr, as requests and MakeConnection call shared_from_this.
RpcTransport::RpcTransport(uint32_t id, const boost::shared_ptr<ChannelFactory>& channel_factory,
                           const RpcServiceRegistry& service_registry, ServiceResolver& service_resolver,
                           EndpointResolver& endpoint_resolver, kova::Dispatcher& user_dispatcher,
                           kova::AsioDispatcher& internal_dispatcher, kova::TimerFactory& timers,
                           net::NetTransport& net_transport, const boost::shared_ptr<RpcMetrics>& metrics,
                           bool flow_control_global_flag, const RpcTransportOptions& options)
    : name_(kova::string_format("RpcTransport[%u]", id)),
      channel_factory_(channel_factory),
      service_registry_(service_registry),
      service_resolver_(service_resolver),
      remote_services_(new RemoteServiceManagerImpl(*this, service_resolver, endpoint_resolver,
                                                    kova::string_format("%s::RemoteServiceManager", name_.c_str()))),
      endpoint_resolver_(endpoint_resolver),
      user_dispatcher_(user_dispatcher),
      internal_dispatcher_(internal_dispatcher),
      timers_(timers),
      net_transport_(net_transport),
      metrics_(metrics),
      flow_control_global_flag_(flow_control_global_flag),
      insert_src_cert_thumbprint_(options.insert_src_cert_thumbprint) {
  KOVA_RPC_LOG(log_level::kTrace).put("%s is being created", name_.c_str());
  KOVA_RPC_LOG(log_level::kTrace).put("%s is created", name_.c_str());
}

RpcTransport::~RpcTransport() {
  KOVA_RPC_LOG(log_level::kTrace).put("%s is being destroyed", name_.c_str());
  // The manager was constructed with a reference to this transport, so it goes first, while the
  // other members still exist.
  remote_services_.reset();
  KOVA_RPC_LOG(log_level::kTrace).put("%s is destroyed", name_.c_str());
}

// Posts the callback instead of calling it, with a copy of the connection pointer that keeps the
// connection alive until the task has run. GetConnectionImpl and ActiveCallback rely on this when
// they report with lock_ held. An empty callback drops the result.
void RpcTransport::Report(const ConnectionCallback& callback, const boost::system::error_code& error,
                          const boost::shared_ptr<Connection>& connection) {
  if (!callback) return;
  internal_dispatcher_.Post([callback, error, connection] { callback(error, connection); });
}

void RpcTransport::GetConnectionImpl(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                                     const RpcConnectionOptions& options, const ConnectionCallback& callback) {
  GetConnectionImpl(endpoint, net_options, options, callback, RESOLVE);
}

// The mode decides what happens to a name. With RESOLVE the call ends once the resolver has the
// handler, and the answer yields a connection only if one is registered by then. With CACHED_ONLY
// the lookup is made at once and the work goes on below, where a missing connection is created. An
// endpoint that is not a name takes that second path in either mode.
void RpcTransport::GetConnectionImpl(const net::Endpoint& requested, const net::ConnectionOptions& net_options,
                                     const RpcConnectionOptions& options, const ConnectionCallback& callback,
                                     EndpointResolveMode mode) {
  KOVA_RPC_LOG(log_level::kTrace).put("%s Getting connection to '%s'", name_.c_str(), requested.uri.c_str());
  if (IsShutdown()) {
    // Ends here, also while a connection is still registered: the table is being wound down.
    KOVA_RPC_LOG(log_level::kWarning)
        .put("%s Not returning connection to %s - transport is shutdown", name_.c_str(), requested.uri.c_str());
    Report(callback, error::make_error_code(error::ShutDown), boost::shared_ptr<Connection>());
    return;
  }
  // The endpoint worked on: the request, or what CACHED_ONLY resolved it to.
  boost::optional<net::Endpoint> answer;
  // A pointer, so that it can move from the request to the endpoint held in answer; answer is
  // declared outside the blocks below because target is used after them.
  const net::Endpoint* target = &requested;
  // Built only for a name that waits for its resolver.
  auto resolve_handler = [this, &net_options, &options, &callback]() -> EndpointResolver::ResolveCallback {
    // The outer lambda captures by reference since it runs within this call, while the handler it
    // returns can run later and holds copies. The weak pointer lets the transport go while a name
    // is being resolved, and the copied name serves the log line written in that case.
    boost::weak_ptr<RpcTransport> weak = shared_from_this();
    const std::string name = name_;
    return [weak, name, net_options, options, callback](const std::string& key,
                                                        const boost::optional<net::Endpoint>& resolved,
                                                        const boost::system::error_code& error) {
      EndpointResolveHandler_(weak, name, key, resolved, error, net_options, options, callback);
    };
  };
  // Tested before "kova" because a cached service may map to such a name: service "orders" cached
  // as the "kova" endpoint "n1" goes on to look up "n1" in endpoint_resolver_.
  if (IsName(*target, "service")) {
    KOVA_RPC_LOG(log_level::kTrace).put("%s Resolving '%s'...", name_.c_str(), target->uri.c_str());
    const std::string key = target->authority.to_string();
    if (mode == RESOLVE) {
      service_resolver_.Resolve(key, resolve_handler());
      return;
    }
    answer = service_resolver_.TryGet(key);
    if (!answer) {
      Report(callback, Generic(ENXIO), boost::shared_ptr<Connection>());
      return;
    }
    target = &*answer;
  }
  if (IsName(*target, "kova")) {
    KOVA_RPC_LOG(log_level::kTrace).put("%s Resolving '%s'...", name_.c_str(), target->uri.c_str());
    const std::string key = target->authority.to_string();
    if (mode == RESOLVE) {
      endpoint_resolver_.Resolve(key, resolve_handler());
      return;
    }
    boost::optional<net::Endpoint> id_answer = endpoint_resolver_.TryGet(key);
    if (!id_answer) {
      Report(callback, Generic(ENXIO), boost::shared_ptr<Connection>());
      return;
    }
    answer = id_answer;
    // Points target away from the name just looked up; without this the connection below would be
    // requested for the name itself.
    target = &*answer;
  }
  const net::Endpoint& endpoint = *target;
  {
    // The lookup, the in-progress test and the marking are one step, so two requests for one
    // unconnected endpoint never both create a connection.
    boost::lock_guard<boost::recursive_mutex> guard(lock_);
    // FindConnection and IsConnectingToEp lock lock_ again, which works because the mutex is
    // recursive.
    if (boost::shared_ptr<RpcConnection> found = FindConnection(endpoint)) {
      KOVA_RPC_LOG(log_level::kDebug).put("%s Scheduling ConnectHandler with available connection", name_.c_str());
      Report(callback, boost::system::error_code(), found);
      return;
    }
    // A second request does not join the attempt under way. If A has marked the endpoint and B
    // asks for it, B gets EALREADY while A's attempt goes on; B can ask again once ConnectCallback
    // has registered the connection and removed the mark.
    if (IsConnectingToEp(endpoint)) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC1")
          .put("%s Connection to the endpoint [%s] is in progress", name_.c_str(), endpoint.uri.c_str());
      Report(callback, Generic(EALREADY), boost::shared_ptr<Connection>());
      return;
    }
    KOVA_RPC_LOG(log_level::kDebug).put("%s Marking ep [%s] in progress", name_.c_str(), endpoint.uri.c_str());
    // The lock ends after this, so the mark alone keeps other requests out while the connection is
    // made. MarkNotInProgress has to follow, below when creation fails and otherwise at the end of
    // ConnectCallback; a mark left behind would have later requests for an unconnected endpoint
    // answered with EALREADY.
    endpoints_in_progress_.insert(endpoint);
  }
  kova::result<boost::shared_ptr<RpcConnection>> made = NewRpcConnection(endpoint, net_options, options);
  if (!made.has_value()) {
    boost::system::error_code error = made.error_code();
    // Shutdown may have begun since the test at the top, so it is checked again and its error
    // replaces whatever the creation returned.
    if (IsShutdown()) {
      KOVA_RPC_LOG(log_level::kDebug)
          .put("%s Failed to create connection to %s - transport is shutdown", name_.c_str(), endpoint.uri.c_str());
      error = error::make_error_code(error::ShutDown);
    } else {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC1")
          .put("%s Failed to create connection to %s", name_.c_str(), endpoint.uri.c_str());
    }
    MarkNotInProgress(endpoint);
    Report(callback, error, boost::shared_ptr<Connection>());
    return;
  }
  boost::shared_ptr<RpcConnection> connection = made.get_impl();
  boost::weak_ptr<RpcTransport> weak = shared_from_this();
  const std::string name = name_;
  // Set when the registration is refused: the connect handler then makes the one report.
  boost::shared_ptr<std::atomic<bool>> refused = boost::make_shared<std::atomic<bool>>(false);
  // Owns the connection, because this code enters it in no table until ConnectCallback registers
  // it.
  RpcConnection::CompletionHandler on_connected = [weak, name, endpoint, refused, connection,
                                                   callback](const boost::system::error_code& error) {
    ConnectCallback_(weak, name, endpoint, refused, connection, callback, error);
  };
  // The connection keeps this handler until its negotiation ends: it holds the connection only
  // weakly (the connection runs it from its own operations, so it is alive then).
  boost::weak_ptr<RpcConnection> weak_connection = connection;
  RpcConnection::CompletionHandler on_negotiated = [weak, name, endpoint, refused, weak_connection,
                                                    callback](const boost::system::error_code& error) {
    if (boost::shared_ptr<RpcConnection> alive = weak_connection.lock()) {
      ActiveCallback_(weak, name, endpoint, refused, alive, callback, error);
    }
  };
  KOVA_RPC_LOG(log_level::kDebug).put("%s Posting AsyncConnect to new connection object", name_.c_str());
  // The connect is started from the internal dispatcher and not in the caller's own call; the task
  // holds the connection and both handlers until it runs.
  internal_dispatcher_.Post(
      [connection, on_connected, on_negotiated] { connection->InternalAsyncConnect(on_connected, on_negotiated); });
}

void RpcTransport::EndpointResolveHandler_(const boost::weak_ptr<RpcTransport>& weak, const std::string& name,
                                           const std::string& key, const boost::optional<net::Endpoint>& resolved,
                                           const boost::system::error_code& error,
                                           const net::ConnectionOptions& net_options,
                                           const RpcConnectionOptions& options, const ConnectionCallback& callback) {
  // If the transport is gone when the resolver answers, the answer is dropped and the callback is
  // not run.
  boost::shared_ptr<RpcTransport> self = weak.lock();
  if (!self) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Ignoring EndpointResolveHandler - already destroyed", name.c_str());
    return;
  }
  self->EndpointResolveHandler(key, resolved, error, net_options, options, callback);
}

// Ends in one of three ways: an answer that is again a name starts another round, a registered
// connection is reported, and anything else becomes an error. For service "orders" resolved to the
// "kova" endpoint "n1" and then to a plain endpoint, this runs twice, and the second run looks for
// the connection.
void RpcTransport::EndpointResolveHandler(const std::string& key, const boost::optional<net::Endpoint>& resolved,
                                          const boost::system::error_code& error,
                                          const net::ConnectionOptions& net_options,
                                          const RpcConnectionOptions& options, const ConnectionCallback& callback) {
  if (error || !resolved) {
    // A success without an endpoint is no answer: it never reaches the caller as a success.
    const boost::system::error_code reported = error ? error : Generic(ENXIO);
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC10")
        .put("%s Failed to resolve endpoint id '%s' (%i - %s)", name_.c_str(), key.c_str(), reported.value(),
             reported.message().c_str());
    Report(callback, reported, boost::shared_ptr<Connection>());
    return;
  }
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Endpoint id '%s' is resolved to '%s'", name_.c_str(), key.c_str(), resolved->uri.c_str());
  if (IsName(*resolved, "service") || IsName(*resolved, "kova")) {
    GetConnectionImpl(*resolved, net_options, options, callback);
    return;
  }
  // A resolved endpoint without a registered connection is not connected to from here; the caller
  // gets ENXIO.
  boost::shared_ptr<RpcConnection> found = FindConnection(*resolved);
  if (found) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Scheduling ConnectHandler with available connection", name_.c_str());
    Report(callback, boost::system::error_code(), found);
    return;
  }
  KOVA_RPC_LOG(log_level::kError)
      .tag("errorCode:RPC10")
      .put("%s Couldn't find connection for the resolved endpoint from '%s' to '%s'", name_.c_str(), key.c_str(),
           resolved->uri.c_str());
  Report(callback, Generic(ENXIO), boost::shared_ptr<Connection>());
}

// Neither looks for a registered connection nor marks the endpoint, so two calls for one endpoint
// can give two connections. Registering and connecting are not done here either.
kova::result<boost::shared_ptr<Connection>> RpcTransport::NewConnectionImpl(const net::Endpoint& endpoint,
                                                                            const net::ConnectionOptions& net_options,
                                                                            const RpcConnectionOptions& options) {
  return kova::result_cast<boost::shared_ptr<Connection>>(NewRpcConnection(endpoint, net_options, options));
}

boost::shared_ptr<RpcConnection> RpcTransport::MakeConnection(uint32_t id,
                                                              const boost::shared_ptr<net::Connection>& net_connection,
                                                              const net::Endpoint& endpoint,
                                                              RpcConnection::ConnectionType type,
                                                              const RpcConnectionOptions& options) {
  // The connection gets a weak pointer to the transport: connections_by_endpoint_ owns its
  // connections, and a strong pointer back would keep both alive in a cycle.
  return boost::make_shared<RpcConnection>(id, channel_factory_, boost::weak_ptr<Transport>(shared_from_this()),
                                           net_connection, endpoint, type, options, metrics_, user_dispatcher_,
                                           internal_dispatcher_, timers_, flow_control_global_flag_,
                                           insert_src_cert_thumbprint_);
}

kova::result<boost::shared_ptr<RpcConnection>> RpcTransport::NewRpcConnection(const net::Endpoint& endpoint,
                                                                              const net::ConnectionOptions& net_options,
                                                                              const RpcConnectionOptions& options) {
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Creating connection to '%s' with %s", name_.c_str(), endpoint.uri.c_str(),
           options.to_string().c_str());
  if (IsShutdown()) {
    KOVA_RPC_LOG(log_level::kWarning)
        .put("%s Can't create connection to '%s' - transport is shutdown", name_.c_str(), endpoint.uri.c_str());
    return error::make_error_code(error::ShutDown);
  }
  kova::result<boost::shared_ptr<net::Connection>> net_connection = net_transport_.NewConnection(endpoint, net_options);
  if (!net_connection.has_value()) {
    // Shutdown changes just the log line here; the net error itself is returned, and
    // GetConnectionImpl is what turns it into ShutDown. NewConnectionImpl makes no such
    // replacement.
    if (IsShutdown()) {
      KOVA_RPC_LOG(log_level::kDebug)
          .put("%s Failed to get net connection to %s - transport is shutdown", name_.c_str(), endpoint.uri.c_str());
    } else {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC1")
          .put("%s Failed to get net connection to %s: %s", name_.c_str(), endpoint.uri.c_str(),
               net_connection.error_message().c_str());
    }
    return kova::result_error_cast<boost::shared_ptr<RpcConnection>>(net_connection);
  }
  const boost::shared_ptr<net::Connection>& created = net_connection.get_impl();
  return MakeConnection(created->id, created, endpoint, RpcConnection::CONNECTION_TYPE_OUTGOING, options);
}

// Returns an owning copy made under lock_, so the connection stays valid for the caller even if it
// leaves the table; empty when the endpoint has none.
boost::shared_ptr<RpcConnection> RpcTransport::FindConnection(const net::Endpoint& endpoint) const {
  boost::lock_guard<boost::recursive_mutex> guard(lock_);
  auto it = connections_by_endpoint_.find(endpoint);
  return it == connections_by_endpoint_.end() ? boost::shared_ptr<RpcConnection>() : it->second;
}

bool RpcTransport::IsConnectingToEp(const net::Endpoint& endpoint) {
  boost::lock_guard<boost::recursive_mutex> guard(lock_);
  if (endpoints_in_progress_.find(endpoint) == endpoints_in_progress_.end()) return false;
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Connection to this endpoint is in progress [%s]", name_.c_str(), endpoint.uri.c_str());
  return true;
}

void RpcTransport::MarkNotInProgress(const net::Endpoint& endpoint) {
  boost::lock_guard<boost::recursive_mutex> guard(lock_);
  KOVA_RPC_LOG(log_level::kDebug).put("%s Marking ep [%s] not in progress", name_.c_str(), endpoint.uri.c_str());
  endpoints_in_progress_.erase(endpoint);
}

// A snapshot, so that SecretStart is called without lock_ held and later changes to the set do not
// reach it.
boost::unordered_set<std::string> RpcTransport::CopyLocalEndpointIds() const {
  boost::lock_guard<boost::recursive_mutex> guard(lock_);
  return local_endpoint_ids_;
}

void RpcTransport::ConnectCallback_(const boost::weak_ptr<RpcTransport>& weak, const std::string& name,
                                    const net::Endpoint& endpoint, const boost::shared_ptr<std::atomic<bool>>& refused,
                                    const boost::shared_ptr<RpcConnection>& connection,
                                    const ConnectionCallback& callback, const boost::system::error_code& error) {
  boost::shared_ptr<RpcTransport> self = weak.lock();
  if (!self) {
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s Ignoring connect callback to %s - transport is already destroyed", name.c_str(), endpoint.uri.c_str());
    // With the transport gone nothing would register the new connection, so it is closed; after an
    // error it is left as it is. The callback is not run in either case.
    if (!error) connection->Close(CLOSE_REASON_UNKNOWN);
    return;
  }
  self->ConnectCallback(endpoint, error, connection, callback, refused);
}

// A failed connect or a refused registration is reported here; a success is not, because the
// callback then waits for ActiveCallback. Both reports carry the connection object, unlike the
// failures in GetConnectionImpl, which pass an empty pointer.
void RpcTransport::ConnectCallback(const net::Endpoint& endpoint, const boost::system::error_code& error,
                                   const boost::shared_ptr<RpcConnection>& connection,
                                   const ConnectionCallback& callback,
                                   const boost::shared_ptr<std::atomic<bool>>& refused) {
  if (error) {
    KOVA_RPC_LOG(log_level::kWarning)
        .put("%s Unable to connect to %s: %i-%s", name_.c_str(), endpoint.uri.c_str(), error.value(),
             error.message().c_str());
    KOVA_RPC_LOG(log_level::kTrace)
        .put("%s Posting user connect handler for %s with status %i-%s", name_.c_str(), endpoint.uri.c_str(),
             error.value(), error.message().c_str());
    Report(callback, error, connection);
  } else {
    KOVA_RPC_LOG(log_level::kInfo).put("%s ConnectCallback for %s invoked with success", name_.c_str(),
                                       endpoint.uri.c_str());
    if (RegisterConnection(connection)) {
      connection->SecretStart(CopyLocalEndpointIds());
    } else {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC8")
          .put("%s Failed to register connection %s id:%u - closing", name_.c_str(), connection->ToString().c_str(),
               connection->id());
      // The close ends the negotiation; its ENOTCONN is not reported on top of this one.
      refused->store(true);
      // Must follow the store: the close can lead to ActiveCallback_ before this method goes on,
      // and the flag has to be set by then. Otherwise the caller would get two reports, ECONNRESET
      // from here and ENOTCONN from there.
      connection->Close(CLOSE_REASON_UNKNOWN);
      const boost::system::error_code reset = Generic(ECONNRESET);
      KOVA_RPC_LOG(log_level::kTrace)
          .put("%s Posting user connect handler for %s with status %i-%s", name_.c_str(), endpoint.uri.c_str(),
               reset.value(), reset.message().c_str());
      Report(callback, reset, connection);
    }
  }
  // Comes after the registration, so a concurrent request finds the mark or the connection. With
  // the order reversed, a request in between could find neither and create a second connection.
  MarkNotInProgress(endpoint);
}

void RpcTransport::ActiveCallback_(const boost::weak_ptr<RpcTransport>& weak, const std::string& name,
                                   const net::Endpoint& endpoint, const boost::shared_ptr<std::atomic<bool>>& refused,
                                   const boost::shared_ptr<RpcConnection>& connection,
                                   const ConnectionCallback& callback, const boost::system::error_code& error) {
  boost::shared_ptr<RpcTransport> self = weak.lock();
  if (!self) {
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s Ignoring connect callback to %s - transport is already destroyed", name.c_str(), endpoint.uri.c_str());
    if (!error) connection->Close(CLOSE_REASON_UNKNOWN);
    return;
  }
  // ConnectCallback reports ECONNRESET for a refused connection. A null flag counts as not
  // refused.
  if (refused && refused->load()) return;
  self->ActiveCallback(endpoint, error, connection, callback);
}

// lock_ is held while on_connection_up_ is tested and copied; the handlers are posted, not called,
// under it.
void RpcTransport::ActiveCallback(const net::Endpoint& endpoint, const boost::system::error_code& error,
                                  const boost::shared_ptr<RpcConnection>& connection,
                                  const ConnectionCallback& callback) {
  boost::lock_guard<boost::recursive_mutex> guard(lock_);
  if (callback) {
    KOVA_RPC_LOG(log_level::kTrace)
        .put("%s Posting user connect handler for %s with status %i-%s", name_.c_str(), endpoint.uri.c_str(),
             error.value(), error.message().c_str());
    Report(callback, error, connection);
  }
  // A failed negotiation raises no connection-up event. A successful one does, even when the
  // request had no callback.
  if (error) return;
  if (on_connection_up_) {
    KOVA_RPC_LOG(log_level::kTrace)
        .put("%s Posting connection up handler for %s", name_.c_str(), connection->ToString().c_str());
    // Handler and info are copied now, so the posted task needs neither the lock nor the
    // transport. It goes to the user dispatcher while the report went to the internal one, so
    // nothing here fixes the order in which the two run.
    ConnectionEventHandler handler = on_connection_up_;
    ConnectionInfo info = connection->GetInfo();
    user_dispatcher_.Post([handler, info] { handler(info); });
  }
}

}  // namespace rpc
}  // namespace kova
