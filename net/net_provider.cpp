/*
 * Ties the resolver, the security manager and the transport to one dispatcher and gives all three
 * the same number, so that they can be told apart between providers.
 */
#include "net/net_provider.h"

#include "net/net_transport_impl.h"

namespace kova {
namespace net {

std::atomic<uint32_t> NetProviderImpl::ID{0};

NetProvider::~NetProvider() = default;

// Members are initialised in declaration order: id, resolver and security_manager must stay
// declared before transport_, which is built from them and released first.
NetProviderImpl::NetProviderImpl(kova::AsioDispatcher& disp, kova::TimerFactory& timer_factory)
    : dispatcher(disp),
      timers(timer_factory),
      id(ID.fetch_add(1)),
      resolver(id, dispatcher, dispatcher.io_service()),
      security_manager(id),
      transport_(make_NetTransportImpl(id, dispatcher.io_service(), dispatcher, timers, resolver, security_manager)) {
  transport_->Init();
}

NetProviderImpl::~NetProviderImpl() = default;

NetTransport& NetProviderImpl::transport() { return *transport_; }

HostNameResolver& NetProviderImpl::name_resolver() { return resolver; }

NetSecurityManager& NetProviderImpl::security() { return security_manager; }

void NetProviderImpl::Shutdown() {
  shutdown = true;
  resolver.Shutdown();
  transport_->Shutdown();
}

std::shared_ptr<NetProvider> make_NetProvider(kova::AsioDispatcher& dispatcher, kova::TimerFactory& timers) {
  return std::make_shared<NetProviderImpl>(dispatcher, timers);
}

}  // namespace net
}  // namespace kova
