// RpcTransport::RemoteServiceImpl's forwarders and resolution, and the manager's forwarding
// requests and give-backs (the bookkeeping of announcements is rpc_transport_remote_services.cpp).
#include <cerrno>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "rpc/log.h"
#include "rpc/rpc_transport_remote_services.h"

namespace kova {
namespace rpc {

namespace {

std::string Text(const boost::shared_ptr<RpcConnection>& connection) {
  return connection ? connection->ToString() : std::string("null");
}

}  // namespace

// Needs the transport's lock, which RequestForwarding holds. True means the forwarder is in the
// table, not that it is bound: while Resolving it waits for ResolveHandler, and after a refused
// BindTo its release is already posted. On false the table is as before and the caller still has
// to release the forwarder.
bool RpcTransport::RemoteServiceImpl::Add(const boost::shared_ptr<RpcStreamForwarderImpl>& forwarder) {
  const std::string id = boost::uuids::to_string(forwarder->stream_id());
  KOVA_RPC_LOG(log_level::kDebug).put("%s Adding RpcStreamForwarder[%s]", name_.c_str(), id.c_str());
  switch (state_) {
    case Init:
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC60")
          .put("%s Can't add RpcStreamForwarder[%s] in %s state", name_.c_str(), id.c_str(), StateToCStr(state_));
      return false;
    case Inactive:
      KOVA_RPC_LOG(log_level::kDebug)
          .put("%s Is already inactive - not adding RpcStreamForwarder[%s]", name_.c_str(), id.c_str());
      return false;
    default:
      break;
  }
  if (forwarders_.count(forwarder->stream_id()) != 0) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC60")
        .put("%s Already has RpcStreamForwarder[%s]", name_.c_str(), id.c_str());
    return false;
  }
  // Inserted before the bind, because the release that Bind posts on a refusal looks the forwarder
  // up by stream id.
  forwarders_[forwarder->stream_id()] = forwarder;
  if (state_ == Resolving) return true;
  // The service does not keep its connection alive, so it can be Resolved with the connection
  // gone; the new entry is then taken out again.
  boost::shared_ptr<RpcConnection> connection = connection_.lock();
  if (!connection) {
    KOVA_RPC_LOG(log_level::kDebug).put("Can't bind StreamForwarder[%s] to already deleted connection", id.c_str());
    forwarders_.erase(forwarder->stream_id());
    return false;
  }
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Already resolved, binding RpcStreamForwarder[%s] to %s", name_.c_str(), id.c_str(),
           connection->ToString().c_str());
  Bind(forwarder, connection);
  return true;
}

// A refusal is handled in a posted task because the callers still hold the transport's lock and
// may be about to return the forwarder. The task owns the forwarder but holds the transport
// weakly, so it does not prolong the transport's life.
void RpcTransport::RemoteServiceImpl::Bind(const boost::shared_ptr<RpcStreamForwarderImpl>& forwarder,
                                           const boost::shared_ptr<RpcConnection>& to) {
  if (forwarder->BindTo(to)) return;
  // Left unbound it would queue every later frame of the stream until the source closes.
  transport_.internal_dispatcher_.Post(boost::bind(&RpcTransport::ReleaseRefusedForwarder_,
                                                   boost::weak_ptr<RpcTransport>(transport_.shared_from_this()),
                                                   boost::shared_ptr<RpcStreamForwarder>(forwarder)));
}

// Touches the service's entry only; ReleaseStreamForwarder calls the forwarder's own Release
// afterwards, so the count is read before that call. With 0 the entry goes, with 1 or more it
// stays.
void RpcTransport::RemoteServiceImpl::Release(const boost::shared_ptr<RpcStreamForwarder>& forwarder) {
  const std::string id = boost::uuids::to_string(forwarder->stream_id());
  auto it = forwarders_.find(forwarder->stream_id());
  if (it == forwarders_.end()) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC500")
        .put("%s Can't release RpcStreamForwarder[%s] - not found", name_.c_str(), id.c_str());
    return;
  }
  const size_t active = it->second->active_connections();
  if (active == 0) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Releasing RpcStreamForwarder[%s]", name_.c_str(), id.c_str());
    forwarders_.erase(it);
    return;
  }
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Delaying release of RpcStreamForwarder[%s] with %zu connections", name_.c_str(), id.c_str(), active);
}

// Success needs both a connection and no error; a null connection without an error is a failure
// too. Success binds the waiting forwarders, while failure runs on_failure first and then shuts
// the service down.
void RpcTransport::RemoteServiceImpl::ResolveHandler(const net::Endpoint& endpoint,
                                                     const boost::function<void()>& on_failure,
                                                     const boost::shared_ptr<RpcConnection>& connection,
                                                     const boost::system::error_code& error) {
  const bool success = !error && connection;
  // Cancellation changes no state and runs neither on_failure nor Shutdown. Value and category are
  // both compared, so the same number from another category counts as a failure.
  if (!success && error == boost::system::error_code(ECANCELED, boost::system::generic_category())) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Resolution of the service was cancelled", name_.c_str());
    return;
  }
  if (state_ == Inactive) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Is already inactive - ignoring ResolveHandler", name_.c_str());
    return;
  }
  if (state_ != Resolving) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC500")
        .put("%s ResolveHandler callback is not expected in %s state", name_.c_str(), StateToCStr(state_));
    return;
  }
  if (success) {
    endpoint_ = endpoint;
    connection_ = connection;
    state_ = Resolved;
    // Looping over a copy keeps the iteration valid should a bind lead to a change in forwarders_.
    std::vector<boost::shared_ptr<RpcStreamForwarderImpl>> waiting;
    for (const auto& entry : forwarders_) waiting.push_back(entry.second);
    for (const auto& forwarder : waiting) Bind(forwarder, connection);
    return;
  }
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Failed to resolve service: %i-%s", name_.c_str(), error.value(), error.message().c_str());
  // An empty one has nothing to tell; the forwarders are released all the same.
  if (on_failure) on_failure();
  Shutdown(boost::shared_ptr<RpcConnection>());
}

boost::shared_ptr<RpcStreamForwarder> RpcTransport::RemoteServiceManagerImpl::RequestForwarding(
    const net::Endpoint& destination, const boost::uuids::uuid& stream_id, RpcStreamPriority priority,
    const boost::shared_ptr<RpcConnection>& source, const boost::function<void()>& on_failure) {
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Setting up forwarding for '%s' for %s", name_.c_str(), destination.uri.c_str(), Text(source).c_str());
  boost::lock_guard<boost::recursive_mutex> guard(transport_->lock_);
  const std::string key = destination.authority.to_string();
  boost::shared_ptr<RemoteServiceImpl>& entry = remote_services_[key];
  if (!entry) {
    entry = boost::make_shared<RemoteServiceImpl>(*transport_, key);
    // Set before the lookup begins: Add refuses a service in Init, and ResolveHandler accepts a
    // result only in Resolving.
    entry->state_ = RemoteServiceImpl::Resolving;
    // The callback carries a weak pointer and a copy of the name, so a result that arrives after
    // the transport is gone can still be logged and dropped.
    transport_->GetConnectionImpl(
        destination, net::ConnectionOptions(), RpcConnectionOptions(),
        boost::bind(&RpcTransport::RemoteServiceResolveHandler_,
                    boost::weak_ptr<RpcTransport>(transport_->shared_from_this()), transport_->Name(), destination,
                    on_failure, boost::placeholders::_1, boost::placeholders::_2),
        RpcTransport::CACHED_ONLY);
  }
  const boost::shared_ptr<RemoteServiceImpl> remote = entry;
  boost::shared_ptr<RpcStreamForwarderImpl> forwarder =
      boost::make_shared<RpcStreamForwarderImpl>(stream_id, priority, key, source);
  if (!remote->Add(forwarder)) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC60")
        .put("%s Failed to setup forwarding for service '%s' for %s", name_.c_str(), key.c_str(),
             Text(source).c_str());
    // The service did not keep the forwarder and the caller gets null, so its source side has to
    // be given back here.
    forwarder->Release(source);
    return boost::shared_ptr<RpcStreamForwarder>();
  }
  return forwarder;
}

void RpcTransport::RemoteServiceManagerImpl::ReleaseStreamForwarder(
    const boost::shared_ptr<RpcStreamForwarder>& forwarder, const boost::shared_ptr<RpcConnection>& connection) {
  if (!forwarder) return;
  const boost::shared_ptr<RpcStreamForwarderImpl> impl = boost::dynamic_pointer_cast<RpcStreamForwarderImpl>(forwarder);
  const std::string key = impl ? impl->service() : std::string();
  {
    boost::lock_guard<boost::recursive_mutex> guard(transport_->lock_);
    auto it = remote_services_.find(key);
    if (impl && it != remote_services_.end() && it->second) {
      it->second->Release(forwarder);
    } else {
      KOVA_RPC_LOG(log_level::kDebug)
          .put("%s Could not find RemoteService[%s] to release RpcStreamForwarder[%s]", name_.c_str(), key.c_str(),
               boost::uuids::to_string(forwarder->stream_id()).c_str());
    }
  }
  // Runs after the block's lock is released and whether or not the table knew the forwarder, so
  // one whose service was erased after a failed lookup is still released.
  forwarder->Release(connection);
}

// Success is applied under the lock and the entry stays. Failure erases the entry first, so the
// next request for the key starts a new lookup, and then runs ResolveHandler outside the lock
// taken here, since on_failure is the requester's code.
void RpcTransport::RemoteServiceManagerImpl::RemoteServiceResolveHandler(
    const net::Endpoint& destination, const boost::function<void()>& on_failure,
    const boost::shared_ptr<RpcConnection>& connection, const boost::system::error_code& error) {
  const std::string key = destination.authority.to_string();
  const bool success = !error && connection;
  boost::shared_ptr<RemoteServiceImpl> remote;
  {
    boost::lock_guard<boost::recursive_mutex> guard(transport_->lock_);
    auto it = remote_services_.find(key);
    if (it != remote_services_.end()) remote = it->second;
    if (remote && success) {
      KOVA_RPC_LOG(log_level::kDebug)
          .put("%s Remote %s resolved to %s", name_.c_str(), destination.uri.c_str(), connection->ToString().c_str());
      // Under the lock: requests for the key may add forwarders meanwhile.
      remote->ResolveHandler(connection->endpoint(), on_failure, connection, error);
      return;
    }
    // The local reference keeps the service alive after the erase, for the failure handling below.
    if (remote) remote_services_.erase(it);
  }
  if (!remote) {
    KOVA_RPC_LOG(log_level::kWarning)
        .put("%s Ignoring service resolve callback - couldn't find RemoteService[%s]", name_.c_str(), key.c_str());
    return;
  }
  // A null connection without an error would be reported as code 0, so ENOTCONN stands in; a real
  // error passes unchanged, including the cancellation that ResolveHandler tests for. The endpoint
  // is read only on success.
  remote->ResolveHandler(net::Endpoint(key), on_failure, boost::shared_ptr<RpcConnection>(),
                         error ? error : boost::system::error_code(ENOTCONN, boost::system::generic_category()));
}

void RpcTransport::RemoteServiceResolveHandler_(const boost::weak_ptr<RpcTransport>& weak, const std::string& name,
                                                const net::Endpoint& destination,
                                                const boost::function<void()>& on_failure,
                                                const boost::system::error_code& error,
                                                const boost::shared_ptr<Connection>& connection) {
  KOVA_RPC_LOG(log_level::kTrace)
      .put("%s RemoteServiceResolveHandler(%s, %s, %i-%s)", name.c_str(), destination.uri.c_str(),
           connection ? "conn" : "null", error.value(), error.message().c_str());
  boost::shared_ptr<RpcTransport> self = weak.lock();
  if (!self) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Ignoring RemoteServiceResolveHandler - already destroyed", name.c_str());
    return;
  }
  // A connection that is not an RpcConnection becomes null in the cast and is then handled as a
  // failed lookup.
  self->remote_services_->RemoteServiceResolveHandler(destination, on_failure,
                                                      boost::dynamic_pointer_cast<RpcConnection>(connection), error);
}

// Finishes a refused Bind on the internal dispatcher. With the transport gone there is no table
// left to update, so only the forwarder itself is released.
void RpcTransport::ReleaseRefusedForwarder_(const boost::weak_ptr<RpcTransport>& weak,
                                            const boost::shared_ptr<RpcStreamForwarder>& forwarder) {
  boost::shared_ptr<RpcTransport> self = weak.lock();
  if (self) {
    self->remote_services_->ReleaseStreamForwarder(forwarder, boost::shared_ptr<RpcConnection>());
  } else {
    forwarder->Release(boost::shared_ptr<RpcConnection>());
  }
}

}  // namespace rpc
}  // namespace kova
