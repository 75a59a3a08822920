// kova::rpc::RpcChannelImpl: one logical stream of an RPC connection, the only implementation of
// RpcChannel. A client channel opens the stream with an open-stream message and waits (at most
// 60 s) for the peer's acknowledgement; a server channel is made by the connection for a stream
// the peer opened and answers with the acknowledgement. Calls are multiplexed on the stream by
// call id, with stream flow control by byte offsets. Every operation that touches the network or
// user code is queued on the channel's own operation queue and run, in order, on the user
// dispatcher by the channel scheduler.
// Threads: the public operations from any thread (the connection calls Receive, Close(false, ..),
// SetRemoteByteOffset and ReceiveAckStream on its own thread); the queued operations and Process
// on the scheduler's dispatcher, one at a time. Lock order: the channel's mutex before the
// connection's. Failures: Send returns a Status; everything else logs and reports through the
// open and close callbacks. Held by boost::shared_ptr (made by RpcChannelFactory).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/unordered_map.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/weak_ptr.hpp>

#include "common/queue/mpsc_queue.h"
#include "common/stopwatch.h"
#include "common/timer.h"
#include "net/endpoint.h"
#include "rpc/channel_scheduler.h"
#include "rpc/connection.h"
#include "rpc/detail/call_channel.h"
#include "rpc/detail/connection_peers.h"
#include "rpc/rpc_call.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_options.h"
#include "rpc/rpc_service_registry.h"

namespace kova {
namespace rpc {

class RpcChannelImpl : public RpcChannel,
                       public detail::CallChannel,
                       public detail::ChannelControl,
                       public boost::enable_shared_from_this<RpcChannelImpl> {
 public:
  using Operation = boost::function<void()>;
  using Calls = boost::unordered_map<uint64_t, boost::intrusive_ptr<RpcCall>>;

  static constexpr int64_t kActivationTimeoutSeconds = 60;

  // `endpoint` is the stream's endpoint text; a remote net endpoint id ("kova://connection@..")
  // is replaced by the connection's remote endpoint. Client channels retain the connection.
  RpcChannelImpl(const std::string& endpoint, const std::string& service, const boost::uuids::uuid& stream_id,
                 RpcChannelSide side, const boost::shared_ptr<Connection>& connection,
                 const boost::shared_ptr<RpcServiceRegistry>& registry,
                 const boost::shared_ptr<ChannelScheduler>& scheduler, kova::TimerFactory& timers,
                 const RpcChannelOptions& options);
  ~RpcChannelImpl() override;
  RpcChannelImpl(const RpcChannelImpl&) = delete;
  RpcChannelImpl& operator=(const RpcChannelImpl&) = delete;

  // RpcChannel: lifecycle.
  // Server: registers with the connection and queues the acknowledgement.
  void Open() override;
  // Client: registers and queues the open-stream; `callback` runs once, with success when the
  // peer acknowledged, or with errc::not_connected when the channel closed first.
  void Open(const OpenCallback& callback) override;
  // Close(true, reason).
  void Close(CloseReason reason) override;
  // Replaces the one close callback (queued); on a closed channel it runs at once.
  void SetOnClose(const CloseCallback& callback) override;
  RpcStreamInfo GetInfo() const override;
  RpcChannelPriority Priority() const override { return priority_; }
  const boost::uuids::uuid& stream_id() const override { return stream_id_; }
  boost::shared_ptr<Connection> connection() const override;
  const std::string& Name() const override { return name_; }
  // "RpcChannel[<service> to|on <endpoint> cid:<id> <uuid tail> OPEN|CLOSED <window>]".
  std::string ToString() const override;
  void SetRpcVersion(ostrim::kova::rpc::RpcVersion version) override;
  void SetShortMethodNamesEnabled(bool enabled) override { short_method_names_ = enabled; }
  void SetFlowControlEnabled(bool enabled) override { flow_control_ = enabled; }
  void SetTraceEnabled(bool enabled) override { trace_ = enabled; }
  bool ShortMethodNamesEnabled() const override { return short_method_names_; }
  bool FlowControlEnabled() const override { return flow_control_; }
  bool TraceEnabled() const override { return trace_; }

  // RpcChannel: calls and data.
  // A client call for `method`, linked by a queued operation; null for an unnamed method type.
  boost::intrusive_ptr<RpcCall> NewCall(const RpcMethod& method) override;
  // The stream's send path; code 53 on a closed channel, 55 when the peer's window is exceeded.
  Status Send(KovaRpcMessage& message) override;
  // A message of this stream from the connection's thread: counted and queued.
  void Receive(const KovaRpcMessage& message) override;
  // Runs up to `max` queued operations; true when some remain.
  bool Process(std::size_t max) override;

  // ChannelControl (the connection).
  void Close(bool notify_peer, CloseReason reason) override;
  void SetRemoteByteOffset(uint64_t offset) override;
  void ReceiveAckStream() override;
  void SetPeerFlowControlRequested(bool requested) override { peer_flow_control_ = requested; }
  // Receive, moving the message's contents into the queue instead of copying them.
  bool TakeReceived(KovaRpcMessage& message) override;
  // The scheduler will never run this channel again: each call still open ends with its final
  // status on the calling thread; the queued operations, the channel's callbacks, the timer and
  // the connection are released unrun; the channel counts as closed.
  void DropQueuedWork() override;

  // CallChannel (the calls): queued steps of a call.
  void Start(const boost::intrusive_ptr<RpcCall>& call, const ClientContext& context,
             const boost::shared_ptr<MessageConsumer>& consumer) override;
  void Send(const boost::intrusive_ptr<RpcCall>& call, const boost::intrusive_ptr<SharedBuffer>& buffer) override;
  void Complete(const boost::intrusive_ptr<RpcCall>& call, const boost::intrusive_ptr<SharedBuffer>& buffer,
                const Status& status) override;
  void Done(const boost::intrusive_ptr<RpcCall>& call, const Status& status) override;
  void Cancel(const boost::intrusive_ptr<RpcCall>& call) override;
  void LinkCall(const boost::intrusive_ptr<RpcCall>& call) override;
  void UnlinkCall(uint64_t call_id) override;

  // The stream's info without locking; the lock-taking form is GetInfo.
  RpcStreamInfo get_info() const;
  uint64_t NextCallId() { return next_call_id_.fetch_add(1); }
  // Flow control: C + W, whether this side does stream flow control, A = max(A, offset), and
  // whether `size` more bytes fit the peer's window (S + size <= O).
  uint64_t CalculateByteOffset() const { return consumed_bytes_.load() + max_rx_window_; }
  bool IsLocalFlowControlEnabled() const;
  void SetByteOffset(uint64_t offset);
  bool IsMessageFitRemoteWindow(uint64_t size) const;
  // Whether a window update is due after a consumption: false while the backlog R - C is at
  // least W / 2 or the peer's credit A - C at least W * 2 / 3 (unsigned: before the first
  // announced offset A - C wraps, so no update).
  static bool WindowUpdateNeeded(uint64_t window, uint64_t announced, uint64_t received, uint64_t consumed);

  // Readers for diagnostics and tests.
  bool closed() const;
  bool active() const;
  CloseReason close_reason() const;
  RpcChannelSide side() const { return side_; }
  ostrim::kova::rpc::RpcVersion version() const;
  uint64_t received_bytes() const { return received_bytes_.load(); }
  uint64_t consumed_bytes() const { return consumed_bytes_.load(); }
  uint64_t announced_offset() const { return announced_offset_.load(); }
  uint64_t remote_offset() const { return remote_offset_.load(); }
  uint64_t sent_bytes() const { return sent_bytes_.load(); }
  bool remote_flow_control() const { return remote_flow_control_.load(); }
  bool window_update_scheduled() const { return window_update_scheduled_.load(); }
  std::size_t live_calls() const;
  std::size_t queued_operations() const;

  // Queues an operation (any thread); the first one after idle schedules the channel.
  void Append(Operation operation);

 private:
  struct ReceivedMessage;
  class ReceivedMessages;
  friend void intrusive_ptr_add_ref(ReceivedMessage* node);
  friend void intrusive_ptr_release(ReceivedMessage* node);
  static boost::shared_ptr<ReceivedMessages> MakeReceivedMessages(const boost::shared_ptr<Connection>& connection);

  void Schedule();
  // Takes every appended operation out, also one whose Append is still linking it in, and
  // leaves the queue idle (for a channel whose operations will never run).
  std::vector<Operation> TakeAllOperations();

  // Lifecycle operations (on the dispatcher).
  void DoOpenStream();
  void DoAckStream(kova::Stopwatch stopwatch);
  void DoReceiveAckStream();
  void DoClose(bool notify_peer, CloseReason reason);
  void DoCloseStream();
  void DoSetOnClose(const CloseCallback& callback);
  void OnActivatingTimeout();
  void ReleaseConnection(boost::shared_ptr<Connection>& connection);
  void ReleaseCalls(Calls& calls);

  // Call and receive operations (on the dispatcher).
  void DoLinkCall(const boost::intrusive_ptr<RpcCall>& call);
  // Receive's checks and accounting; queues `owned` moved when given, else a copy of `message`.
  void Receive(const KovaRpcMessage& message, KovaRpcMessage* owned);
  void DoReceive(const boost::intrusive_ptr<ReceivedMessage>& received);
  Status ReceiveForNewCall(const KovaRpcMessage& message);
  // The registry key of a received method name, built in method_key_.
  const std::string& MethodKey(const std::string& name);
  Status ReceiveForEstablishedCall(const KovaRpcMessage& message);
  void DoWindowUpdate();
  void ScheduleWindowUpdateIfNeeded(uint64_t consumed);
  bool PeerWindowEnforced() const;

  // Fields in the order of the channel's description.
  const std::string name_;
  kova::net::Endpoint endpoint_;
  const std::string service_;
  const boost::uuids::uuid stream_id_;
  const RpcChannelOptions options_;
  ostrim::kova::rpc::RpcVersion version_;
  const RpcChannelSide side_;
  const uint32_t connection_id_;
  boost::shared_ptr<Connection> connection_;
  // The same connection, for the receive accounting of messages that outlive the close.
  const boost::weak_ptr<Connection> connection_weak_;
  Calls calls_;
  boost::shared_ptr<RpcServiceRegistry> registry_;
  bool closed_ = false;
  bool active_ = false;
  CloseReason close_reason_ = CLOSE_REASON_UNKNOWN;
  CloseCallback on_close_;
  mutable boost::recursive_mutex mutex_;
  // Lock-free, so the connection's thread never waits for the dispatcher's Process or the
  // other way round. `queued_operations_` counts appended operations that no Process has run
  // yet; the Append that raises it from 0 schedules the channel, and while it is above 0 the
  // channel is scheduled or running. It may dip below 0 for a moment when Process runs an
  // operation whose Append has not counted it yet.
  kova::queue::MpscQueue<Operation> operations_;
  std::atomic<int64_t> queued_operations_{0};
  boost::shared_ptr<ChannelScheduler> scheduler_;
  const RpcChannelPriority priority_;
  bool priority_sent_ = false;
  std::atomic<uint64_t> next_call_id_{0};
  OpenCallback on_open_;
  kova::TimerFactory& timers_;
  const int64_t activation_timeout_ = kActivationTimeoutSeconds;
  boost::shared_ptr<kova::Timer> activating_timer_;
  const uint64_t max_rx_window_;
  std::atomic<uint64_t> received_bytes_{0};
  std::atomic<uint64_t> consumed_bytes_{0};
  std::atomic<uint64_t> announced_offset_{0};
  std::atomic<bool> remote_flow_control_{false};
  std::atomic<uint64_t> remote_offset_{0};
  std::atomic<uint64_t> sent_bytes_{0};
  std::atomic<bool> window_update_scheduled_{false};
  const bool global_flow_control_flag_;
  std::atomic<bool> short_method_names_{false};
  std::atomic<bool> flow_control_{false};
  std::atomic<bool> trace_{false};
  // The peer's stream settings asked for flow control (set by the connection's negotiation).
  std::atomic<bool> peer_flow_control_{false};
  // The peer overran the announced window and the channel's close is under way.
  std::atomic<bool> window_overrun_{false};
  // Spare received-message nodes, shared with the nodes in flight.
  const boost::shared_ptr<ReceivedMessages> received_messages_;
  // Reused by MethodKey; only the dispatcher's operations touch it, one at a time.
  std::string method_key_;
};

}  // namespace rpc
}  // namespace kova
