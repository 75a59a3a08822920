// kova::rpc::RpcConnection: the RPC protocol over one net connection, the only implementation of
// Connection. The RPC transport makes one per outgoing connection and per accepted socket,
// starts it (InternalAsyncConnect or Accept, then SecretStart) and keeps it by shared pointer.
// It exchanges settings and agrees on a version, sends messages by stream priority under the
// peer's connection window (one write in flight, frames queued behind it gathered into the
// next), reads into one buffer and takes the frames in it apart one after the other, dispatching
// each: control messages here, stream messages to channels or new server channels, frames of
// forwarded streams to their forwarder undecoded.
// Failures: Send reports through its Status; protocol faults close the connection with a
// CloseReason given to the close handler; nothing throws but allocation.
// Threads: any thread may call the public operations. One recursive mutex (shared with the
// channel table) guards the state; reads, timers, keep-alive and control messages run on the
// internal dispatcher, watcher notices on the user dispatcher; callbacks, channel notices and
// transport calls run outside the mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/unordered_map.hpp>
#include <boost/unordered_set.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>
#include <boost/weak_ptr.hpp>

#include "common/dispatcher.h"
#include "common/timer.h"
#include "net/connection.h"
#include "net/endpoint.h"
#include "rpc/channel_container.h"
#include "rpc/channel_factory.h"
#include "rpc/connection.h"
#include "rpc/connection_metrics.h"
#include "rpc/connection_options.h"
#include "rpc/keep_alive_handler.h"
#include "rpc/kova_rpc_message.h"
#include "rpc/rpc_keep_alive.h"
#include "rpc/rpc_ping.h"
#include "rpc/rpc_frame.h"
#include "rpc/rpc_metrics.h"
#include "rpc/rpc_stream_forwarder.h"
#include "rpc/srr_queue.h"
#include "rpc/transport.h"

namespace kova {
namespace rpc {

namespace detail {
class RpcTransportControl;
}  // namespace detail

// The frame being read: its stage (0 header, 1 body) and the frame.
struct RpcFrameAssembler {
  uint32_t stage = 0;
  boost::intrusive_ptr<RpcFrame> frame;
};

// A message on the stream of `message` (and its call id when it has one) carrying `status`.
KovaRpcMessage MakeStatusReply(const KovaRpcMessage& message, const Status& status);

// The call header a gateway adds to a forwarded open: the source peer's certificate digest.
extern const char kSourceConnectionThumbprintKey[];

class RpcConnection : public Connection, public ChannelContainer, public boost::enable_shared_from_this<RpcConnection> {
 public:
  enum ConnectionState : uint32_t {
    CONNECTION_STATE_INIT = 0,
    CONNECTION_STATE_CONNECTING = 1,
    CONNECTION_STATE_NEGOTIATING = 2,
    CONNECTION_STATE_CONNECTED = 3,
    CONNECTION_STATE_CLOSED = 4,
  };
  enum ConnectionType : uint32_t {
    CONNECTION_TYPE_OUTGOING = 0,
    CONNECTION_TYPE_ACCEPTED = 1,
  };
  typedef boost::function<void(const boost::system::error_code&)> CompletionHandler;
  typedef boost::unordered_map<boost::uuids::uuid, boost::shared_ptr<RpcStreamForwarder>> Forwarders;

  // Reading pauses at this many received messages waiting in channel queues, resumes at
  // kRxResumeThreshold or fewer.
  static constexpr uint64_t kRxPauseThreshold = 2000;
  static constexpr uint64_t kRxResumeThreshold = 1000;
  // A connection whose transmit queues hold this many frames stops reading on the connections
  // whose forwarded frames it queues, until they drain to kForwardResumeThreshold.
  static constexpr uint64_t kForwardPauseThreshold = 2000;
  static constexpr uint64_t kForwardResumeThreshold = 1000;
  // Received and sent frames kept for reuse, each; more coming back at once are freed.
  static constexpr std::size_t kKeptFrames = 64;

  RpcConnection(uint32_t id, const boost::shared_ptr<ChannelFactory>& channel_factory,
                const boost::weak_ptr<Transport>& transport, const boost::shared_ptr<net::Connection>& net_connection,
                const net::Endpoint& endpoint, ConnectionType type, const RpcConnectionOptions& options,
                const boost::shared_ptr<RpcMetrics>& metrics, kova::Dispatcher& user_dispatcher,
                kova::Dispatcher& io_dispatcher, kova::TimerFactory& timers, bool flow_control_global_flag,
                bool insert_src_cert_thumbprint);
  ~RpcConnection() override;

  // "Init", "Connecting", "Negotiating", "Connected", "Closed";
  // "<RpcConnection::ConnectionState::INVALID>" otherwise.
  static const char* ConnectionStateToCStr(ConnectionState state);

  // Connection.
  Status Send(KovaRpcMessage& message, RpcStreamPriority priority) override;
  bool RegisterChannel(const boost::shared_ptr<RpcChannel>& channel) override;
  void UnregisterChannel(const boost::shared_ptr<RpcChannel>& channel) override;
  void OnRxMsgQueued() override;
  void OnRxMsgDequeued() override;
  void OnRxMsgConsumed(const KovaRpcMessage& message) override;
  bool IsLocalFlowControlEnabled() const override;
  bool IsFlowControlGlobalFlagSet() const override { return flow_control_global_flag_; }
  const net::Endpoint& GetRemoteEndpoint() const override { return remote_endpoint_; }
  net::PeerAuthentication GetRemoteAuthentication() const override;
  ConnectionInfo GetInfo() const override;
  void Close(CloseReason reason) override;
  bool RegisterOnClose(const boost::function<void(CloseReason)>& handler) override;
  void SetRpcVersion(ostrim::kova::rpc::RpcVersion version) override;
  boost::shared_ptr<kova::Timer> ScheduleClose() override;
  // "RpcConnection[%u %s %s %s %lu]": id, state, "to"/"on", endpoint, receive window.
  std::string ToString() const override;

  // Start (the transport).
  void InternalAsyncConnect(const CompletionHandler& on_connected, const CompletionHandler& on_negotiated);
  void Accept(const CompletionHandler& on_negotiated);
  void SecretStart(const boost::unordered_set<std::string>& local_endpoint_ids);

  // A close with `reason` after `delay_ms`, replacing an earlier one.
  void ScheduleClose(CloseReason reason, int delay_ms);

  // A ready frame of a forwarded stream; 53 when not negotiating or connected, or when droppable
  // and max_receive_window frames wait; 12 when it cannot be converted to this connection's layout.
  // `source`, the connection the frame was read from, stops reading while this one's queues are
  // over kForwardPauseThreshold.
  Status Send(const boost::intrusive_ptr<RpcFrame>& frame, RpcStreamPriority priority, bool droppable,
              RpcConnection* source = nullptr);
  bool IsMessageFitRemoteWindow(uint64_t size);
  // Frames waiting in the transmit queues (not the one being written).
  uint64_t EgressQueueSize();

  // Forwarding.
  bool AddForwarder(const boost::uuids::uuid& stream_id, const boost::shared_ptr<RpcStreamForwarder>& forwarder);
  void ReleaseForwarder(const boost::uuids::uuid& stream_id, RpcStreamPriority priority, bool send_close);
  void ReleaseForwarders(const Forwarders& forwarders, const boost::shared_ptr<Transport>& transport);
  boost::intrusive_ptr<RpcFrame> NewFrameWithSrcCertThumbprint(const KovaRpcMessage& message);

  // Receive side.
  bool ReadStart();
  void SetRemoteByteOffset(uint64_t offset);
  uint64_t CalculateByteOffset() const;
  bool ProcessKeepAliveRequest(const ostrim::kova::rpc::KeepAliveRequestMsg& request);
  bool ProcessKeepAliveResponse(const ostrim::kova::rpc::KeepAliveResponseMsg& response);
  void ProcessDataMessageForKeepAlive();

  // Accessors.
  STACK_OF(X509) * GetRemoteCertChain() const;
  boost::optional<std::string> GetRemotePemCertChain() const;
  ConnectionState state() const { return state_.load(); }
  ConnectionType type() const { return type_; }
  const net::Endpoint& endpoint() const { return endpoint_; }
  const RpcConnectionOptions& options() const { return options_; }
  uint32_t rpc_version() const { return rpc_version_.load(); }
  bool flow_control_enabled() const { return flow_control_enabled_.load(); }
  bool traces_enabled() const { return traces_enabled_.load(); }
  RpcFrame::FrameFormat frame_format() const { return frame_format_.load(); }
  uint64_t rx_queued() const { return rx_queued_.load(); }
  uint32_t reading() const { return reading_.load(); }
  uint64_t remote_byte_offset() const { return remote_byte_offset_.load(); }
  bool remote_flow_control() const { return remote_flow_control_.load(); }
  uint64_t tx_bytes() const { return tx_bytes_.load(); }
  uint64_t tx_dropped() const;
  const boost::shared_ptr<net::Connection>& net_connection() const { return net_connection_; }

  // Static trampolines: nothing when the connection is gone.
  static void DeferredClose(const boost::weak_ptr<RpcConnection>& weak);
  static void DeferredClose(const boost::weak_ptr<RpcConnection>& weak, CloseReason reason);
  static void RttCallback(const boost::weak_ptr<RpcConnection>& weak, const std::chrono::microseconds& rtt);
  static void KeepAliveStateChangeCb(const boost::weak_ptr<RpcConnection>& weak, const RpcKeepAlive::RpcKAState& state);

  // Test hook: the clock the keep-alive and ping made by SecretStart read (production: the
  // steady clock). Set before SecretStart.
  void SetSteadyClockForTesting(const RpcKeepAlive::SteadyNow& now);

  // The settings a connection processes (the receive path; public for tests of the negotiation).
  bool ProcessConnectionSettings(const ostrim::kova::rpc::SettingsMsg& settings, detail::RpcTransportControl& transport,
                                 CloseReason& reason);

 private:
  void ConnectCallback(const boost::system::error_code& error, const CompletionHandler& on_connected,
                       const CompletionHandler& on_negotiated);
  void OnNegotiationTimeout();
  void OnLogCooldownTimer();
  void RttCallback_(const std::chrono::microseconds& rtt);
  void KeepAliveStateChangeCb_(const RpcKeepAlive::RpcKAState& state);

  // Send path.
  void HandOver(const boost::intrusive_ptr<RpcFrame>& frame, RpcStreamPriority priority, bool forwarded);
  // Starts the write of tx_frame_ (and what joins it) when one is set.
  void SendNext();
  // Under mutex_, tx_frame_ set: takes the frames queued behind it that join its write into
  // tx_batch_frames_.
  void TakeBatch();
  // Without mutex_: prepares tx_frame_ and the frames taken with it and starts their write.
  void WriteBatch(const boost::intrusive_ptr<RpcFrame>& first);
  void WriteCallback(const boost::system::error_code& error, std::size_t bytes_written);

  // Negotiation.
  void SendConnectionSettings(const boost::unordered_set<std::string>& local_endpoint_ids);

  // Read loop.
  void ReadNext();
  void ReadResume();
  void ReadDone();
  void ReadCallback(const boost::system::error_code& error, std::size_t bytes_read);
  // Completion of a read into rx_buffer_, or of the rest of a body read into the frame.
  void OnRead(const boost::system::error_code& error, std::size_t bytes_read, bool into_frame);
  // Under mutex_: the bytes the frame being read needs next, from rx_buffer_ when they are
  // there (handed to ReadTaken after the current frame has gone on), else from the connection.
  void NeedBytes();
  // Under mutex_: moves buffered bytes into the frame being read; true when its header or
  // body is complete (`completed` its size), else the read for the rest is started.
  bool FillFromBuffer(std::size_t& completed);
  void StartRead();
  // Takes frames apart from what has been read, one after the other, until more bytes are
  // needed or the loop stops.
  void ReadTaken();
  // Whether reading waits: too many received messages queued, or a destination of forwarded
  // frames holds it.
  bool ReadHeld() const;
  // Lets a paused read loop go on (it pauses again if still held).
  void WakePausedRead();
  // A destination's hold on this connection's reading, taken and given back.
  void HoldRead();
  void UnholdRead();
  // Under mutex_: the sources this connection holds, taken out once its queues hold at most
  // `below` frames (none otherwise). Their holds are given back outside it.
  std::vector<boost::weak_ptr<RpcConnection>> TakeHeldSources(uint64_t below);
  static void UnholdSources(const std::vector<boost::weak_ptr<RpcConnection>>& sources);
  // Counts payload bytes that left this hop without reaching a channel.
  void CreditConsumed(uint64_t size);
  bool ProcessControlMessage(const KovaRpcMessage& message, detail::RpcTransportControl& transport,
                             CloseReason& reason);
  // The watcher's verdict on the settings: the three deferred steps, or a close.
  void PostValidation();
  void CompleteValidation();

  // Stream dispatch and forwarding.
  void ProcessKovaRpcMessage(const boost::intrusive_ptr<RpcFrame>& frame, KovaRpcMessage& message,
                             detail::RpcTransportControl& transport);
  void SetupForwarding(const boost::intrusive_ptr<RpcFrame>& frame, const KovaRpcMessage& message,
                       detail::RpcTransportControl& transport, const std::string& destination,
                       RpcStreamPriority reply_priority, bool local_destination);
  // A forwarded frame carrying a "source-connection-thumbprint" header rebuilt without it; the
  // frame itself when it carries none; null when it cannot be decoded or rebuilt.
  boost::intrusive_ptr<RpcFrame> StripThumbprintHeaders(const boost::intrusive_ptr<RpcFrame>& frame);
  // A later frame of a stream whose open this connection stamped: a call's opening message
  // (it names a method) rebuilt with the peer's true thumbprint in place of any incoming one,
  // since the server reads a call's headers there; other frames as StripThumbprintHeaders.
  boost::intrusive_ptr<RpcFrame> StampCallOpening(const boost::intrusive_ptr<RpcFrame>& frame);
  // A forwarded frame without the connection window update of the previous hop, which is
  // applied here as this connection's peer window; null when it cannot be rebuilt.
  boost::intrusive_ptr<RpcFrame> TakeConnectionWindow(const boost::intrusive_ptr<RpcFrame>& frame);
  void SendReply(const KovaRpcMessage& message, int32_t code, const std::string& text, RpcStreamPriority priority);

  // Locks transport_ and reaches the RPC transport's operations (null when gone).
  boost::shared_ptr<Transport> LockTransport(detail::RpcTransportControl** control) const;
  std::string Tag() const;

  const RpcConnectionOptions options_;
  const ConnectionType type_;
  const net::Endpoint endpoint_;
  net::Endpoint local_endpoint_;
  net::Endpoint remote_endpoint_;
  boost::shared_ptr<RpcMetrics> metrics_;
  boost::shared_ptr<ConnectionMetrics> connection_metrics_;
  boost::shared_ptr<net::Connection> net_connection_;
  std::atomic<uint32_t> rpc_version_{3};
  RpcFrameAssembler frame_assembler_;
  // Received bytes not yet taken: [rx_begin_, rx_end_) of rx_buffer_; rx_filled_ bytes of the
  // frame's current part are in place. While ReadTaken hands a frame on, rx_taking_ is set and
  // a next step found in the buffer only sets rx_more_.
  boost::intrusive_ptr<SharedBuffer> rx_buffer_;
  std::size_t rx_begin_ = 0;
  std::size_t rx_end_ = 0;
  std::size_t rx_filled_ = 0;
  bool rx_taking_ = false;
  bool rx_more_ = false;
  // Received frames come back here from the threads that drop them and are reused by the read
  // loop, which frees what they hold on its own thread; sent frames come back from the loop to
  // the senders.
  const boost::shared_ptr<RpcFrame::Pool> rx_frames_{boost::make_shared<RpcFrame::Pool>(kKeptFrames)};
  const boost::shared_ptr<RpcFrame::Pool> tx_frames_{boost::make_shared<RpcFrame::Pool>(kKeptFrames)};
  kova::sched::SrrQueue<boost::intrusive_ptr<RpcFrame>, 4> tx_queues_;
  boost::intrusive_ptr<RpcFrame> tx_frame_;
  // A write of several frames: their bytes copied into one buffer kept from write to write.
  // The size of each frame of the write in flight, for its completion lines.
  boost::intrusive_ptr<SharedBuffer> tx_batch_;
  std::vector<size_t> tx_batch_sizes_;
  // The frames after the first of the write being put together, from TakeBatch to WriteBatch.
  std::vector<boost::intrusive_ptr<RpcFrame>> tx_batch_frames_;
  mutable boost::recursive_mutex mutex_;
  boost::shared_ptr<ChannelFactory> channel_factory_;
  Forwarders forwarders_;
  boost::unordered_set<boost::uuids::uuid> stamped_streams_;  // forwarded opens stamped with the thumbprint
  boost::weak_ptr<Transport> transport_;
  kova::Dispatcher& user_dispatcher_;
  kova::Dispatcher& io_dispatcher_;
  kova::TimerFactory& timers_;
  std::vector<std::string> remote_endpoint_ids_;
  bool settings_received_ = false;
  std::vector<std::string> remote_services_;
  std::atomic<ConnectionState> state_{CONNECTION_STATE_INIT};
  boost::shared_ptr<kova::Timer> negotiation_timer_;
  boost::shared_ptr<kova::Timer> close_timer_;
  boost::shared_ptr<kova::Timer> log_cooldown_timer_;
  std::atomic<uint32_t> reading_{0};
  std::atomic<uint64_t> rx_queued_{0};
  std::atomic<uint32_t> read_holds_{0};  // destinations whose queues hold this reading
  std::vector<boost::weak_ptr<RpcConnection>> held_sources_;  // sources this one holds
  boost::shared_ptr<RpcKeepAlive> keepalive_;
  boost::shared_ptr<RpcPing> ping_;
  boost::function<void(CloseReason)> on_close_;
  CompletionHandler on_negotiated_;
  std::atomic<RpcFrame::FrameFormat> frame_format_;
  uint64_t rx_window_;
  std::atomic<uint64_t> rx_consumed_{0};
  std::atomic<bool> remote_flow_control_{false};
  std::atomic<uint64_t> remote_byte_offset_{0};
  std::atomic<uint64_t> tx_bytes_{0};
  uint64_t tx_dropped_ = 0;
  const bool flow_control_global_flag_;
  std::atomic<bool> flow_control_enabled_{false};
  std::atomic<bool> traces_enabled_{false};
  const bool insert_src_cert_thumbprint_;
  // The watcher's verdict on the first settings is awaited: no further read, no settings notice
  // to the transport and no negotiation callback until it comes.
  bool validation_pending_ = false;
  // The TLS failure that ended the negotiation (a certificate the peer refused shows only on
  // the first read): reported to the negotiation callback in place of "not connected".
  boost::system::error_code negotiation_error_;
  KeepAliveHandler keep_alive_handler_;
  RpcKeepAlive::SteadyNow steady_now_;
  bool closed_notice_posted_ = false;
};

}  // namespace rpc
}  // namespace kova
