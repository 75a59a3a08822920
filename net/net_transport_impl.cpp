/*
 * Makes connections and the sockets under them, and takes them down at shutdown. An outgoing
 * request enters through a method that takes the mutex and goes on to NewConnection_, which draws
 * an id, may ask NewStreamSocket_ for a socket and records the connection weakly; TLS kinds fetch
 * their context through GetSecurityContext. A std::exception on that path is logged and handed
 * back as a result. The mutex covers the shutdown flag, the maps and the close callback; it is not
 * recursive, so the close callback and Close run after it is released.
 */
#include "net/net_transport_impl.h"

#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include "common/string_format.h"
#include "common/swap_destroy.h"
#include "common/weak_callback.h"
#include "net/detail/endpoint_text.h"
#include "net/error.h"
#include "net/exception.h"
#include "net/log.h"
#include "net/stream_connection.h"
#include "net/stream_socket_impl.h"
#include "net/tls_stream_socket.h"

namespace kova {
namespace net {

std::atomic<uint32_t> NetTransportImpl::CONN_ID{0};

namespace {

const char* side_text(Connection::Type type) { return type == Connection::Outgoing ? "client" : "server"; }

// fetch_add returns the value before the addition, so successive calls give 0, 1, 2 and so on.
// Relaxed order is enough because the ids only have to differ; no other data is published through
// the counter.
uint32_t next_id() { return NetTransportImpl::CONN_ID.fetch_add(1, std::memory_order_relaxed); }

// A copy of the std::exception being handled, for a result.
boost::exception_ptr copy_of(const std::exception& e) {
  // boost::copy_exception copies by static type, so the concrete type has to be found first. These
  // two types survive for a caller that rethrows or inspects the result; anything else keeps only
  // its what() text. A class derived from either is cut down to that base.
  if (const auto* net = dynamic_cast<const kova::net::exception*>(&e)) return boost::copy_exception(*net);
  if (const auto* sys = dynamic_cast<const boost::system::system_error*>(&e)) return boost::copy_exception(*sys);
  return boost::copy_exception(std::runtime_error(e.what()));
}

}  // namespace

boost::shared_ptr<NetTransportImpl> make_NetTransportImpl(unsigned id, boost::asio::io_context& io_context,
                                                          kova::Dispatcher& dispatcher, kova::TimerFactory& timers,
                                                          HostNameResolver& resolver, NetSecurityManager& security) {
  return boost::make_shared<NetTransportImpl>(id, io_context, dispatcher, timers, resolver, security);
}

NetTransportImpl::NetTransportImpl(unsigned transport_id, boost::asio::io_context& io, kova::Dispatcher& disp,
                                   kova::TimerFactory& timer_factory, HostNameResolver& host_resolver,
                                   NetSecurityManager& security_manager)
    : NetTransport(transport_id),
      name(kova::string_format("NetTransport[%u]", transport_id)),
      io_context(io),
      dispatcher(disp),
      timers(timer_factory),
      resolver(host_resolver),
      security(security_manager) {
  KOVA_NET_LOG(log_level::kTrace).put("%s is being created", name.c_str());
  KOVA_NET_LOG(log_level::kTrace).put("%s is created", name.c_str());
}

// Clearing the map closes no connection, since it holds weak references only; closing them is the
// work of Shutdown, which has to be called beforehand.
NetTransportImpl::~NetTransportImpl() {
  KOVA_NET_LOG(log_level::kTrace).put("%s is being destroyed", name.c_str());
  boost::lock_guard<boost::mutex> lock(mutex);
  acceptors.clear();
  connections.clear();
  listeners.clear();
  kova::swap_destroy(on_close);
  KOVA_NET_LOG(log_level::kTrace).put("%s is destroyed", name.c_str());
}

void NetTransportImpl::Init() {
  KOVA_NET_LOG(log_level::kDebug).put("%s Registering callback with security manager", name.c_str());
  // This cannot move into the constructor: weak_from_this is empty until a shared_ptr owns the
  // object. The weak reference also keeps the registration from holding the transport alive.
  security.register_server_ctx_update_cb(kova::WeakCallback1<NetTransportImpl, const std::string&>(
      &NetTransportImpl::PostUpdateListeners, weak_from_this()));
}

void NetTransportImpl::SetOnClose(const boost::function<void(unsigned)>& callback) {
  // Declared outside the locked block so that the replaced callback, with whatever it captured, is
  // destroyed after the mutex is released. A captured object whose destructor calls back into the
  // transport would otherwise deadlock.
  boost::function<void(unsigned)> old;
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    old.swap(on_close);
    on_close = callback;
  }
}

void NetTransportImpl::UnregisterConnection(unsigned connection_id) {
  KOVA_NET_LOG(log_level::kDebug).put("%s Unregistering connection %u", name.c_str(), connection_id);
  boost::function<void(unsigned)> callback;
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    connections.erase(connection_id);
    // The callback is copied under the lock and run without it, so it may itself call methods that
    // lock. A call that has already taken its copy still runs the old callback even if SetOnClose
    // replaces it meanwhile.
    callback = on_close;
  }
  if (callback) callback(connection_id);
}

void NetTransportImpl::GetConnectionImpl(const Endpoint& endpoint, const GetConnectionHandler& handler) {
  if (detail::refuse_endpoint(name, endpoint)) {
    if (handler) {
      // The answer goes through the dispatcher instead of a direct call, and the lambda owns a
      // copy of the handler, so the caller's reference need not outlive this call.
      dispatcher.Post([handler] { handler(boost::asio::error::invalid_argument, boost::shared_ptr<Connection>()); });
    }
    return;
  }
  KOVA_NET_LOG(log_level::kDebug).put("%s GetConnection(%s)", name.c_str(), endpoint.uri.c_str());
  // Connections are only made by NewConnection; answering keeps the caller from waiting for ever.
  if (handler) {
    dispatcher.Post([handler] {
      handler(boost::asio::error::operation_not_supported, boost::shared_ptr<Connection>());
    });
  }
}

kova::result<boost::shared_ptr<Connection>> NetTransportImpl::NewConnectionImpl(const Endpoint& endpoint,
                                                                                const ConnectionOptions& options) {
  // Held for the whole creation. Code reached from here has to use the variants with a trailing
  // underscore, because NewStreamSocket would lock the same mutex again and deadlock.
  boost::lock_guard<boost::mutex> lock(mutex);
  return NewConnection_(endpoint, options, Connection::Outgoing);
}

kova::result<boost::shared_ptr<StreamSocket>> NetTransportImpl::NewStreamSocket(const Endpoint& endpoint,
                                                                                const ConnectionOptions& options) {
  boost::lock_guard<boost::mutex> lock(mutex);
  // The id is drawn before the checks, so a refused call leaves a gap in the numbering. The socket
  // is not entered in any map here, so Shutdown does not close it; that is left to its holder.
  return NewStreamSocket_(next_id(), endpoint, options, Connection::Outgoing);
}

kova::result<boost::shared_ptr<Connection>> NetTransportImpl::NewConnection_(const Endpoint& endpoint,
                                                                             const ConnectionOptions& options,
                                                                             Connection::Type type) {
  // Before anything logs or formats the text: control bytes, blanks in the host, odd zone ids.
  if (detail::refuse_endpoint(name, endpoint, options.proxy.get_ptr())) {
    return boost::system::error_code(boost::asio::error::invalid_argument);
  }
  // The flag is read under the same lock that later covers the insertion into the map. Shutdown
  // sets it and empties the map in one locked step, so no connection can slip in afterwards and be
  // missed.
  if (is_shutdown) {
    KOVA_NET_LOG(log_level::kDebug)
        .put("%s Is shut down, return no new Connection (for %s)", name.c_str(), endpoint.uri.c_str());
    return boost::system::error_code(error::ShutDown);
  }
  KOVA_NET_LOG(log_level::kDebug)
      .put("%s NewConnection(%s, %s, %s)", name.c_str(), endpoint.uri.c_str(), options.to_string().c_str(),
           side_text(type));
  // One id serves both the connection and a socket made with it here, so their numbers agree.
  const uint32_t connection_id = next_id();
  try {
    // An accepted connection always gets its socket now; only an outgoing one asks whether its
    // host is a literal address.
    bool socket_now = type == Connection::Accepted || scheme_traits(endpoint.scheme).unix_family();
    // An outgoing TCP connection gets its socket now only if the host parses as an address. A
    // numeric IPv4 or IPv6 host leaves not_literal clear, so socket_now becomes true; "localhost"
    // sets the error, and the connection starts with a null socket.
    if (!socket_now) {
      boost::system::error_code not_literal;
      boost::asio::ip::make_address(to_string(endpoint.host), not_literal);
      socket_now = !not_literal;
    }
    boost::shared_ptr<StreamSocket> socket;
    if (socket_now) socket = NewStreamSocket_(connection_id, endpoint, options, type).get_impl();
    // The connection gets a weak pointer and the map below keeps one too, so neither side keeps
    // the other alive. The returned shared_ptr is what holds the connection; if it is dropped, the
    // map entry stays, expired, until it is unregistered or Shutdown takes the map.
    const boost::weak_ptr<NetTransport> self = weak_from_this();
    StreamConnection::InternalDeps deps{dispatcher, timers, resolver, self};
    auto connection = boost::make_shared<StreamConnection>(connection_id, socket, endpoint, options, type, deps);
    connections[connection_id] = connection;
    return boost::shared_ptr<Connection>(connection);
  } catch (const std::exception& e) {
    KOVA_NET_LOG(log_level::kError)
        .tag("errorCode:NET1")
        .put("%s Couldn't create connection '%s' with %s: %s", name.c_str(), endpoint.uri.c_str(),
             options.to_string().c_str(), e.what());
    return copy_of(e);
  }
}

kova::result<boost::shared_ptr<StreamSocket>> NetTransportImpl::NewStreamSocket_(uint32_t socket_id,
                                                                                 const Endpoint& endpoint,
                                                                                 const ConnectionOptions& options,
                                                                                 Connection::Type type) {
  using boost::asio::ip::tcp;
  using boost::asio::local::stream_protocol;
  // Checked again here because NewStreamSocket arrives without passing through NewConnection_.
  if (detail::refuse_endpoint(name, endpoint, options.proxy.get_ptr())) {
    return boost::system::error_code(boost::asio::error::invalid_argument);
  }
  if (is_shutdown) {
    KOVA_NET_LOG(log_level::kDebug)
        .put("%s Is shut down, return no new StreamSocket (for %s)", name.c_str(), endpoint.uri.c_str());
    return boost::system::error_code(error::ShutDown);
  }
  KOVA_NET_LOG(log_level::kDebug)
      .put("%s NewStreamSocket(%s, %s, %s)", name.c_str(), endpoint.uri.c_str(), options.to_string().c_str(),
           side_text(type));
  // Only client sockets are opened in the branches below. An Asio accept needs a peer socket that
  // is not open yet, so a server socket is returned closed.
  const bool server = type != Connection::Outgoing;
  const bool client = !server;
  try {
    const SchemeTraits traits = scheme_traits(endpoint.scheme);
    if (traits.unix_family() && !traits.tls) {
      auto s = boost::make_shared<StreamSocketImpl<stream_protocol>>(socket_id, endpoint, server, io_context, timers);
      if (client) s->open(endpoint);
      return boost::shared_ptr<StreamSocket>(s);
    }
    if (traits.tcp_family() && !traits.tls) {
      auto s = boost::make_shared<StreamSocketImpl<tcp>>(socket_id, endpoint, server, io_context, timers);
      if (client) {
        // The order matters: the scope object has to exist before open and last until the options
        // are set, and socket options can only be set on an open socket. The UNIX branches set
        // none here.
        ApplyConnOptions scope(options);
        s->open(endpoint);
        SetSocketOpts(options, *s->socket_impl());
      }
      return boost::shared_ptr<StreamSocket>(s);
    }
    if (traits.unix_family() && traits.tls) {
      // The context comes first, so that a missing one makes no socket.
      boost::intrusive_ptr<SecurityContext> context = GetSecurityContext(options.sctx_id, client);
      auto s = boost::make_shared<StreamSocketImpl<ssl_protocol<stream_protocol>>>(socket_id, endpoint, server,
                                                                                    io_context, context, timers);
      if (client) s->open(endpoint);
      return boost::shared_ptr<StreamSocket>(s);
    }
    if (traits.tcp_family() && traits.tls) {
      boost::intrusive_ptr<SecurityContext> context = GetSecurityContext(options.sctx_id, client);
      // The proxy kind only connects: an accepted socket needs the server handshake of the
      // direct kind whatever the options say.
      if (traits.proxiable && options.proxy && client) {
        auto s = boost::make_shared<StreamSocketImpl<ssl_protocol<proxy_protocol<tcp>>>>(
            socket_id, endpoint, *options.proxy, server, io_context, context, timers);
        ApplyConnOptions scope(options);
        s->open(endpoint);
        // The options belong to the layer beneath TLS, hence next_layer() where the plain TCP
        // branch passes the socket itself.
        SetSocketOpts(options, s->socket_impl()->next_layer());
        return boost::shared_ptr<StreamSocket>(s);
      }
      auto s = boost::make_shared<StreamSocketImpl<ssl_protocol<tcp>>>(socket_id, endpoint, server, io_context,
                                                                       context, timers);
      if (client) {
        ApplyConnOptions scope(options);
        s->open(endpoint);
        SetSocketOpts(options, s->socket_impl()->next_layer());
      }
      return boost::shared_ptr<StreamSocket>(s);
    }
    KOVA_NET_LOG(log_level::kError)
        .tag("errorCode:NET7")
        .put("%s Unsupported socket type '%s'", name.c_str(), to_string(endpoint.scheme).c_str());
    // This is a value holding a null pointer, not an error, so callers have to test the pointer as
    // well as the result. NewConnection_ still builds a connection around it.
    return boost::shared_ptr<StreamSocket>();
  } catch (const std::exception& e) {
    KOVA_NET_LOG(log_level::kError)
        .tag("errorCode:NET1")
        .put("%s Couldn't create socket '%s' with %s: %s", name.c_str(), endpoint.uri.c_str(),
             options.to_string().c_str(), e.what());
    return copy_of(e);
  }
}

// The side selects the set of contexts and an empty id selects that side's default, so the same id
// may name different contexts for client and server.
boost::intrusive_ptr<SecurityContext> NetTransportImpl::GetSecurityContext(const std::string& sctx_id, bool client) {
  boost::intrusive_ptr<SecurityContext> context;
  if (client) {
    context = sctx_id.empty() ? security.default_client_context() : security.get_client_context(sctx_id);
  } else {
    context = sctx_id.empty() ? security.default_server_context() : security.get_server_context(sctx_id);
  }
  if (!context) {
    const std::string text = kova::string_format("%s Couldn't get security context '%s'", name.c_str(),
                                                 sctx_id.empty() ? "default" : sctx_id.c_str());
    // The finished text is passed as an argument, not as the format, so a percent sign in the id
    // is not interpreted.
    KOVA_NET_LOG(log_level::kError).tag("errorCode:NET100").put("%s", text.c_str());
    // Thrown inside the try block of NewStreamSocket_, which logs its own NET1 line after this
    // NET100 one and returns a copy of the exception.
    throw kova::net::exception(text);
  }
  return context;
}

void NetTransportImpl::Shutdown() {
  KOVA_NET_LOG(log_level::kDebug).put("%s Shutdown", name.c_str());
  // The maps are swapped into these locals so that closing and destroying their contents happens
  // without the mutex. A connection that calls UnregisterConnection while closing can then lock
  // it; its erase finds nothing, but the on_close callback still runs. A second Shutdown finds
  // empty maps and has nothing to close.
  boost::unordered_map<unsigned, boost::weak_ptr<Connection>> closing;
  boost::unordered_map<Endpoint, EndpointAcceptor> stopping;
  boost::unordered_map<std::string, ListenerAttributes> forgotten;
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    is_shutdown = true;
    closing.swap(connections);
    stopping.swap(acceptors);
    // A shut-down transport restarts no listener for a context update.
    forgotten.swap(listeners);
  }
  // Listeners go before connections. An entry may hold no acceptor, hence the test.
  for (auto& entry : stopping) {
    if (entry.second.acceptor) entry.second.acceptor->async_close();
    entry.second.acceptor.reset();
  }
  for (auto& entry : closing) {
    // The strong reference keeps the connection alive throughout Close, even if its last outside
    // owner lets go meanwhile.
    boost::shared_ptr<Connection> connection = entry.second.lock();
    if (connection) {
      KOVA_NET_LOG(log_level::kDebug).put("%s Shutdown - releasing connection %u", name.c_str(), entry.first);
      connection->Close(CloseReason::Shutdown);
    } else {
      KOVA_NET_LOG(log_level::kDebug)
          .put("%s Shutdown - connection %u has already been released", name.c_str(), entry.first);
    }
  }
}

}  // namespace net
}  // namespace kova
