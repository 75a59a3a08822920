/*
 * Looks up, adds and removes channels under the owner's recursive mutex, and closes them when the
 * connection goes down. On that path the locking NotifyChannelsOnDown moves the table into a local
 * one and hands it to the overload that walks it, so register and unregister calls made while
 * channels close cannot disturb the iteration.
 */
#include "rpc/channel_container.h"

#include <boost/uuid/uuid_io.hpp>

#include "rpc/detail/connection_peers.h"
#include "rpc/log.h"

namespace kova {
namespace rpc {

boost::shared_ptr<RpcChannel> ChannelContainer::GetChannel(const boost::uuids::uuid& stream_id) {
  boost::lock_guard<boost::recursive_mutex> guard(owner_mutex_);
  auto it = channels_.find(stream_id);
  // The returned copy shares ownership, so the channel stays valid for the caller even if it is
  // unregistered once the lock is released.
  return it == channels_.end() ? boost::shared_ptr<RpcChannel>() : it->second;
}

void ChannelContainer::RegisterChannel(const boost::shared_ptr<RpcChannel>& channel) {
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Register RpcChannel %s", ToString().c_str(), boost::uuids::to_string(channel->stream_id()).c_str());
  boost::lock_guard<boost::recursive_mutex> guard(owner_mutex_);
  channels_.emplace(channel->stream_id(), channel);
}

void ChannelContainer::UnregisterChannel(const boost::shared_ptr<RpcChannel>& channel) {
  boost::lock_guard<boost::recursive_mutex> guard(owner_mutex_);
  auto it = channels_.find(channel->stream_id());
  // A second channel whose id was already taken never entered the table, so unregistering it must
  // not remove the first one.
  if (it == channels_.end() || it->second != channel) return;
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Unregister RpcChannel %s", ToString().c_str(), boost::uuids::to_string(channel->stream_id()).c_str());
  channels_.erase(it);
}

void ChannelContainer::NotifyChannelsOnDown(const Channels& channels, CloseReason reason) {
  KOVA_RPC_LOG(log_level::kInfo)
      .put("%s Notifying channels on connection down (%s)", ToString().c_str(), CloseReasonToCStr(reason));
  for (const auto& entry : channels) {
    boost::shared_ptr<RpcChannel> channel = entry.second;
    // A channel that does not implement ChannelControl gives null here and is skipped.
    if (auto* control = dynamic_cast<detail::ChannelControl*>(channel.get())) control->Close(false, reason);
  }
}

void ChannelContainer::NotifyChannelsOnDown(CloseReason reason) {
  boost::lock_guard<boost::recursive_mutex> guard(owner_mutex_);
  Channels taken;
  taken.swap(channels_);
  NotifyChannelsOnDown(taken, reason);
}

ChannelContainer::Channels ChannelContainer::CopyChannels() const {
  boost::lock_guard<boost::recursive_mutex> guard(owner_mutex_);
  return channels_;
}

}  // namespace rpc
}  // namespace kova
