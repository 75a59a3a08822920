#include "proxy/proxy_backend.h"

#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "common/string_format.h"
#include "net/connection_options.h"
#include "proxy/detail/peer_check.h"
#include "proxy/log.h"
#include "rpc/rpc_service_registry.h"
#include "rpc/server_builder.h"
#include "rpc/service.h"

namespace kova {
namespace proxy {

using boost::placeholders::_1;

std::atomic<uint32_t> ProxyBackend::impl::ID(0);
std::atomic<uint32_t> ProxyBackend::impl::StreamID(0);

// ---- stream ----

ProxyBackendStream::ProxyBackendStream(unsigned id) : ProxyStream(string_format("ProxyBackendStream[%u]", id)) {
  KOVA_PROXY_LOG(log_level::kDebug).put("%s created", name_.c_str());
}

ProxyBackendStream::~ProxyBackendStream() { KOVA_PROXY_LOG(log_level::kDebug).put("%s is being destroyed", name_.c_str()); }

bool ProxyBackendStream::Start(const boost::shared_ptr<ProxyConnection>& connection,
                               const boost::intrusive_ptr<Handle>& handle) {
  KOVA_PROXY_LOG(log_level::kDebug).put("%s starting", name_.c_str());
  SetConnection(connection);
  net::ConnectionOptions options;
  options.half_close = true;  // the target's end of stream ends only its direction
  connection->Start(ProxyConnection::ReadHandler(), options);
  return SetCallHandle(handle);
}

// ---- backend ----

ProxyBackend::ProxyBackend(AsioKovaProvider& provider, const Options& options)
    : provider_(provider), impl_(boost::make_shared<impl>(provider, options.endpoint)) {
  rpc::RpcServiceOptions service_options;
  service_options.channel.priority = rpc::RPC_CHANNEL_PRIORITY_NORMAL;
  server_.reset(provider.rpc().NewServerBuilder().RegisterService(impl_.get(), service_options).BuildStarted());
}

ProxyBackend::~ProxyBackend() {
  // No call may reach the service once it is gone; a refused duplicate leaves the other's entry.
  provider_.rpc().registry().UnregisterService(impl_.get());
  impl_->Stop();
  impl_->Reset();
  server_.reset();
  impl_.reset();
}

size_t ProxyBackend::size() const { return impl_->size(); }

ProxyBackend::impl::impl(AsioKovaProvider& provider, const net::Endpoint& target)
    : ProxyBase(string_format("ProxyBackend[%u]", ID.fetch_add(1))), provider_(provider), target_(target) {
  KOVA_PROXY_LOG(log_level::kTrace).put("%s is being created", name_.c_str());
}

ProxyBackend::impl::~impl() { KOVA_PROXY_LOG(log_level::kTrace).put("%s is being destroyed", name_.c_str()); }

void ProxyBackend::impl::Stop() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  running_ = false;
}

rpc::CallObserver<ProxyStream::Message>* ProxyBackend::impl::Stream(
    rpc::CallContext* context, const boost::intrusive_ptr<ProxyStream::Handle>& handle) {
  // The call refers to this service object (its method) until it is finished, so the object is
  // kept alive while the call runs and let go only after its last delivery.
  boost::shared_ptr<impl> self = shared_from_this();
  if (!handle) return nullptr;
  const net::Endpoint remote =
      context != nullptr ? context->server_context().remote_endpoint() : net::Endpoint(std::string());
  const net::PeerAuthentication peer =
      context != nullptr ? context->server_context().peer_authentication() : net::PeerAuthentication();
  if (!detail::IsTrustedCaller(remote, peer)) {
    KOVA_PROXY_LOG(log_level::kError)
        .tag("errorCode:PRX102")
        .put("%s rejecting incoming stream from %s - peer not trusted", name_.c_str(), remote.uri.c_str());
    handle->writer()->Error(rpc::AppStatus::PERMISSION_DENIED);
    ReleaseLater(provider_.dispatcher(), self);
    return nullptr;
  }
  boost::shared_ptr<ProxyBackendStream> stream;
  boost::shared_ptr<ProxyConnection> connection;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (!running_) {
      KOVA_PROXY_LOG(log_level::kDebug).put("%s rejecting incoming stream - already stopped", name_.c_str());
      handle->writer()->Error(rpc::AppStatus::UNAVAILABLE);
      ReleaseLater(provider_.dispatcher(), self);
      return nullptr;
    }
    const unsigned id = StreamID.fetch_add(1);
    connection = boost::make_shared<ProxyConnection>(id, target_, provider_.net().transport());
    connection->SetTimerFactory(&provider_.timers());
    stream = boost::make_shared<ProxyBackendStream>(id);
    streams_[id] = stream;
    stream->SetOnClose(
        boost::bind(&ProxyBase::OnStreamClose_, boost::weak_ptr<ProxyBase>(shared_from_this()), name_, id, _1));
  }
  // A stream's close report takes the table mutex, so the start runs after it is released.
  if (!stream->Start(connection, handle)) {
    // The target connection ended during the start, before the call was attached.
    handle->writer()->Error(rpc::AppStatus::ABORTED);
    ReleaseLater(provider_.dispatcher(), self);
    return nullptr;
  }
  ProxyStream::StreamObserver* observer = stream->CreateObserver();
  observer->HoldUntilDone(self, provider_.dispatcher());
  return observer;
}

}  // namespace proxy
}  // namespace kova
