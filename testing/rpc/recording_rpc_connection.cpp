/*
 * Plays a connection without any network: what the code under test does is stored in lists, and
 * the answers come from what the test set beforehand. A send takes its status from the front of a
 * queue that the test fills at the back. Once the first Close sets closed_, new channels are
 * refused and no further close timer is armed. A scheduled close ends in the same Close, so it is
 * recorded like a direct one. The close handler and the timer factory are called without the
 * mutex, so they can use the connection freely.
 */
#include "testing/rpc/recording_rpc_connection.h"

#include <algorithm>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

namespace kova {
namespace testing {

// Before C++17 a static constexpr member needs this definition as soon as it is bound to a
// reference; without it such a use fails to link.
constexpr std::chrono::seconds RecordingRpcConnection::kDeferredCloseDelay;

boost::shared_ptr<RecordingRpcConnection> RecordingRpcConnection::Create(uint32_t id, kova::TimerFactory& timers,
                                                                         kova::rpc::ConnectionPriority priority) {
  // Shared ownership from the start is what lets ScheduleClose call shared_from_this.
  return boost::make_shared<RecordingRpcConnection>(id, timers, priority);
}

RecordingRpcConnection::RecordingRpcConnection(uint32_t id, kova::TimerFactory& timers,
                                               kova::rpc::ConnectionPriority priority)
    : kova::rpc::Connection(id, priority), timers_(timers) {}

RecordingRpcConnection::~RecordingRpcConnection() = default;

kova::rpc::Status RecordingRpcConnection::Send(kova::rpc::KovaRpcMessage& message,
                                               kova::rpc::RpcStreamPriority priority) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded before the status is picked, so failed sends are listed too. With one scripted status
  // 53, two sends return 53 and then SUCCESS, and Sent() holds both.
  sent_.push_back(SentMessage{message, priority});
  if (scripted_.empty()) return kova::rpc::Status(kova::rpc::Status::SUCCESS);
  kova::rpc::Status status = scripted_.front();
  scripted_.pop_front();
  return status;
}

bool RecordingRpcConnection::RegisterChannel(const boost::shared_ptr<kova::rpc::RpcChannel>& channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  // Holds a strong reference until the channel is unregistered; registering it twice stores it
  // twice.
  channels_.push_back(channel);
  return true;
}

void RecordingRpcConnection::UnregisterChannel(const boost::shared_ptr<kova::rpc::RpcChannel>& channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Removes every entry for this channel, including duplicates; an unknown channel changes
  // nothing.
  channels_.erase(std::remove(channels_.begin(), channels_.end(), channel), channels_.end());
}

const kova::net::Endpoint& RecordingRpcConnection::GetRemoteEndpoint() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return remote_endpoint_;
}

kova::net::PeerAuthentication RecordingRpcConnection::GetRemoteAuthentication() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return remote_authentication_;
}

kova::rpc::ConnectionInfo RecordingRpcConnection::GetInfo() const {
  kova::rpc::ConnectionInfo info;
  info.id = id();
  info.priority = priority();
  // Endpoint and authentication are copied under one lock, so a setter cannot change one between
  // the two reads.
  std::lock_guard<std::mutex> lock(mutex_);
  info.net.peer_endpoint = remote_endpoint_;
  info.net.peer_authentication = remote_authentication_;
  return info;
}

void RecordingRpcConnection::Close(kova::rpc::CloseReason reason) {
  boost::function<void(kova::rpc::CloseReason)> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    close_calls_.push_back(reason);
    if (closed_) return;
    closed_ = true;
    // Moving the handler out means it runs at most once, and whatever it captured is released when
    // this call returns. After Close(a) and Close(b), CloseCalls() lists both reasons but the
    // handler has seen only a.
    handler.swap(on_close_);
  }
  if (handler) handler(reason);
}

bool RecordingRpcConnection::RegisterOnClose(const boost::function<void(kova::rpc::CloseReason)>& handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A later handler replaces the earlier one; they are not chained.
  on_close_ = handler;
  return true;
}

void RecordingRpcConnection::SetRpcVersion(ostrim::kova::rpc::RpcVersion version) {
  std::lock_guard<std::mutex> lock(mutex_);
  versions_.push_back(version);
}

boost::shared_ptr<kova::Timer> RecordingRpcConnection::ScheduleClose() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the closed check, so requests that arm nothing show up in
    // ScheduleCloseCalls() as well.
    ++schedule_close_calls_;
    if (closed_) return boost::shared_ptr<kova::Timer>();
  }
  // A weak reference keeps a pending timer from extending the connection's life; if the connection
  // is gone when it fires, nothing happens. If it was merely closed earlier, the firing adds one
  // more entry to CloseCalls() without running the handler again.
  boost::weak_ptr<RecordingRpcConnection> weak = shared_from_this();
  return timers_.Schedule(kDeferredCloseDelay, [weak] {
    if (boost::shared_ptr<RecordingRpcConnection> alive = weak.lock()) alive->Close(kova::rpc::CLOSE_REASON_UNKNOWN);
  });
}

void RecordingRpcConnection::ScriptSendStatus(const kova::rpc::Status& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripted_.push_back(status);
}

void RecordingRpcConnection::SetRemoteEndpoint(const kova::net::Endpoint& endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  remote_endpoint_ = endpoint;
}

void RecordingRpcConnection::SetRemoteAuthentication(const kova::net::PeerAuthentication& authentication) {
  std::lock_guard<std::mutex> lock(mutex_);
  remote_authentication_ = authentication;
}

std::vector<RecordingRpcConnection::SentMessage> RecordingRpcConnection::Sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

std::vector<kova::rpc::CloseReason> RecordingRpcConnection::CloseCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return close_calls_;
}

bool RecordingRpcConnection::IsClosed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

std::vector<boost::shared_ptr<kova::rpc::RpcChannel>> RecordingRpcConnection::Channels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The copied pointers share ownership, so a test that keeps this result also keeps the channels
  // alive.
  return channels_;
}

std::vector<ostrim::kova::rpc::RpcVersion> RecordingRpcConnection::RpcVersions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return versions_;
}

size_t RecordingRpcConnection::ScheduleCloseCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return schedule_close_calls_;
}

}  // namespace testing
}  // namespace kova
