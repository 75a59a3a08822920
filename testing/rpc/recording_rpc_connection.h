// Test helper: a kova::rpc::Connection that records what is done to it, for the tests of
// keep-alive, ping, channels and anything else that talks to a connection through the interface.
//   kova::testing::ManualTimerFactory timers;
//   auto connection = kova::testing::RecordingRpcConnection::Create(7, timers);
//   connection->ScriptSendStatus(kova::rpc::Status(53));   // the next Send returns 53
//   ... code under test sends ...
//   connection->Sent()[0].message.keep_alive_request().id();
// Send records a copy of the message and the priority and returns the scripted statuses in order
// (SUCCESS once they are used up). Close records every call with its reason; the first one marks
// the connection closed and runs the close handler. ScheduleClose arms a 300 s one-shot timer on
// the given factory that closes with reason 0 if the connection still exists, and returns an empty
// handle (arming nothing) once closed. RegisterChannel records the channel and answers false once
// closed. Threads: every operation and reader may be called from any thread (one mutex); the
// close handler runs without it.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "common/timer.h"
#include "rpc/connection.h"

namespace kova {
namespace testing {

class RecordingRpcConnection : public kova::rpc::Connection,
                               public boost::enable_shared_from_this<RecordingRpcConnection> {
 public:
  struct SentMessage {
    kova::rpc::KovaRpcMessage message;
    kova::rpc::RpcStreamPriority priority;
  };

  static constexpr std::chrono::seconds kDeferredCloseDelay{300};

  static boost::shared_ptr<RecordingRpcConnection> Create(
      uint32_t id, kova::TimerFactory& timers,
      kova::rpc::ConnectionPriority priority = kova::rpc::ConnectionPriority::Normal);

  RecordingRpcConnection(uint32_t id, kova::TimerFactory& timers, kova::rpc::ConnectionPriority priority);
  ~RecordingRpcConnection() override;

  kova::rpc::Status Send(kova::rpc::KovaRpcMessage& message, kova::rpc::RpcStreamPriority priority) override;
  bool RegisterChannel(const boost::shared_ptr<kova::rpc::RpcChannel>& channel) override;
  void UnregisterChannel(const boost::shared_ptr<kova::rpc::RpcChannel>& channel) override;
  const kova::net::Endpoint& GetRemoteEndpoint() const override;
  kova::net::PeerAuthentication GetRemoteAuthentication() const override;
  kova::rpc::ConnectionInfo GetInfo() const override;
  void Close(kova::rpc::CloseReason reason) override;
  bool RegisterOnClose(const boost::function<void(kova::rpc::CloseReason)>& handler) override;
  void SetRpcVersion(ostrim::kova::rpc::RpcVersion version) override;
  boost::shared_ptr<kova::Timer> ScheduleClose() override;

  // Scripting.
  void ScriptSendStatus(const kova::rpc::Status& status);
  void SetRemoteEndpoint(const kova::net::Endpoint& endpoint);
  void SetRemoteAuthentication(const kova::net::PeerAuthentication& authentication);

  // Readers.
  std::vector<SentMessage> Sent() const;
  std::vector<kova::rpc::CloseReason> CloseCalls() const;
  bool IsClosed() const;
  std::vector<boost::shared_ptr<kova::rpc::RpcChannel>> Channels() const;
  std::vector<ostrim::kova::rpc::RpcVersion> RpcVersions() const;
  size_t ScheduleCloseCalls() const;
  uint32_t RetainCount() const { return retain_count(); }

 private:
  kova::TimerFactory& timers_;
  mutable std::mutex mutex_;
  std::deque<kova::rpc::Status> scripted_;
  std::vector<SentMessage> sent_;
  std::vector<kova::rpc::CloseReason> close_calls_;
  bool closed_ = false;
  boost::function<void(kova::rpc::CloseReason)> on_close_;
  std::vector<boost::shared_ptr<kova::rpc::RpcChannel>> channels_;
  std::vector<ostrim::kova::rpc::RpcVersion> versions_;
  kova::net::Endpoint remote_endpoint_;
  kova::net::PeerAuthentication remote_authentication_;
  size_t schedule_close_calls_ = 0;
};

}  // namespace testing
}  // namespace kova
