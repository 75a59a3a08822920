// kova::net::NetProvider: the networking library's entry object, one per I/O dispatcher. It owns
// the transport (connections and listeners), the host-name resolver and the TLS security manager,
// and shuts them down in a fixed order. Made by make_NetProvider.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "common/dispatcher.h"
#include "common/timer.h"
#include "net/host_name_resolver.h"
#include "net/net_transport.h"
#include "net/security_manager.h"

namespace kova {
namespace net {

class NetTransportImpl;

// The order of the virtual members is part of the interface between libraries.
class NetProvider {
 public:
  NetProvider() = default;
  NetProvider(const NetProvider&) = delete;
  NetProvider& operator=(const NetProvider&) = delete;

  // The services stay valid until the provider is destroyed, also after Shutdown.
  virtual NetTransport& transport() = 0;
  virtual HostNameResolver& name_resolver() = 0;
  virtual NetSecurityManager& security() = 0;
  // Cancels the resolver's queries and refuses new ones, then closes every connection and
  // listener of the transport. Repeatable; the security manager is left as it is.
  virtual void Shutdown() = 0;
  virtual ~NetProvider();
};

class NetProviderImpl : public NetProvider {
 public:
  // Use make_NetProvider. Both references must outlive the provider.
  NetProviderImpl(kova::AsioDispatcher& dispatcher, kova::TimerFactory& timers);
  ~NetProviderImpl() override;

  NetTransport& transport() override;
  HostNameResolver& name_resolver() override;
  NetSecurityManager& security() override;
  void Shutdown() override;

  // Process-wide provider numbers; the first provider of a process is 0.
  static std::atomic<uint32_t> ID;

 private:
  kova::AsioDispatcher& dispatcher;
  kova::TimerFactory& timers;
  const uint32_t id;
  std::atomic<bool> shutdown{false};
  NetNameResolver resolver;
  NetSecurityManager security_manager;
  boost::shared_ptr<NetTransportImpl> transport_;
};

// A provider whose services all run on `dispatcher`'s event loop, with `timers` for their time-outs.
// Exceptions from building the services pass to the caller.
std::shared_ptr<NetProvider> make_NetProvider(kova::AsioDispatcher& dispatcher, kova::TimerFactory& timers);

}  // namespace net
}  // namespace kova
