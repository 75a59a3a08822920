// kova::rpc::ChannelContainer: an RPC connection's table of channels by stream id, locked with
// the connection's own recursive mutex, and the closing of every channel when it goes down.
// Threads: any thread; every table operation takes the owner's mutex (recursive, so a caller
// holding it may use the table).
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/unordered_map.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include "rpc/close_reason.h"
#include "rpc/rpc_channel.h"

namespace kova {
namespace rpc {

class ChannelContainer {
 public:
  typedef boost::unordered_map<boost::uuids::uuid, const boost::shared_ptr<RpcChannel>> Channels;

  explicit ChannelContainer(boost::recursive_mutex& owner_mutex) : owner_mutex_(owner_mutex) {}
  ChannelContainer(const ChannelContainer&) = delete;
  ChannelContainer& operator=(const ChannelContainer&) = delete;
  virtual ~ChannelContainer() = default;

  // The owner's name for log lines.
  virtual std::string ToString() const = 0;

  // Null when no channel has that id.
  boost::shared_ptr<RpcChannel> GetChannel(const boost::uuids::uuid& stream_id);
  // An id already in the table keeps its first channel.
  void RegisterChannel(const boost::shared_ptr<RpcChannel>& channel);
  // Only when the entry holds that same channel.
  void UnregisterChannel(const boost::shared_ptr<RpcChannel>& channel);
  // A copy of the table, taken under the owner's mutex.
  Channels CopyChannels() const;
  // Closes every channel of `channels` (Close(false, reason)); takes no lock.
  void NotifyChannelsOnDown(const Channels& channels, CloseReason reason);
  // Empties the table and closes what it held, under the lock.
  void NotifyChannelsOnDown(CloseReason reason);

 protected:
  Channels channels_;
  boost::recursive_mutex& owner_mutex_;
};

}  // namespace rpc
}  // namespace kova
