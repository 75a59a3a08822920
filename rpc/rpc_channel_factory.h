// kova::rpc::RpcChannelFactory: makes the RpcChannelImpl channels of every RPC connection of one
// provider: client channels for stubs (with a fresh stream id) and server channels for streams a
// peer opens (with the peer's stream id). Made once by the provider and shared by the transport's
// connections and the stub factory. It neither logs, opens nor registers what it makes.
// Threads: any thread; no lock of its own (the UUID generator is the locked one). Failures:
// boost::bad_weak_ptr when the registry or the scheduler no longer exists; a failing random
// device throws kova::crypto::exception from NewClientChannel.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/weak_ptr.hpp>

#include "common/policy.h"
#include "common/timer.h"
#include "rpc/channel_factory.h"
#include "rpc/channel_scheduler.h"
#include "rpc/rpc_service_registry.h"
#include "rpc/uuid_generator.h"

namespace kova {
namespace rpc {

class RpcChannelFactory : public ChannelFactory {
 public:
  using UuidGenerator = kova::uuids::UuidGenerator<kova::policy::threading::Locked>;

  // The generator and the timer factory must outlive the factory and its channels.
  RpcChannelFactory(const boost::weak_ptr<RpcServiceRegistry>& registry,
                    const boost::weak_ptr<ChannelScheduler>& scheduler, UuidGenerator& uuids,
                    kova::TimerFactory& timers);

  boost::shared_ptr<RpcChannel> NewClientChannel(const std::string& endpoint, const std::string& service,
                                                 const boost::shared_ptr<Connection>& connection,
                                                 const RpcChannelOptions& options) override;
  boost::shared_ptr<RpcChannel> NewServerChannel(const std::string& endpoint, const std::string& service,
                                                 const boost::uuids::uuid& stream_id,
                                                 const boost::shared_ptr<Connection>& connection,
                                                 const RpcChannelOptions& options) override;

 private:
  const boost::weak_ptr<RpcServiceRegistry> registry_;
  const boost::weak_ptr<ChannelScheduler> scheduler_;
  UuidGenerator& uuids_;
  kova::TimerFactory& timers_;
};

}  // namespace rpc
}  // namespace kova
