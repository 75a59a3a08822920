/*
 * Keeps a table of keepers by endpoint and a set of listening endpoints behind one mutex; the
 * public class forwards its calls to a shared impl. A request builds a keeper whose callbacks are
 * static relays bound to a weak pointer, starts it and stores its handle, and erasing that handle
 * lets the keeper go. Events come back through the relays, which stop if the impl is gone and
 * otherwise log and call the user's function without taking the mutex. Entries leave the table on
 * teardown or destruction, not when a connection closes or fails.
 */
#include "rpc/connection_manager.h"

#include <boost/bind/bind.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/unordered_map.hpp>
#include <boost/unordered_set.hpp>
#include <boost/weak_ptr.hpp>

#include "rpc/asio_kova_rpc_provider.h"
#include "rpc/connection_keeper_builder.h"
#include "rpc/log.h"

namespace kova {
namespace rpc {

class ConnectionManager::impl : public boost::enable_shared_from_this<ConnectionManager::impl> {
 public:
  explicit impl(AsioKovaRpcProvider& provider) : provider_(provider) {
    KOVA_RPC_LOG(log_level::kTrace).put("ConnectionManager:impl: is created");
  }
  // Weak pointers to this object have already expired when this runs, so a callback that a
  // released keeper still leads to stops at its relay.
  ~impl() {
    // The keepers go first, while the log line below still describes a live manager.
    keepers_.clear();
    KOVA_RPC_LOG(log_level::kTrace).put("ConnectionManager:impl: is destroyed");
  }

  // The mutex is held from the lookup to the insert, so when two threads ask for the same
  // endpoint, one stores a keeper and the other finds it and gets false.
  bool RequestConnection(const kova::net::Endpoint& endpoint, const ConnectionParams& params) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (keepers_.count(endpoint) != 0) {
      KOVA_RPC_LOG(log_level::kWarning)
          .put("ConnectionManager: Connection to endpoint %s already exists.", endpoint.uri.c_str());
      return false;
    }
    // A strong pointer here would close a cycle, from the impl through its table, the keeper and
    // the bound callback back to the impl, and neither would ever be destroyed.
    boost::weak_ptr<impl> weak(shared_from_this());
    ConnectionKeeperBuilder builder = provider_.NewConnectionKeeperBuilder(endpoint);
    // Each bind stores the weak pointer and a copy of the user's callback, so params need not
    // outlive this call. An empty user callback is wrapped too; the relay tests it before calling.
    builder.setRetryPolicy(params.retry_policy)
        .setReconnectPolicy(params.reconnect_policy)
        .setNetConnectionOptions(params.net_options)
        .setRpcConnectionOptions(params.rpc_options)
        .setConnectCallback(boost::bind(&impl::internal_connect_cb_, weak, boost::placeholders::_1, params.connect_cb))
        .setCloseCallback(boost::bind(&impl::internal_close_cb_, weak, boost::placeholders::_1,
                                      boost::placeholders::_2, params.close_cb))
        .setFailureCallback(
            boost::bind(&impl::internal_failure_cb_, weak, boost::placeholders::_1, params.failure_cb));
    ConnectionKeeper keeper = builder.build();
    // Connect just posts the attempt, so it does not block while the mutex is held. The copy
    // stored next shares the same keeper, which therefore survives the end of the local handle.
    keeper.Connect();
    keepers_.emplace(endpoint, keeper);
    return true;
  }

  // Defaults() locks and unlocks the mutex before RequestConnection locks it again. The mutex is
  // not recursive, so holding it across both calls would deadlock.
  bool RequestWithConnectCallback(const kova::net::Endpoint& endpoint,
                                  const boost::function<void(const ConnectionInfo&)>& connect_cb) {
    ConnectionParams params = Defaults();
    params.connect_cb = connect_cb;
    return RequestConnection(endpoint, params);
  }

  // Erasing drops the table's handle, and the keeper closes its connection later on the internal
  // dispatcher. The endpoint is free at once, so a new request can be accepted while the old
  // connection is still closing.
  bool TeardownConnection(const kova::net::Endpoint& endpoint) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    auto it = keepers_.find(endpoint);
    if (it == keepers_.end()) {
      KOVA_RPC_LOG(log_level::kWarning)
          .put("ConnectionManager: Endpoint to delete %s does not exist", endpoint.uri.c_str());
      return false;
    }
    keepers_.erase(it);
    return true;
  }

  // True means that the endpoint was not in the set and Listen returned. Accept errors arrive
  // later, through accept_cb. The endpoint is recorded after Listen, so an exception from it
  // leaves the set unchanged.
  bool AddListeningEndpoint(const kova::net::Endpoint& endpoint, const ConnectionAcceptParams& accept_params,
                            const kova::net::ConnectionOptions& net_options) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (listening_.count(endpoint) != 0) {
      KOVA_RPC_LOG(log_level::kWarning)
          .put("ConnectionManager: Already listening on endpoint %s. Nothing to do.", endpoint.uri.c_str());
      return false;
    }
    boost::weak_ptr<impl> weak(shared_from_this());
    provider_.transport().Listen(endpoint, net_options, RpcConnectionOptions(),
                                 boost::bind(&impl::internal_accept_handler_cb_, weak, boost::placeholders::_1,
                                             boost::placeholders::_2, accept_params.accept_cb));
    listening_.insert(endpoint);
    return true;
  }

  bool DeleteListeningEndpoint(const kova::net::Endpoint& endpoint) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    // The erase is lookup and removal in one: it returns 0 for an unknown endpoint and 1 for one
    // just removed.
    if (listening_.erase(endpoint) == 0) {
      KOVA_RPC_LOG(log_level::kDebug)
          .put("ConnectionManager: Not listening on %s. Nothing to delete", endpoint.uri.c_str());
      return false;
    }
    // Otherwise the listener keeps accepting, and adding the endpoint again would listen twice.
    provider_.transport().StopListening(endpoint);
    return true;
  }

  // No table is touched, so no lock is taken. The keeper stays in the table and, under a RECONNECT
  // policy, opens a new connection; TeardownConnection is the call that ends it for good.
  void Close(uint32_t id) { provider_.transport().CloseConnection(id); }

  // Counts requested endpoints, not live connections: with three requested and one of them up, the
  // result is 3.
  unsigned GetNumConnections() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return static_cast<unsigned>(keepers_.size());
  }
  unsigned GetNumListeningEndpoints() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return static_cast<unsigned>(listening_.size());
  }
  ConnectionParams Defaults() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return defaults_;
  }
  void SetDefaults(const ConnectionParams& params) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    defaults_ = params;
  }
  ConnectionAcceptParams AcceptDefaults() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return accept_defaults_;
  }

  // Static, with the weak pointer as an argument, because the impl may be gone when the dispatcher
  // runs it. The check does not keep the impl alive, and no member is used after it.
  static void internal_connect_cb_(const boost::weak_ptr<impl>& weak, const ConnectionInfo& info,
                                   const ConnectionKeeper::ConnectCallback& user) {
    if (weak.expired()) {
      KOVA_RPC_LOG(log_level::kDebug)
          .put("ConnectionManager was destroyed before connect callback: %s", info.to_string().c_str());
      return;
    }
    KOVA_RPC_LOG(log_level::kInfo).put("ConnectionManager: Got connection: %s", info.to_string().c_str());
    if (user) user(info);
  }

  // No mutex is held here, so the user's callback may call back into the manager, for example to
  // tear down this endpoint.
  static void internal_close_cb_(const boost::weak_ptr<impl>& weak, const kova::net::Endpoint& endpoint,
                                 CloseReason reason, const ConnectionKeeper::CloseCallback& user) {
    if (weak.expired()) {
      KOVA_RPC_LOG(log_level::kDebug)
          .put("ConnectionManager was destroyed before close callback for endpoint: %s", endpoint.uri.c_str());
      return;
    }
    KOVA_RPC_LOG(log_level::kDebug).put("ConnectionManager: Connection closed cb for endpoint %s", endpoint.uri.c_str());
    if (user) user(endpoint, reason);
  }

  // The keeper that gave up keeps its table entry, so another RequestConnection for its endpoint
  // returns false. To try again, the user calls TeardownConnection first, which can be done from
  // this callback.
  static void internal_failure_cb_(const boost::weak_ptr<impl>& weak, ConnectionKeeper::FailureReason reason,
                                   const ConnectionKeeper::FailureCallback& user) {
    if (weak.expired()) {
      KOVA_RPC_LOG(log_level::kDebug).put("ConnectionManager was destroyed before failure callback");
      return;
    }
    KOVA_RPC_LOG(log_level::kDebug).put("ConnectionManager: Connection failure cb");
    if (user) user(reason);
  }

  // An accept error is logged but still passed on, so the user's callback must look at the error
  // before it uses the connection.
  static void internal_accept_handler_cb_(
      const boost::weak_ptr<impl>& weak, const boost::system::error_code& error,
      const boost::shared_ptr<Connection>& connection,
      const boost::function<void(const boost::system::error_code&, const boost::shared_ptr<Connection>&)>& user) {
    if (weak.expired()) {
      KOVA_RPC_LOG(log_level::kDebug).put("ConnectionManager was destroyed before accept handler");
      return;
    }
    KOVA_RPC_LOG(log_level::kDebug).put("ConnectionManager: Accept Handler");
    if (error.value() != 0) {
      KOVA_RPC_LOG(log_level::kWarning).put("ConnectionManager: Error on accept %s", error.message().c_str());
    }
    if (user) user(error, connection);
  }

 private:
  AsioKovaRpcProvider& provider_;
  boost::unordered_map<kova::net::Endpoint, ConnectionKeeper> keepers_;
  boost::unordered_set<kova::net::Endpoint> listening_;
  mutable boost::mutex mutex_;
  ConnectionParams defaults_;
  ConnectionAcceptParams accept_defaults_;
};

// The impl must be owned by a shared_ptr from the start, since its methods call
// shared_from_this().
ConnectionManager::ConnectionManager(AsioKovaRpcProvider& provider) : impl_(boost::make_shared<impl>(provider)) {}

ConnectionManager::~ConnectionManager() = default;

// The defaults are copied before the request takes the mutex, so a change made in between does not
// affect this request.
bool ConnectionManager::RequestConnection(const kova::net::Endpoint& endpoint) {
  return impl_->RequestConnection(endpoint, impl_->Defaults());
}

bool ConnectionManager::RequestConnection(const kova::net::Endpoint& endpoint, const ConnectionParams& params) {
  return impl_->RequestConnection(endpoint, params);
}

bool ConnectionManager::RequestConnection(const kova::net::Endpoint& endpoint,
                                          const boost::function<void(const ConnectionInfo&)>& connect_cb) {
  return impl_->RequestWithConnectCallback(endpoint, connect_cb);
}

bool ConnectionManager::TeardownConnection(const kova::net::Endpoint& endpoint) {
  return impl_->TeardownConnection(endpoint);
}

bool ConnectionManager::AddListeningEndpoint(const kova::net::Endpoint& endpoint) {
  return impl_->AddListeningEndpoint(endpoint, impl_->AcceptDefaults(), kova::net::ConnectionOptions());
}

bool ConnectionManager::AddListeningEndpoint(const kova::net::Endpoint& endpoint,
                                             const ConnectionAcceptParams& accept_params) {
  return impl_->AddListeningEndpoint(endpoint, accept_params, kova::net::ConnectionOptions());
}

bool ConnectionManager::AddListeningEndpoint(const kova::net::Endpoint& endpoint,
                                             const kova::net::ConnectionOptions& net_options) {
  return impl_->AddListeningEndpoint(endpoint, impl_->AcceptDefaults(), net_options);
}

bool ConnectionManager::AddListeningEndpoint(const kova::net::Endpoint& endpoint,
                                             const ConnectionAcceptParams& accept_params,
                                             const kova::net::ConnectionOptions& net_options) {
  return impl_->AddListeningEndpoint(endpoint, accept_params, net_options);
}

bool ConnectionManager::DeleteListeningEndpoint(const kova::net::Endpoint& endpoint) {
  return impl_->DeleteListeningEndpoint(endpoint);
}

void ConnectionManager::Close(uint32_t id) { impl_->Close(id); }

unsigned ConnectionManager::GetNumConnections() const { return impl_->GetNumConnections(); }

unsigned ConnectionManager::GetNumListeningEndpoints() const { return impl_->GetNumListeningEndpoints(); }

void ConnectionManager::SetDefaultConnectionParams(const ConnectionParams& params) { impl_->SetDefaults(params); }

}  // namespace rpc
}  // namespace kova
