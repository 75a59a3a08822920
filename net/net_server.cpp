/*
 * Accepts connections on a set of endpoints and tracks those that the user's handler keeps. Start
 * gives the transport two callbacks: one asks the handler about a new connection and registers it
 * by id, the other removes it when it closes. Stop empties the table and closes what it held. One
 * mutex guards the running flag, the handler and both tables; it is released while the user's
 * handler runs and while connections are closed, so either may call back into the server. The
 * callbacks hold weak pointers and do not keep the impl alive.
 */
#include "net/net_server.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/weak_ptr.hpp>

#include "net/log.h"

namespace kova {
namespace net {

namespace {

// The connection's id and, looked up at the first line that shows it, its peer's address.
class PeerText {
 public:
  explicit PeerText(const boost::shared_ptr<Connection>& connection)
      : id(connection ? connection->id : 0), connection_(connection) {}
  // The text is kept, so the address is fetched at most once; a null connection shows as
  // "unknown".
  const char* remote() const {
    if (!looked_up_) {
      if (connection_) remote_ = connection_->RemoteEndpoint().uri;
      looked_up_ = true;
    }
    return remote_.c_str();
  }
  const unsigned id;

 private:
  // Only a reference: the shared_ptr given to the constructor must outlive this object.
  const boost::shared_ptr<Connection>& connection_;
  mutable bool looked_up_ = false;
  mutable std::string remote_ = "unknown";
};

AcceptAction RejectNotRunning(const PeerText& peer, const Endpoint& endpoint) {
  KOVA_NET_LOG(log_level::kDebug)
      .put("NetServer: rejecting connection %u from %s on %s - not running", peer.id, peer.remote(),
           endpoint.uri.c_str());
  return AcceptAction::Drop;
}

}  // namespace

class NetServer::impl : public std::enable_shared_from_this<impl> {
 public:
  explicit impl(NetTransport& t) : transport(t) {}
  ~impl() {
    KOVA_NET_LOG(log_level::kTrace).put("NetServer: is being destroyed");
    // The callbacks can no longer lock their weak pointers by now, so closes caused by this Stop
    // are ignored there.
    Stop();
    KOVA_NET_LOG(log_level::kTrace).put("NetServer: is destroyed");
  }

  void Start(const Handler& user_handler);
  void Stop();
  AcceptAction AcceptConnection(const boost::system::error_code& ec, const Endpoint& endpoint,
                                const boost::shared_ptr<Connection>& connection);
  void ConnectionClosed(unsigned id);

  NetTransport& transport;
  std::mutex mutex;
  bool running = false;
  std::unordered_map<Endpoint, ConnectionOptions> listening;
  std::unordered_map<unsigned, boost::weak_ptr<Connection>> connections;
  Handler handler;
};

void NetServer::impl::Start(const Handler& user_handler) {
  std::lock_guard<std::mutex> lock(mutex);
  if (running) {
    KOVA_NET_LOG(log_level::kError).tag("errorCode:NET500").put("NetServer: already started");
    return;
  }
  // An empty handler could only fail later, on the transport's I/O thread.
  if (!user_handler) {
    KOVA_NET_LOG(log_level::kError).tag("errorCode:NET500").put("NetServer: empty accept handler");
    return;
  }
  handler = user_handler;
  running = true;
  KOVA_NET_LOG(log_level::kInfo).put("NetServer: starting");
  const std::weak_ptr<impl> self = shared_from_this();
  // Set before the first Listen, so that no accepted connection can close before the callback is
  // in place.
  transport.SetOnClose([self](unsigned id) {
    std::shared_ptr<impl> alive = self.lock();
    if (!alive) {
      KOVA_NET_LOG(log_level::kDebug).put("NetServer: ignoring connection close callback - already destroyed");
      return;
    }
    alive->ConnectionClosed(id);
  });
  const NetTransport::AcceptHandler accept = [self](const boost::system::error_code& ec, const Endpoint& endpoint,
                                                    const boost::shared_ptr<Connection>& connection) {
    std::shared_ptr<impl> alive = self.lock();
    if (!alive) {
      KOVA_NET_LOG(log_level::kDebug).put("NetServer: ignoring AcceptConnection - already destroyed");
      return AcceptAction::Drop;
    }
    return alive->AcceptConnection(ec, endpoint, connection);
  };
  // The mutex is still held: with two endpoints, a connection accepted on the first by another
  // thread waits at its running check until the second is listening too.
  for (const auto& entry : listening) transport.Listen(entry.first, entry.second, accept);
  KOVA_NET_LOG(log_level::kInfo).put("NetServer: started accepting connections");
}

AcceptAction NetServer::impl::AcceptConnection(const boost::system::error_code& ec, const Endpoint& endpoint,
                                               const boost::shared_ptr<Connection>& connection) {
  const PeerText peer(connection);
  KOVA_NET_LOG(log_level::kDebug)
      .put("NetServer: accept handler for connection %u from %s with status %i-%s on %s", peer.id,
           peer.remote(), ec.value(), ec.message().c_str(), endpoint.uri.c_str());
  // Failed accepts end here, so the ec that the user's handler gets is always a success.
  if (ec) return AcceptAction::Drop;
  // A copy, because Stop may empty the member while the handler is running without the lock.
  Handler copy;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!running) {
      return RejectNotRunning(peer, endpoint);
    }
    copy = handler;
  }
  if (copy(ec, endpoint, connection) != AcceptAction::Keep) {
    KOVA_NET_LOG(log_level::kDebug)
        .put("NetServer: rejected connection %u from %s on %s", peer.id, peer.remote(), endpoint.uri.c_str());
    return AcceptAction::Drop;
  }
  std::lock_guard<std::mutex> lock(mutex);
  // Checked again because Stop may have run during the handler. It has then already emptied the
  // table, and a connection registered now would miss being closed.
  if (!running) {
    return RejectNotRunning(peer, endpoint);
  }
  // Held weakly, so the table does not keep the connection alive; an id seen before replaces its
  // old entry.
  connections[peer.id] = connection;
  KOVA_NET_LOG(log_level::kDebug)
      .put("NetServer: accepted connection %u from %s on %s", peer.id, peer.remote(), endpoint.uri.c_str());
  return AcceptAction::Keep;
}

void NetServer::impl::ConnectionClosed(unsigned id) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = connections.find(id);
  // An unknown id is normal: Stop moves the table out before it closes the connections, so those
  // are not found here.
  if (it == connections.end()) {
    KOVA_NET_LOG(log_level::kDebug).put("NetServer: ignoring closed connection %u - not registered", id);
    return;
  }
  KOVA_NET_LOG(log_level::kInfo).put("NetServer: removing closed connection %u", id);
  connections.erase(it);
}

// Leaves the transport's listeners as they are; connections that arrive later are dropped by
// AcceptConnection because running is false.
void NetServer::impl::Stop() {
  // Both locals outlive the locked block. Close may lead to ConnectionClosed, which takes the same
  // mutex, and destroying the old handler may run user code, so neither happens under the lock.
  std::unordered_map<unsigned, boost::weak_ptr<Connection>> closing;
  Handler released;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!running) {
      KOVA_NET_LOG(log_level::kDebug).put("NetServer: won't stop - not running");
      return;
    }
    closing.swap(connections);
    running = false;
    released.swap(handler);
  }
  for (const auto& entry : closing) {
    KOVA_NET_LOG(log_level::kDebug).put("NetServer: stop - releasing connection %u", entry.first);
    if (boost::shared_ptr<Connection> connection = entry.second.lock()) connection->Close(CloseReason::Shutdown);
  }
}

NetServer::NetServer(NetTransport& transport) : impl_(std::make_shared<impl>(transport)) {
  KOVA_NET_LOG(log_level::kTrace).put("NetServer: is created");
}

NetServer::~NetServer() = default;

void NetServer::AddListeningEndpoint(const Endpoint& endpoint, const ConnectionOptions& options) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Start is the only reader of this table, so an endpoint added during a run waits for the next
  // Start. Adding one again replaces its options.
  impl_->listening[endpoint] = options;
}

void NetServer::Start(const Handler& handler) { impl_->Start(handler); }

void NetServer::Stop() { impl_->Stop(); }

}  // namespace net
}  // namespace kova
