// kova::rpc::ChannelScheduler: what channels see of the scheduler that runs their queued work
// on the user dispatcher. A channel enqueues itself when its operation queue stops being idle;
// channels hold the scheduler by boost::shared_ptr. RpcChannelScheduler implements it.
// Threads: any thread.
#pragma once

#include <boost/shared_ptr.hpp>

#include "rpc/rpc_channel.h"

namespace kova {
namespace rpc {

class ChannelScheduler {
 public:
  virtual void Enqueue(const boost::shared_ptr<RpcChannel>& channel) = 0;
  virtual ~ChannelScheduler() = default;
};

}  // namespace rpc
}  // namespace kova
