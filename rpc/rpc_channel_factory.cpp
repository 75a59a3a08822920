/*
 * Builds RpcChannelImpl objects for both ends of a stream. The two methods differ in the side they
 * pass and in where the stream id comes from; both first turn the weak registry and scheduler
 * references into shared ones, so a channel is constructed only while both objects exist.
 */
#include "rpc/rpc_channel_factory.h"

#include <boost/make_shared.hpp>

#include "rpc/rpc_channel_impl.h"

namespace kova {
namespace rpc {

RpcChannelFactory::RpcChannelFactory(const boost::weak_ptr<RpcServiceRegistry>& registry,
                                     const boost::weak_ptr<ChannelScheduler>& scheduler, UuidGenerator& uuids,
                                     kova::TimerFactory& timers)
    : registry_(registry), scheduler_(scheduler), uuids_(uuids), timers_(timers) {}

boost::shared_ptr<RpcChannel> RpcChannelFactory::NewClientChannel(const std::string& endpoint,
                                                                  const std::string& service,
                                                                  const boost::shared_ptr<Connection>& connection,
                                                                  const RpcChannelOptions& options) {
  // The shared_ptr constructors throw boost::bad_weak_ptr when either is gone.
  boost::shared_ptr<RpcServiceRegistry> registry(registry_);
  boost::shared_ptr<ChannelScheduler> scheduler(scheduler_);
  // Drawn after both references are secured, so a call that fails on them uses up no id.
  const boost::uuids::uuid stream_id = uuids_();
  return boost::make_shared<RpcChannelImpl>(endpoint, service, stream_id, RPC_CHANNEL_SIDE_CLIENT, connection,
                                            registry, scheduler, timers_, options);
}

boost::shared_ptr<RpcChannel> RpcChannelFactory::NewServerChannel(const std::string& endpoint,
                                                                  const std::string& service,
                                                                  const boost::uuids::uuid& stream_id,
                                                                  const boost::shared_ptr<Connection>& connection,
                                                                  const RpcChannelOptions& options) {
  boost::shared_ptr<RpcServiceRegistry> registry(registry_);
  boost::shared_ptr<ChannelScheduler> scheduler(scheduler_);
  // The channel has to be owned by a shared_ptr from the start, because its Open and Close call
  // shared_from_this.
  return boost::make_shared<RpcChannelImpl>(endpoint, service, stream_id, RPC_CHANNEL_SIDE_SERVER, connection,
                                            registry, scheduler, timers_, options);
}

}  // namespace rpc
}  // namespace kova
