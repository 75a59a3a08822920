/*
 * Runs one stream connection from connect or accept to close. An outgoing one goes from Init to
 * Connecting, by way of Resolving and Resolved when its host is a name; an accepted one goes from
 * Accepting to Connected. `mutex` guards the state, and ChangeState does a state's work in
 * OnEnter. A step that must not run under the lock is left in `pending_handler`; the locked
 * section hands it to a handler_executor declared before the lock, which runs it after the unlock.
 * Reads and writes go to the socket and come back through IoCallback, which closes the connection
 * on an error.
 */
#include "net/stream_connection.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <typeinfo>
#include <utility>

#include <boost/algorithm/string/replace.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/bind/bind.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/lock_types.hpp>

#include "common/string_format.h"
#include "common/swap_destroy.h"
#include "net/detail/endpoint_text.h"
#include "net/detail/name_append.h"
#include "net/error.h"
#include "net/log.h"
#include "net/net_transport.h"
#include "net/stream_socket_impl.h"
#include "net/tls_stream_socket.h"

namespace kova {
namespace net {

namespace {

using boost::system::error_code;

error_code not_connected() { return error_code(ENOTCONN, boost::system::generic_category()); }

bool is_unix_scheme(boost::string_ref scheme) { return scheme_traits(scheme).unix_family(); }

bool is_tls_over_tcp(boost::string_ref scheme) {
  const SchemeTraits traits = scheme_traits(scheme);
  return traits.tls && traits.tcp_family();
}

bool is_ip_literal(boost::string_ref host) {
  error_code ec;
  boost::asio::ip::make_address(to_string(host), ec);
  return !ec;
}

// Both the library's own level and the process-wide logger level must admit trace lines. Callers
// ask this before building texts that only a trace line would show.
bool trace_enabled() {
  return library_log_level >= log_level::kTrace && kova::Logger::logLevel >= log_level::kTrace;
}

// Call this only from inside a catch block: the bare `throw` raises the exception being handled
// again to get at its text, and with none in flight the process would terminate before anything is
// logged.
[[noreturn]] void fatal_current_exception(const char* where) {
  try {
    throw;
  } catch (const std::exception& e) {
    KOVA_NET_LOG(log_level::kFatal).tag("errorCode:NET9999").put("Exception in %s: %s", where, e.what());
  } catch (...) {
    KOVA_NET_LOG(log_level::kFatal).tag("errorCode:NET9999").put("Exception in %s", where);
  }
  std::abort();
}

using TlsTcpSocket = StreamSocketImpl<ssl_protocol<boost::asio::ip::tcp>>;
using TlsProxySocket = StreamSocketImpl<ssl_protocol<proxy_protocol<boost::asio::ip::tcp>>>;
using TlsUnixSocket = StreamSocketImpl<ssl_protocol<boost::asio::local::stream_protocol>>;

// The TLS session of a TLS-over-TCP socket, direct or through a proxy; null for another kind.
SSL* tls_tcp_session(StreamSocket* socket) {
  // The two socket types are separate instantiations, so at most one cast succeeds; a plain TCP or
  // UNIX socket matches neither and gives null.
  if (auto* direct = dynamic_cast<TlsTcpSocket*>(socket)) return direct->socket_impl()->native_handle();
  if (auto* proxied = dynamic_cast<TlsProxySocket*>(socket)) return proxied->socket_impl()->native_handle();
  return nullptr;
}

SSL* tls_unix_session(StreamSocket* socket) {
  if (auto* tls = dynamic_cast<TlsUnixSocket*>(socket)) return tls->socket_impl()->native_handle();
  return nullptr;
}

// Makes a TLS-over-TCP socket check its peer's certificate for `host`; other kinds are left alone.
void expect_tls_host(StreamSocket* socket, const std::string& host) {
  if (auto* direct = dynamic_cast<TlsTcpSocket*>(socket)) direct->socket_impl()->expect_host(host);
  if (auto* proxied = dynamic_cast<TlsProxySocket*>(socket)) proxied->socket_impl()->expect_host(host);
}

}  // namespace

// Runs the function it was given when the scope ends. Locals are destroyed in reverse order, so an
// executor declared before the lock runs its function after the lock is released, and the function
// may then call back into the connection. An exception cannot leave a destructor, so it is logged
// and ends the process.
StreamConnection::handler_executor::~handler_executor() {
  if (function_.empty()) return;
  try {
    function_();
  } catch (...) {
    fatal_current_exception("~handler_executor");
  }
}

const char* StreamConnection::ConnectionStateToCStr(ConnectionState state) {
  switch (state) {
    case Init: return "Init";
    case Accepting: return "Accepting";
    case Resolving: return "Resolving";
    case Resolved: return "Resolved";
    case Connecting: return "Connecting";
    case Connected: return "Connected";
    case Closing: return "Closing";
    case Closed: return "Closed";
    case Error: return "Error";
    case Deleted: return "Deleted";
  }
  return "<StreamConnection::ConnectionState::INVALID>";
}

// `ep` becomes the remote end of an outgoing connection or the local end of an accepted one; the
// opposite end stays an empty Endpoint until the socket can tell it. The socket may be null here,
// which is reported only when connecting or accepting needs it.
StreamConnection::StreamConnection(uint32_t connection_id, boost::shared_ptr<StreamSocket> initial_socket,
                                   const Endpoint& ep, const ConnectionOptions& opts, Connection::Type connection_type,
                                   InternalDeps deps)
    : Connection(connection_id, ConnectionPriority::Normal),
      type(connection_type),
      endpoint(ep),
      next_resolved(resolved_endpoints.end()),
      local_endpoint(connection_type == Accepted ? ep : Endpoint(std::string())),
      remote_endpoint(connection_type == Outgoing ? ep : Endpoint(std::string())),
      socket(std::move(initial_socket)),
      options(opts),
      dispatcher(deps.dispatcher),
      timers(deps.timers),
      resolver(deps.resolver),
      transport(deps.transport) {
  // Only the plain asio dispatcher is known to run a Dispatch in place on its own thread.
  if (typeid(dispatcher) == typeid(kova::AsioDispatcher)) {
    // The type comparison is exact: a class derived from AsioDispatcher does not match, and its
    // reads and writes then go through Dispatch.
    loop = &static_cast<kova::AsioDispatcher&>(dispatcher).io_service();
  }
  boost::lock_guard<boost::mutex> lock(mutex);
  UpdateNameString();
  KOVA_NET_LOG(log_level::kTrace).put("%s Is being created", name_text().c_str());
  OnEnter(Init);
  if (type == Accepted) ChangeState(Accepting);
  callback_count = std::make_shared<CallbackCount>();
  if (socket) socket->callback_count = callback_count;
  KOVA_NET_LOG(log_level::kTrace).put("%s Created", name_text().c_str());
}

// Neither the connect handler nor the close handler is run from here; if they are still set, they
// are dropped. State and socket are taken down under the lock, while the notice to the transport
// waits until the lock is free. An exception on the way is logged and ends the process.
StreamConnection::~StreamConnection() {
  try {
    boost::weak_ptr<NetTransport> local_transport;
    CloseHandler local_on_close;
    {
      boost::lock_guard<boost::mutex> lock(mutex);
      KOVA_NET_LOG(log_level::kTrace).put("%s Is being destroyed", name_text().c_str());
      ReleaseSocket();
      local_transport.swap(transport);
      ChangeState(Deleted);
      kova::swap_destroy(connect_handler);
      // Moved into a local so that the handler, and whatever its captures own, is destroyed after
      // the lock has been released.
      local_on_close.swap(on_close);
      if (callback_count) {
        KOVA_NET_LOG(log_level::kInfo)
            .put("%s Pending callback count [%u]", name_text().c_str(),
                 static_cast<unsigned>(callback_count->get_outstanding_count()));
        callback_count.reset();
      }
    }
    // Must stay outside the locked block: the function reads Name(), which locks the same
    // non-recursive mutex, and would deadlock.
    UnregisterFromTransport(local_transport);
    local_on_close.clear();
    KOVA_NET_LOG(log_level::kTrace).put("%s Destroyed", name_text().c_str());
  } catch (...) {
    fatal_current_exception("~StreamConnection");
  }
}

// ---- queries ----

void StreamConnection::SetOnClose(const CloseHandler& handler) {
  boost::lock_guard<boost::mutex> lock(mutex);
  on_close = handler;
}

boost::shared_ptr<StreamSocket> StreamConnection::Socket() const {
  boost::lock_guard<boost::mutex> lock(mutex);
  return socket;
}

Endpoint StreamConnection::LocalEndpoint() const {
  boost::lock_guard<boost::mutex> lock(mutex);
  return local_endpoint;
}

Endpoint StreamConnection::RemoteEndpoint() const {
  boost::lock_guard<boost::mutex> lock(mutex);
  return remote_endpoint;
}

PeerAuthentication StreamConnection::GetRemoteAuthentication() const {
  boost::lock_guard<boost::mutex> lock(mutex);
  return peer_authentication;
}

// The stack belongs to the TLS session: the caller must not free it and may use it only while that
// session lives. Null when the connection is not Connected, has no TLS session or has no verified
// chain.
STACK_OF(X509) * StreamConnection::GetRemoteCertChain() const {
  boost::lock_guard<boost::mutex> lock(mutex);
  return GetRemoteCertChainInternal();
}

boost::optional<std::string> StreamConnection::GetRemotePemCertChain() const {
  boost::lock_guard<boost::mutex> lock(mutex);
  if (state != Connected) return boost::none;
  STACK_OF(X509)* chain = GetRemoteCertChainInternal();
  if (chain == nullptr) return boost::none;
  std::ostringstream pem;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    // The chain stays the session's property, so each certificate is duplicated before an
    // X509Certificate wraps it. One certificate that cannot be copied or encoded makes the whole
    // result none, never a shortened chain; a chain of zero certificates gives an empty text.
    X509* copy = X509_dup(sk_X509_value(chain, i));
    if (copy == nullptr) return boost::none;
    boost::intrusive_ptr<X509Certificate> cert(new X509Certificate(copy));
    error_code ec;
    const std::string block = cert->ToPemData(ec);
    if (ec) return boost::none;
    pem << block;
  }
  std::string text = pem.str();
  boost::algorithm::replace_all(text, "#012", "\n");
  return text;
}

bool StreamConnection::IsActive() const {
  boost::lock_guard<boost::mutex> lock(mutex);
  return state == Connected;
}

ConnectionInfo StreamConnection::GetInfo() const {
  // All fields are copied under one lock, so state changes on another thread cannot mix old and
  // new endpoints in the result.
  boost::lock_guard<boost::mutex> lock(mutex);
  ConnectionInfo info;
  info.id = id;
  info.priority = priority;
  info.side = type == Outgoing ? ConnectionSide::Client : ConnectionSide::Server;
  info.endpoint = endpoint;
  info.local_endpoint = local_endpoint;
  info.peer_endpoint = remote_endpoint;
  info.peer_authentication = peer_authentication;
  return info;
}

std::string StreamConnection::Name() const {
  boost::lock_guard<boost::mutex> lock(mutex);
  return name_text();
}

// ---- state machine ----

void StreamConnection::UpdateNameString() {
  // Only notes what the name has to show; name_text builds the text when a log line first needs
  // it. A socket taken or released later does not alter the shown sid until the next call, and -1
  // stands for no socket.
  named_state = state;
  named_sid = socket ? static_cast<int>(socket->id) : -1;
  name_stale = true;
}

const std::string& StreamConnection::name_text() const {
  if (!name_stale) return name;
  const Endpoint& shown = type == Outgoing ? remote_endpoint : local_endpoint;
  // "StreamConnection[%u %s %s %s sid:%i]", built in the string's own storage.
  // One allocation for the life of the connection in the usual case, not one per doubling.
  name.reserve(128);
  name.assign("StreamConnection[");
  detail::append_integer(name, id);
  name += ' ';
  name.append(ConnectionStateToCStr(named_state));
  name.append(type == Outgoing ? " to " : " on ");
  detail::append_shown_text(name, shown.uri);
  name.append(" sid:");
  detail::append_integer(name, named_sid);
  name += ']';
  name_stale = false;
  return name;
}

void StreamConnection::BeforeEndpointChange(bool remote) {
  // The name shows one of the two endpoints as it was at the last state change.
  if (remote == (type == Outgoing)) name_text();
}

// The caller must hold `mutex`. Entering the current state again does nothing, so its work is not
// repeated. The trace line is written while the name still shows the old state. OnEnter may itself
// change the state, for example from Resolving to Error when the transport has gone, so after the
// call `state` need not equal `next`.
void StreamConnection::ChangeState(ConnectionState next) {
  if (next == state) return;
  OnExit(state);
  KOVA_NET_LOG(log_level::kTrace).put("%s Changing state to %s", name_text().c_str(), ConnectionStateToCStr(next));
  state = next;
  UpdateNameString();
  OnEnter(next);
}

void StreamConnection::OnExit(ConnectionState old) {
  // The timer's callback holds a strong reference to this connection, so a guard left behind would
  // keep the connection alive until it expired.
  if (old == Connecting) connect_guard_timer.reset();
}

// Runs with `mutex` held, so no user handler is called from here: the connect handler goes into
// `pending_handler` and the close handler is posted to the dispatcher. The nested ChangeState
// calls are each followed by a break, because the state has then moved on.
void StreamConnection::OnEnter(ConnectionState entered) {
  switch (entered) {
    case Init:
    case Deleted:
      break;
    case Accepting:
      KOVA_NET_LOG(log_level::kDebug).put("%s Accepting", name_text().c_str());
      break;
    case Resolving: {
      KOVA_NET_LOG(log_level::kDebug).put("%s Resolving", name_text().c_str());
      if (transport.expired()) {
        last_error = error::ShutDown;
        ChangeState(Error);
        break;
      }
      // A weak reference, so a slow lookup does not keep a connection alive that nobody else
      // wants. The name is bound along with it because the handler cannot ask a destroyed
      // connection for it.
      boost::weak_ptr<StreamConnection> self = shared_from_this();
      resolver.Resolve(to_string(endpoint.host),
                       boost::bind(&StreamConnection::ResolveHandler_, self, name_text(), boost::placeholders::_2,
                                   boost::placeholders::_3));
      break;
    }
    case Resolved:
      // Each resolved address gets a fresh socket, so one from an earlier attempt or from the
      // constructor is closed first. GetSocket locks `mutex` itself and calls the transport, so it
      // is left for after the unlock instead of being called here.
      ReleaseSocket();
      if (transport.expired()) {
        last_error = error::ShutDown;
        ChangeState(Error);
        break;
      }
      // The caller of the current locked section keeps this connection alive while it runs.
      pending_handler = [this] { GetSocket(); };
      break;
    case Connecting:
      if (!socket) {
        FailWithoutSocket();
        break;
      }
      // No timeout, or one of zero or less, means no guard here. The count is in milliseconds and
      // is scaled to nanoseconds: 1500 becomes 1500000000. On expiry ConnectCallback gets
      // ETIMEDOUT, which is not a TLS error, so a connection made for a host name goes on to its
      // next address.
      if (options.timeout && options.timeout->count() > 0) {
        KOVA_NET_LOG(log_level::kDebug)
            .put("%s Starting connect guard timer for %li milliseconds", name_text().c_str(),
                 static_cast<long>(options.timeout->count()));
        connect_guard_timer = timers.Schedule(
            std::chrono::nanoseconds(options.timeout->count() * 1000000),
            boost::bind(&StreamConnection::ConnectCallback, shared_from_this(),
                        error_code(ETIMEDOUT, boost::system::generic_category())));
      }
      if (!resolved_endpoints.empty() && is_tls_over_tcp(endpoint.scheme)) {
        // The caller asked for the host name; the address dialled is only how it is reached.
        expect_tls_host(socket.get(), to_string(endpoint.host));
      }
      KOVA_NET_LOG(log_level::kDebug).put("%s Scheduling async connect", name_text().c_str());
      try {
        socket->async_connect(remote_endpoint,
                              boost::bind(&StreamConnection::ConnectCallback, shared_from_this(),
                                          boost::placeholders::_1),
                              options.tcp_connect_timeout);
      } catch (const boost::system::system_error& e) {
        // An address the socket cannot use fails like a refused connect, on the dispatcher, so
        // the handler still runs once and never under the lock.
        dispatcher.Post(boost::bind(&StreamConnection::ConnectCallback, shared_from_this(), e.code()));
      } catch (const std::exception& e) {
        KOVA_NET_LOG(log_level::kWarning).put("%s Couldn't start connect: %s", name_text().c_str(), e.what());
        dispatcher.Post(boost::bind(&StreamConnection::ConnectCallback, shared_from_this(),
                                    error_code(EINVAL, boost::system::generic_category())));
      }
      break;
    case Connected: {
      // The peer's certificate is stored before the connect handler is scheduled, so the handler
      // already finds it through GetRemoteAuthentication.
      const std::string description = UpdatePeerAuth();
      const std::string protocol = GetSSLVersion();
      if (type == Outgoing) {
        KOVA_NET_LOG(log_level::kInfo)
            .put("%s Connected from %s to server%s", name_text().c_str(), local_endpoint.uri.c_str(), description.c_str());
        if (!protocol.empty()) {
          KOVA_NET_LOG(log_level::kInfo)
              .put("%s Connected from %s to server using protocol: %s", name_text().c_str(), local_endpoint.uri.c_str(),
                   protocol.c_str());
        }
      } else {
        KOVA_NET_LOG(log_level::kInfo)
            .put("%s Accepted connection from %s%s", name_text().c_str(), remote_endpoint.uri.c_str(), description.c_str());
        if (!protocol.empty()) {
          KOVA_NET_LOG(log_level::kInfo)
              .put("%s Accepted connection from %s using protocol: %s", name_text().c_str(), remote_endpoint.uri.c_str(),
                   protocol.c_str());
        }
      }
      CleanupAfterResolving();
      ScheduleConnectHandler(error_code(0, boost::system::generic_category()));
      break;
    }
    case Closing:
      KOVA_NET_LOG(log_level::kInfo)
          .put("%s Closing (reason: %s)", name_text().c_str(),
               CloseReasonToCStr(close_reason ? *close_reason : CloseReason::Unknown));
      break;
    case Closed:
      // A connect cut short by a close must not look like a success to its handler.
      if (connect_handler && !last_error) last_error = not_connected();
      KOVA_NET_LOG(log_level::kInfo)
          .put("%s Closed (reason: %s, error: %i-%s)", name_text().c_str(),
               CloseReasonToCStr(close_reason ? *close_reason : CloseReason::Unknown), last_error.value(),
               last_error.message().c_str());
      // After a successful connect the handler has already been moved out, so this does nothing
      // then. It matters for a close during resolving or connecting, where the handler is still
      // waiting and gets the error.
      ScheduleConnectHandler(last_error);
      if (on_close) {
        CloseHandler callback;
        // Swapped out before posting, so the close handler runs at most once, and from the
        // dispatcher, not under the lock.
        callback.swap(on_close);
        const CloseReason reason = close_reason ? *close_reason : CloseReason::Unknown;
        dispatcher.Post([callback, reason] { callback(reason); });
      }
      break;
    case Error:
      KOVA_NET_LOG(log_level::kWarning)
          .put("%s Error %i-%s", name_text().c_str(), last_error.value(), last_error.message().c_str());
      // Error reports to the connect handler alone. The close handler stays set and runs only if
      // the connection is closed afterwards, which CloseLocked still allows in this state.
      CleanupAfterResolving();
      ScheduleConnectHandler(last_error);
      break;
  }
}

// The handler is moved out of the member, so whichever of Connected, Error and Closed is entered
// first is the one it hears of. It is only parked in `pending_handler`: the locked section that
// led here must pass it to an executor before it unlocks.
void StreamConnection::ScheduleConnectHandler(const error_code& ec) {
  if (connect_handler) {
    KOVA_NET_LOG(log_level::kDebug).put("%s Scheduling user connect handler", name_text().c_str());
    ConnectHandler handler;
    handler.swap(connect_handler);
    pending_handler = [handler, ec] { handler(ec); };
  } else {
    KOVA_NET_LOG(log_level::kDebug).put("%s No user connect handler", name_text().c_str());
  }
}

void StreamConnection::CleanupAfterResolving() {
  // The swap with an empty vector frees the storage, which clear() would keep. It also leaves
  // `next_resolved` pointing into the destroyed temporary, so the iterator must be set again at
  // once. An empty list also tells ConnectCallback that there is nothing to retry.
  std::vector<Endpoint>().swap(resolved_endpoints);
  next_resolved = resolved_endpoints.end();
}

// The caller must hold `mutex`. Reached when connecting, accepting or asking the transport yields
// no socket; the connect handler, if there is one, then gets operation_not_supported through the
// change to Error.
void StreamConnection::FailWithoutSocket() {
  KOVA_NET_LOG(log_level::kError)
      .tag("errorCode:NET1")
      .put("%s couldn't get socket: %s", name_text().c_str(),
           kova::string_format("unsupported scheme '%s'", to_string(endpoint.scheme).c_str()).c_str());
  last_error = boost::asio::error::operation_not_supported;
  ChangeState(Error);
}

// ---- connecting ----

void StreamConnection::ConnectImpl(const ConnectHandler& handler) {
  KOVA_NET_LOG(log_level::kTrace).put("%s Connect - dispatching", Name().c_str());
  dispatcher.Dispatch(boost::bind(&StreamConnection::ConnectInternal, shared_from_this(), handler));
}

void StreamConnection::ConnectInternal(const ConnectHandler& handler) {
  handler_executor executor;
  boost::unique_lock<boost::mutex> lock(mutex);
  // A connection can be started only once. On a second call, or one after a close, the warning is
  // the only result: the new handler is dropped without being run, and a handler already waiting
  // stays in place.
  if (state != Init) {
    KOVA_NET_LOG(log_level::kWarning)
        .put("%s Can't schedule async connect in %s state", name_text().c_str(), ConnectionStateToCStr(state));
    return;
  }
  connect_handler = handler;
  if (is_unix_scheme(endpoint.scheme) || is_ip_literal(endpoint.host)) {
    ChangeState(Connecting);
  } else {
    ChangeState(Resolving);
  }
  executor.take(pending_handler);
}

void StreamConnection::ResolveHandler_(const boost::weak_ptr<StreamConnection>& self, const std::string& bound_name,
                                       const boost::optional<HostNameResolver::AddressList>& addresses,
                                       const error_code& ec) {
  // The strong reference lasts until ResolveHandler has returned, so the connection cannot be
  // destroyed while its mutex is held there.
  boost::shared_ptr<StreamConnection> connection = self.lock();
  if (!connection) {
    KOVA_NET_LOG(log_level::kDebug).put("%s Ignoring resolve handler - already destroyed", bound_name.c_str());
    return;
  }
  connection->ResolveHandler(addresses, ec);
}

void StreamConnection::ResolveHandler(const boost::optional<HostNameResolver::AddressList>& addresses,
                                      const error_code& ec) {
  handler_executor executor;
  boost::unique_lock<boost::mutex> lock(mutex);
  KOVA_NET_LOG(log_level::kDebug)
      .put("%s ResolveHandler(status: %i-%s)", name_text().c_str(), ec.value(), ec.message().c_str());
  // A close while the lookup was running has already answered the connect handler, so the late
  // result is ignored.
  if (state != Resolving) {
    if (ec != boost::asio::error::operation_aborted) {
      KOVA_NET_LOG(log_level::kDebug).put("%s Ignoring ResolveHandler in non-resolving state", name_text().c_str());
    }
    return;
  }
  if (ec) {
    if (ec != boost::asio::error::operation_aborted) {
      KOVA_NET_LOG(log_level::kWarning)
          .put("%s Couldn't resolve '%s' (error: %i-%s)", name_text().c_str(), endpoint.uri.c_str(), ec.value(),
               ec.message().c_str());
    }
    last_error = ec;
    ChangeState(Error);
    executor.take(pending_handler);
    return;
  }
  if (addresses) {
    const std::string scheme = to_string(endpoint.scheme);
    for (const auto& address : *addresses) {
      resolved_endpoints.emplace_back(kova::string_format("%s://%s:%u", scheme.c_str(), address.to_string().c_str(),
                                                          static_cast<unsigned>(endpoint.port)));
    }
  }
  // Set only once the list is complete, because adding an element may move the storage and
  // invalidate iterators. With no addresses this equals end(), and the next call reports
  // EHOSTUNREACH.
  next_resolved = resolved_endpoints.begin();
  TryNextResolvedEndpoint();
  executor.take(pending_handler);
}

// Called under the lock, first by ResolveHandler and then by ConnectCallback after each failure
// that allows a retry. With two addresses that both refuse, the third call finds the end of the
// list, so the connect handler gets EHOSTUNREACH and not the last refusal.
void StreamConnection::TryNextResolvedEndpoint() {
  if (next_resolved == resolved_endpoints.end()) {
    KOVA_NET_LOG(log_level::kWarning).put("%s Couldn't connect to any of the resolved endpoints", name_text().c_str());
    last_error = error_code(EHOSTUNREACH, boost::system::system_category());
    ChangeState(Error);
    return;
  }
  BeforeEndpointChange(true);
  remote_endpoint = *next_resolved;
  // Advanced before the state change, which may end in Error and empty the list; an increment
  // after that would step past the end of an empty vector.
  ++next_resolved;
  ChangeState(Resolved);
}

// Gets a socket for the address in `remote_endpoint` from the transport and starts connecting with
// it. The transport is called without the lock, so the state is checked both before and after that
// call. Locals go in reverse order: the lock first, then `waiting`, then `executor`.
void StreamConnection::GetSocket() {
  handler_executor executor;
  // What was waiting when the lock is first released; it runs before `executor`.
  handler_executor waiting;
  boost::unique_lock<boost::mutex> lock(mutex);
  if (state != Resolved) {
    KOVA_NET_LOG(log_level::kDebug)
        .put("%s ignoring SetSocket callback in %s state", name_text().c_str(), ConnectionStateToCStr(state));
    return;
  }
  boost::shared_ptr<NetTransport> owner = transport.lock();
  if (!owner) {
    KOVA_NET_LOG(log_level::kDebug).put("%s Can't get socket - transport is shutdown", name_text().c_str());
    last_error = error::ShutDown;
    ChangeState(Error);
    executor.take(pending_handler);
    return;
  }
  waiting.take(pending_handler);
  // Copied because `remote_endpoint` may be read only under the lock, which is released for the
  // call to the transport.
  const Endpoint target = remote_endpoint;
  lock.unlock();
  kova::result<boost::shared_ptr<StreamSocket>> made = owner->NewStreamSocket(target, options);
  // Released before locking again: if this was the last reference, the transport is destroyed
  // here, without this connection's mutex held.
  owner.reset();
  lock.lock();
  // A close may have come in while the lock was free. `made` is declared after `lock` and would be
  // destroyed before it, so the lock has to be released by hand for the unwanted socket to go
  // without it.
  if (state != Resolved) {
    KOVA_NET_LOG(log_level::kDebug)
        .put("%s ignoring SetSocket callback in %s state", name_text().c_str(), ConnectionStateToCStr(state));
    lock.unlock();  // the dropped socket closes itself in its destructor, outside this lock
    return;
  }
  // Three outcomes: an error from the transport is passed on, a success holding a null socket
  // counts as an unsupported scheme, and a real socket is connected.
  if (!made.has_value()) {
    KOVA_NET_LOG(log_level::kError)
        .tag("errorCode:NET1")
        .put("%s couldn't get socket: %s", name_text().c_str(), made.error_message().c_str());
    last_error = made.error_code();
    ChangeState(Error);
  } else if (!made.get_impl()) {
    FailWithoutSocket();
  } else {
    socket = made.get_impl();
    socket->callback_count = callback_count;
    ChangeState(Connecting);
  }
  executor.take(pending_handler);
}

// The end of a connect attempt, whether reported by the socket, by the guard timer or by the posts
// OnEnter makes when the connect could not be started. The first one to find the state Connecting
// decides the attempt.
void StreamConnection::ConnectCallback(const error_code& ec) {
  handler_executor executor;
  // The guard timer's callback holds this connection; dropping the timer below must not end it.
  boost::shared_ptr<StreamConnection> self = shared_from_this();
  boost::unique_lock<boost::mutex> lock(mutex);
  KOVA_NET_LOG(log_level::kDebug)
      .put("%s ConnectCallback(status: %i-%s)", name_text().c_str(), ec.value(), ec.message().c_str());
  boost::shared_ptr<kova::Timer> guard;
  // Moved into a local so the member is empty before the state changes. `self` was declared before
  // the lock and outlives it, so the connection cannot be destroyed while its mutex is still
  // locked.
  guard.swap(connect_guard_timer);
  if (state != Connecting) {
    if (ec != boost::asio::error::operation_aborted) {
      KOVA_NET_LOG(log_level::kDebug).put("%s Ignoring ConnectCallback in non-connecting state", name_text().c_str());
    }
    return;
  }
  if (ec) {
    if (ec != boost::asio::error::operation_aborted) {
      KOVA_NET_LOG(log_level::kWarning)
          .put("%s Couldn't connect to '%s' (error: %i-%s)", name_text().c_str(), remote_endpoint.uri.c_str(), ec.value(),
               ec.message().c_str());
    }
    last_error = ec;
    // The failed socket is closed before the next step; a retry gets a new one through GetSocket,
    // and Error keeps none.
    ReleaseSocket();
    bool retry = false;
    if (!resolved_endpoints.empty()) {
      // Only failures outside the TLS category move on to the next address. A refused connect
      // (ECONNREFUSED) or an expired guard (ETIMEDOUT) is retried; a TLS failure goes to Error
      // even when addresses are left.
      if (ec.category() != boost::asio::error::get_ssl_category()) {
        retry = true;
      } else {
        KOVA_NET_LOG(log_level::kWarning)
            .put("%s SSL failure '%s' (error: %i-%s), ignoring next resolved endpoint.", name_text().c_str(),
                 remote_endpoint.uri.c_str(), ec.value(), ec.message().c_str());
      }
    }
    if (retry) {
      TryNextResolvedEndpoint();
    } else {
      ChangeState(Error);
    }
  } else {
    BeforeEndpointChange(false);
    // The own address and port are known only now, as the system chooses them while connecting.
    local_endpoint = Endpoint(socket->local_endpoint());
    ChangeState(Connected);
  }
  executor.take(pending_handler);
}

// ---- accepting ----

void StreamConnection::AcceptImpl() {
  // Unlike connect and close, this is not dispatched: the work is done on the calling thread, and
  // a pending handler runs there before the method returns.
  handler_executor executor;
  boost::unique_lock<boost::mutex> lock(mutex);
  KOVA_NET_LOG(log_level::kTrace).put("%s Accept", name_text().c_str());
  switch (state) {
    case Accepting:
      if (!socket) {
        FailWithoutSocket();
        break;
      }
      BeforeEndpointChange(true);
      // The peer's end must be known before the change to Connected, because UpdatePeerAuth and
      // GetSSLVersion decide by its scheme whether there is a TLS session to ask.
      remote_endpoint = Endpoint(socket->remote_endpoint());
      ChangeState(Connected);
      break;
    case Closing:
    case Closed:
    case Error:
      KOVA_NET_LOG(log_level::kDebug)
          .put("%s Accept is ignored in %s state", name_text().c_str(), ConnectionStateToCStr(state));
      break;
    default:
      // This covers outgoing connections and a second accept on a connection that is already
      // Connected; the call is logged and changes nothing.
      KOVA_NET_LOG(log_level::kError)
          .tag("errorCode:NET500")
          .put("%s Accept must not be called in %s state", name_text().c_str(), ConnectionStateToCStr(state));
      break;
  }
  executor.take(pending_handler);
}

// ---- closing ----

void StreamConnection::CloseImpl(CloseReason reason) {
  KOVA_NET_LOG(log_level::kTrace)
      .put("%s Close (reason: %s) - dispatching", Name().c_str(), CloseReasonToCStr(reason));
  dispatcher.Dispatch(boost::bind(&StreamConnection::CloseInternal, shared_from_this(), reason));
}

// Closes under the lock and tells the transport after it. `executor` is declared first and so is
// destroyed last: a connect handler still waiting runs after the connection has been unregistered.
void StreamConnection::CloseInternal(CloseReason reason) {
  handler_executor executor;
  boost::weak_ptr<NetTransport> local_transport;
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    CloseLocked(reason);
    // Taken out so that a later close finds no transport and does not unregister a second time.
    local_transport.swap(transport);
    executor.take(pending_handler);
  }
  // A transport that shuts down closes its connections itself and needs no notice.
  if (reason != CloseReason::Shutdown) UnregisterFromTransport(local_transport);
}

// The caller must hold `mutex`. Only Closing and Closed are refused, so a connection in Error or
// one still resolving can be closed too. The first reason wins: after a close for NetworkError, a
// later call returns before it can overwrite the reason.
void StreamConnection::CloseLocked(CloseReason reason) {
  if (state == Closing) {
    KOVA_NET_LOG(log_level::kDebug).put("%s is already closing", name_text().c_str());
    return;
  }
  if (state == Closed) {
    KOVA_NET_LOG(log_level::kDebug).put("%s is already closed", name_text().c_str());
    return;
  }
  close_reason = reason;
  // The state moves to Closing before the socket is released, so the callbacks of cancelled
  // operations find a state in which they are ignored. The reason is set even earlier because the
  // log lines and the close handler use it.
  ChangeState(Closing);
  ReleaseSocket();
  ChangeState(Closed);
}

void StreamConnection::ReleaseSocket() {
  if (socket) {
    KOVA_NET_LOG(log_level::kTrace).put("%s releasing socket", name_text().c_str());
    socket->async_close(!options.linger);
    socket.reset();
  } else {
    KOVA_NET_LOG(log_level::kTrace).put("%s socket has already been released", name_text().c_str());
  }
}

// Call this without `mutex` held: Name() locks it, and the mutex is not recursive. The lock on the
// weak reference keeps the transport alive for the length of the call.
void StreamConnection::UnregisterFromTransport(const boost::weak_ptr<NetTransport>& transport_ref) {
  boost::shared_ptr<NetTransport> owner = transport_ref.lock();
  // The name is read (under the lock) only for a line that shows it.
  if (owner) {
    KOVA_NET_LOG(log_level::kTrace).put("%s Unregistering from transport %u", Name().c_str(), owner->id);
    owner->UnregisterConnection(id);
  } else {
    KOVA_NET_LOG(log_level::kTrace).put("%s Can't unregister from transport - already released", Name().c_str());
  }
}

// ---- peer authentication ----

SSL* StreamConnection::GetSSLContext() const {
  // The caller must hold `mutex`. What comes back is the session of this one connection (an SSL*),
  // not a shared context, and it belongs to the socket: once that is released, the pointer must
  // not be used.
  if (!socket) return nullptr;
  const SchemeTraits traits = scheme_traits(remote_endpoint.scheme);
  if (!traits.tls) return nullptr;
  if (traits.tcp_family()) return tls_tcp_session(socket.get());
  if (traits.unix_family()) return tls_unix_session(socket.get());
  return nullptr;
}

// Does two jobs when Connected is entered: it stores the peer's certificate in
// `peer_authentication` and returns the words that describe it for the log line. Without TLS, or
// when the peer sent no certificate, it stores nothing and returns an empty text.
std::string StreamConnection::UpdatePeerAuth() {
  if (!scheme_traits(remote_endpoint.scheme).tls) return std::string();
  SSL* ssl = GetSSLContext();
  if (ssl == nullptr) return std::string();
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (peer == nullptr) return std::string();
  // SSL_get1_peer_certificate returned a reference of our own, which is handed to the
  // X509Certificate here; no X509_free follows.
  boost::intrusive_ptr<const X509Certificate> cert(new X509Certificate(peer));
  peer_authentication = PeerAuthentication(cert);
  // The full certificate text is built only when trace lines are written; otherwise the line
  // carries just the SHA-256 fingerprint.
  if (trace_enabled()) return " with " + cert->to_string();
  const auto& digest = peer_authentication.certificate_sha256_digest();
  return kova::string_format(" with certificate with sha256 fingerprint '%s'",
                             digest ? kova::hex_string(digest->data(), digest->size()).c_str() : "");
}

std::string StreamConnection::GetSSLVersion() const {
  if (!scheme_traits(remote_endpoint.scheme).tls) return std::string();
  SSL* ssl = GetSSLContext();
  if (ssl == nullptr) return std::string();
  return SSL_get_version(ssl);
}

STACK_OF(X509) * StreamConnection::GetRemoteCertChainInternal() const {
  if (state != Connected) return nullptr;
  SSL* ssl = GetSSLContext();
  if (ssl == nullptr) return nullptr;
  // This is the chain that verification built, not the list the peer sent, and it is borrowed from
  // the session.
  return SSL_get0_verified_chain(ssl);
}

// ---- reads and writes ----

bool StreamConnection::OnLoopThread() const {
  // Without a plain AsioDispatcher `loop` is null and the answer is false, which sends each
  // operation through Dispatch.
  return loop != nullptr && loop->get_executor().running_in_this_thread();
}

void StreamConnection::WriteImpl(const boost::intrusive_ptr<const SharedBuffer>& buffer, cbyte_array_view region,
                                 const IoHandler& handler) {
  KOVA_NET_LOG(log_level::kTrace)
      .put("%s Write - dispatching buffer: %zu bytes", Name().c_str(), buffer ? buffer->size() : size_t(0));
  // What the dispatcher would do on its own thread, without wrapping the call twice.
  if (OnLoopThread()) return WriteInternal(buffer, region, handler);
  // The bound copies keep the connection and the buffer alive until the call runs. `region` is
  // only a view, so its bytes must belong to memory that `buffer` holds.
  dispatcher.Dispatch(boost::bind(&StreamConnection::WriteInternal, shared_from_this(), buffer, region, handler));
}

void StreamConnection::ReadImpl(const boost::intrusive_ptr<SharedBuffer>& buffer, array_view<uint8_t> region,
                                bool complete, const IoHandler& handler) {
  KOVA_NET_LOG(log_level::kTrace)
      .put("%s Read - dispatching buffer: %zu bytes", Name().c_str(), buffer ? buffer->size() : size_t(0));
  if (OnLoopThread()) return ReadInternal(buffer, region, complete, handler);
  dispatcher.Dispatch(
      boost::bind(&StreamConnection::ReadInternal, shared_from_this(), buffer, region, complete, handler));
}

void StreamConnection::ReadUntilImpl(const std::shared_ptr<boost::asio::streambuf>& buffer,
                                     const std::string& delimiter, const IoHandler& handler) {
  KOVA_NET_LOG(log_level::kTrace)
      .put("%s ReadUntil - dispatching buffer, pattern: %s", Name().c_str(), delimiter.c_str());
  dispatcher.Dispatch(
      boost::bind(&StreamConnection::ReadUntilInternal, shared_from_this(), buffer, delimiter, handler));
}

// Called with `mutex` held, so the handler is posted, not run: it may start another operation,
// which would lock the mutex again. It gets ENOTCONN and 0 bytes. A refusal leaves the
// connection's state as it is.
void StreamConnection::RefuseIo(IoKind kind, const IoHandler& handler) {
  KOVA_NET_LOG(log_level::kError)
      .tag(kind == IoKind::Write ? "errorCode:NET6" : "errorCode:NET5")
      .put(kind == IoKind::Write ? "%s Couldn't write data - %s" : "%s Couldn't read data - %s", name_text().c_str(),
           state == Connected ? "socket is closed" : "not connected");
  if (handler) dispatcher.Post([handler] { handler(not_connected(), 0); });
}

void StreamConnection::WriteInternal(const boost::intrusive_ptr<const SharedBuffer>& buffer,
                                     cbyte_array_view region, const IoHandler& handler) {
  boost::lock_guard<boost::mutex> lock(mutex);
  KOVA_NET_LOG(log_level::kTrace).put("%s Write - processing buffer: %zu bytes", name_text().c_str(), region.size());
  if (state != Connected || !socket || !socket->is_open()) {
    RefuseIo(IoKind::Write, handler);
    return;
  }
  KOVA_NET_LOG(log_level::kDebug).put("%s Writing buffer: %zu bytes", name_text().c_str(), region.size());
  // The socket gets the address of the bytes, not a copy. The op taken here holds the buffer until
  // IoCallback takes it back, and the completion holds this connection.
  socket->async_write(boost::asio::const_buffers_1(region.data(), region.size()),
                      IoCompletion{shared_from_this(), TakeIoOp(IoKind::Write, buffer, handler)});
}

void StreamConnection::ReadInternal(const boost::intrusive_ptr<SharedBuffer>& buffer, array_view<uint8_t> region,
                                    bool complete, const IoHandler& handler) {
  boost::lock_guard<boost::mutex> lock(mutex);
  KOVA_NET_LOG(log_level::kTrace).put("%s Read - processing buffer: %zu bytes", name_text().c_str(), region.size());
  if (state != Connected || !socket || !socket->is_open()) {
    RefuseIo(IoKind::Read, handler);
    return;
  }
  KOVA_NET_LOG(log_level::kDebug).put("%s Reading into buffer: %zu bytes", name_text().c_str(), region.size());
  socket->async_read(boost::asio::mutable_buffers_1(region.data(), region.size()),
                     IoCompletion{shared_from_this(), TakeIoOp(IoKind::Read, buffer, handler)},
                     complete ? SocketReadMode::Full : SocketReadMode::Some);
}

void StreamConnection::ReadUntilInternal(const std::shared_ptr<boost::asio::streambuf>& buffer,
                                         const std::string& delimiter, const IoHandler& handler) {
  boost::lock_guard<boost::mutex> lock(mutex);
  if (state != Connected || !socket || !socket->is_open()) {
    RefuseIo(IoKind::Read, handler);
    return;
  }
  KOVA_NET_LOG(log_level::kDebug).put("%s Reading into buffer", name_text().c_str());
  // The callback makes no use of the buffer it is bound to; binding it keeps the streambuf alive
  // until the read has ended.
  socket->async_read_until(buffer, delimiter,
                           boost::bind(&StreamConnection::ReadUntilCallback, shared_from_this(),
                                       boost::placeholders::_1, boost::placeholders::_2, buffer, handler));
}

// Lends out a record that holds an operation's handler and buffer while the socket works, so that
// the completion itself carries little more than two pointers. The caller must hold `mutex`;
// IoCallback gives the record back.
StreamConnection::IoOp* StreamConnection::TakeIoOp(IoKind kind, const boost::intrusive_ptr<const SharedBuffer>& buffer,
                                                   const IoHandler& handler) {
  // A completion that fits the handler object's own storage is copied by asio without allocating.
  static_assert(sizeof(IoCompletion) <= sizeof(boost::detail::function::function_buffer),
                "IoCompletion must fit boost::function's small-object buffer");
  // `io_ops` owns the records and only grows here, up to the largest number in use at one time;
  // `free_io_ops` lists the idle ones. With 3 in use, a fourth operation makes a record and
  // reserves 4 slots, so giving records back later never has to allocate.
  if (free_io_ops.empty()) {
    io_ops.push_back(std::make_unique<IoOp>());
    free_io_ops.reserve(io_ops.size());
    free_io_ops.push_back(io_ops.back().get());
  }
  IoOp* op = free_io_ops.back();
  op->handler = handler;
  op->buffer = buffer;
  op->kind = kind;
  // Taken off the list last: if copying the handler throws, the record is still listed as free and
  // is not lost.
  free_io_ops.pop_back();
  return op;
}

void StreamConnection::ReadUntilCallback(const error_code& ec, size_t bytes,
                                         const std::shared_ptr<boost::asio::streambuf>& /*buffer*/,
                                         const IoHandler& handler) {
  ReadCallbackCommon(ec, bytes, handler);
}

void StreamConnection::ReadCallbackCommon(const error_code& ec, size_t bytes, const IoHandler& handler) {
  IoCallback(IoKind::Read, ec, bytes, handler);
}

// The common end of reads and writes. Under the lock it decides whether the operation succeeded,
// is to be ignored or breaks the connection; the transport and the user's handler are called after
// the unlock. `op` is null for ReadUntil, whose handler comes in `op_handler` instead.
void StreamConnection::IoCallback(IoKind kind, const error_code& ec, size_t bytes, const IoHandler& op_handler,
                                  IoOp* op) {
  // After unlocking, the transport hears of a break before the user's handler runs. Both calls
  // are made here rather than through handler_executors, which would wrap the handler once more
  // on every completion; an exception from either is just as fatal.
  bool unregister = false;
  boost::weak_ptr<NetTransport> local_transport;
  const IoHandler* to_call = nullptr;
  error_code result = ec;
  // An op's handler and buffer live here until the handler has returned, as they did in the
  // completion handler before.
  IoHandler taken;
  boost::intrusive_ptr<const SharedBuffer> buffer;
  // A reference, not a copy: for an op it is bound to `taken` while that is still empty and sees
  // the handler once the swap below has filled it.
  const IoHandler& handler = op != nullptr ? taken : op_handler;
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    if (op != nullptr) {
      taken.swap(op->handler);
      buffer.swap(op->buffer);
      // Given back before the handler runs, so a handler that starts the next read or write can
      // use the same record again. Handler and buffer have been swapped out, so the idle record
      // keeps neither alive.
      free_io_ops.push_back(op);
    }
    const char* what = kind == IoKind::Write ? "WriteCallback" : "ReadCallback";
    KOVA_NET_LOG(log_level::kTrace)
        .put(kind == IoKind::Write ? "%s WriteCallback(status: %i-%s, bytes_written: %zu)"
                                   : "%s ReadCallback(status: %i-%s, bytes_read: %zu)",
             name_text().c_str(), ec.value(), ec.message().c_str(), bytes);
    // The label only shows in the counter's trace and in its warning at 0, so it is built only
    // when one of them can be written.
    static const std::string kWriteLabel = "WriteCallback";
    static const std::string kReadLabel = "ReadCallback";
    // Done ahead of the early returns below, so that aborted and late callbacks are counted as
    // well.
    if (trace_enabled() || callback_count->get_outstanding_count() == 0) {
      callback_count->cb_invoked(std::string(what) + " " + name_text());
    } else {
      callback_count->cb_invoked(kind == IoKind::Write ? kWriteLabel : kReadLabel);
    }
    // On this return and the next one the user's handler is not run: after a close, pending
    // operations end silently, and the close handler is what tells the user.
    if (ec == boost::asio::error::operation_aborted) return;
    if (state != Connected) {
      KOVA_NET_LOG(log_level::kDebug).put("%s Ignoring %s in non-connected state", name_text().c_str(), what);
      return;
    }
    const bool open = socket && socket->is_open();
    // Success needs an open socket too. A completion without an error on a socket that has since
    // closed falls through to the last branch and is reported as ENOTCONN.
    if (!ec && open) {
      if (handler) {
        KOVA_NET_LOG(log_level::kTrace).put("%s %s - calling handler", name_text().c_str(), what);
        to_call = &handler;
      }
    } else if (kind != IoKind::Write && ec == boost::asio::error::eof && open && options.half_close) {
      // With half_close the peer's end of stream does not end the connection: the handler gets
      // eof, the state stays Connected and writes go on. The same eof without that option, or on a
      // write, closes the connection below.
      KOVA_NET_LOG(log_level::kDebug).put("%s %s - end of stream, still writing", name_text().c_str(), what);
      if (handler) {
        to_call = &handler;
        result = ec;
      }
    } else {
      const bool eof = ec == boost::asio::error::eof;
      KOVA_NET_LOG(eof ? log_level::kDebug : log_level::kWarning)
          .put("%s %s - closing connection (error: %i-%s, socket: %s)", name_text().c_str(), what, ec.value(),
               ec.message().c_str(), open ? "open" : "closed");
      // Set before CloseLocked, whose log line shows it, and given to the handler as the result.
      // `ec` is empty only when the operation succeeded but the socket was closed; ENOTCONN then
      // stands in for it.
      last_error = ec ? ec : not_connected();
      if (handler) {
        KOVA_NET_LOG(log_level::kTrace).put("%s %s - calling handler", name_text().c_str(), what);
        to_call = &handler;
        result = last_error;
      }
      // An eof counts as closed by the peer, and anything else, such as ECONNRESET, as a network
      // error. This also posts the close handler, whose order relative to the I/O handler called
      // below is left to the dispatcher.
      CloseLocked(eof ? CloseReason::ByPeer : CloseReason::NetworkError);
      local_transport.swap(transport);
      unregister = true;
    }
  }
  // The mutex is free here, so the handler may read, write or close at once. `to_call` points to
  // `taken` or to the caller's handler, and both outlive the call.
  try {
    if (unregister) UnregisterFromTransport(local_transport);
    if (to_call != nullptr) (*to_call)(result, bytes);
  } catch (...) {
    fatal_current_exception("~handler_executor");
  }
}

}  // namespace net
}  // namespace kova
