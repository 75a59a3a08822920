// Test helper: a channel and a channel factory standing in for the channel library, recording
// every call the RPC connection makes on them. A channel holds what it receives (counting it
// through the connection's OnRxMsgQueued) until the test dequeues and consumes it, or echoes
// every message back on its stream.
// Threads: any thread; every member locks.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/weak_ptr.hpp>

#include "rpc/channel_factory.h"
#include "rpc/connection.h"
#include "rpc/detail/connection_peers.h"
#include "rpc/kova_rpc_message.h"
#include "rpc/rpc_channel.h"

namespace kova {
namespace testing {

class FakeRpcChannel : public rpc::RpcChannel,
                       public rpc::detail::ChannelControl,
                       public boost::enable_shared_from_this<FakeRpcChannel> {
 public:
  enum class Mode { kHold, kEcho };

  FakeRpcChannel(const boost::uuids::uuid& stream_id, const boost::shared_ptr<rpc::Connection>& connection,
                 Mode mode = Mode::kHold);

  // RpcChannel.
  void Open() override;
  void Open(const OpenCallback& callback) override;
  rpc::Status Send(rpc::KovaRpcMessage& message) override;
  void Receive(const rpc::KovaRpcMessage& message) override;
  void Close(rpc::CloseReason reason) override;
  void SetOnClose(const CloseCallback& callback) override;
  boost::intrusive_ptr<rpc::RpcCall> NewCall(const rpc::RpcMethod& method) override;
  bool Process(std::size_t max) override;
  rpc::RpcStreamInfo GetInfo() const override;
  rpc::RpcChannelPriority Priority() const override { return rpc::RPC_CHANNEL_PRIORITY_NORMAL; }
  const boost::uuids::uuid& stream_id() const override { return stream_id_; }
  boost::shared_ptr<rpc::Connection> connection() const override { return connection_.lock(); }
  const std::string& Name() const override { return name_; }
  std::string ToString() const override { return name_; }
  void SetRpcVersion(ostrim::kova::rpc::RpcVersion version) override;
  void SetShortMethodNamesEnabled(bool enabled) override;
  void SetFlowControlEnabled(bool enabled) override;
  void SetTraceEnabled(bool enabled) override;
  bool ShortMethodNamesEnabled() const override;
  bool FlowControlEnabled() const override;
  bool TraceEnabled() const override;

  // ChannelControl.
  void Close(bool notify, rpc::CloseReason reason) override;
  void SetRemoteByteOffset(uint64_t offset) override;
  void ReceiveAckStream() override;

  // Takes up to `count` held messages, telling the connection each was dequeued and consumed;
  // returns how many it took.
  size_t DequeueAndConsume(size_t count);
  void set_mode(Mode mode);
  // Recorded calls, e.g. "Open", "Close(0,4)", "SetRemoteByteOffset(100)", "ReceiveAckStream",
  // "SetRpcVersion(2)", "SetFlowControlEnabled(1)", "SetOnClose".
  std::vector<std::string> calls() const;
  size_t CountCalls(const std::string& prefix) const;
  size_t held() const;
  size_t received_count() const;
  std::vector<rpc::KovaRpcMessage> received() const;
  uint32_t rpc_version() const;
  boost::function<void(const rpc::RpcStreamInfo&, rpc::CloseReason)> on_close() const;

 private:
  void Record(const std::string& call);

  const boost::uuids::uuid stream_id_;
  const boost::weak_ptr<rpc::Connection> connection_;
  const std::string name_;
  mutable std::mutex mutex_;
  Mode mode_;
  std::deque<rpc::KovaRpcMessage> held_;
  std::vector<rpc::KovaRpcMessage> received_;
  std::vector<std::string> calls_;
  uint32_t version_ = 0;
  bool short_names_ = false;
  bool flow_control_ = false;
  bool trace_ = false;
  boost::function<void(const rpc::RpcStreamInfo&, rpc::CloseReason)> on_close_;
};

class FakeChannelFactory : public rpc::ChannelFactory {
 public:
  struct ServerChannelCall {
    std::string endpoint;
    std::string service;
    boost::uuids::uuid stream_id;
    boost::weak_ptr<rpc::Connection> connection;  // weak: the connection holds the factory
    rpc::RpcChannelOptions options;
  };

  explicit FakeChannelFactory(FakeRpcChannel::Mode mode = FakeRpcChannel::Mode::kHold) : mode_(mode) {}

  boost::shared_ptr<rpc::RpcChannel> NewClientChannel(const std::string& endpoint, const std::string& service,
                                                      const boost::shared_ptr<rpc::Connection>& connection,
                                                      const rpc::RpcChannelOptions& options) override;
  boost::shared_ptr<rpc::RpcChannel> NewServerChannel(const std::string& endpoint, const std::string& service,
                                                      const boost::uuids::uuid& stream_id,
                                                      const boost::shared_ptr<rpc::Connection>& connection,
                                                      const rpc::RpcChannelOptions& options) override;

  std::vector<ServerChannelCall> server_calls() const;
  std::vector<boost::shared_ptr<FakeRpcChannel>> channels() const;
  void set_mode(FakeRpcChannel::Mode mode);

 private:
  mutable std::mutex mutex_;
  FakeRpcChannel::Mode mode_;
  std::vector<ServerChannelCall> server_calls_;
  std::vector<boost::shared_ptr<FakeRpcChannel>> channels_;
};

}  // namespace testing
}  // namespace kova
