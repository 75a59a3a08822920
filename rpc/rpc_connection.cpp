// RpcConnection: construction, connecting, accepting, the start of the protocol, the scheduled
// and deferred closes, Close and the accessors.
#include "rpc/rpc_connection.h"

#include <cerrno>

#include <boost/make_shared.hpp>

#include "common/weak_callback.h"
#include "rpc/asio_kova_rpc_provider.h"
#include "rpc/detail/connection_peers.h"
#include "rpc/flowcontrol.h"
#include "rpc/log.h"
#include "rpc/rpc_version.h"

namespace kova {
namespace rpc {

namespace {

// Gives each priority's queue its metrics, or null when the connection has none. The pointers are
// raw, so the metrics must outlive the queues: connection_metrics_ is declared before tx_queues_
// in the class and is therefore built before them and destroyed after them.
std::array<kova::sched::SrrQueue<boost::intrusive_ptr<RpcFrame>, 4>::QueueConfig, 4> TxQueueConfig(
    ConnectionMetrics* metrics) {
  auto queue_metrics = [metrics](RpcStreamPriority p) -> queue::QueueMetrics* {
    return metrics ? &metrics->GetStreamQueueMetrics(p) : nullptr;
  };
  return {{{RPC_STREAM_PRIORITY_QUILLON, 10, queue_metrics(RPC_STREAM_PRIORITY_QUILLON)},
           {RPC_STREAM_PRIORITY_HIGH, 5, queue_metrics(RPC_STREAM_PRIORITY_HIGH)},
           {RPC_STREAM_PRIORITY_NORMAL, 2, queue_metrics(RPC_STREAM_PRIORITY_NORMAL)},
           {RPC_STREAM_PRIORITY_LOW, 1, queue_metrics(RPC_STREAM_PRIORITY_LOW)}}};
}

boost::shared_ptr<ConnectionMetrics> MetricsFor(const boost::shared_ptr<RpcMetrics>& metrics,
                                                const boost::shared_ptr<net::Connection>& net_connection) {
  if (!metrics || !net_connection) return boost::shared_ptr<ConnectionMetrics>();
  return metrics->connection_metrics.Get(net_connection->RemoteEndpoint());
}

const char* Direction(RpcConnection::ConnectionType type) {
  return type == RpcConnection::CONNECTION_TYPE_OUTGOING ? "to" : "on";
}

}  // namespace

// ChannelContainer is a base, so it gets mutex_ before that member is constructed, and its
// constructor may only keep the reference, not lock it. The one endpoint passed in is the local
// side of an accepted connection and the remote side of an outgoing one; Accept or ConnectCallback
// fills in the other side later.
RpcConnection::RpcConnection(uint32_t id, const boost::shared_ptr<ChannelFactory>& channel_factory,
                             const boost::weak_ptr<Transport>& transport,
                             const boost::shared_ptr<net::Connection>& net_connection, const net::Endpoint& endpoint,
                             ConnectionType type, const RpcConnectionOptions& options,
                             const boost::shared_ptr<RpcMetrics>& metrics, kova::Dispatcher& user_dispatcher,
                             kova::Dispatcher& io_dispatcher, kova::TimerFactory& timers,
                             bool flow_control_global_flag, bool insert_src_cert_thumbprint)
    : Connection(id, ConnectionPriority::Normal),
      ChannelContainer(mutex_),
      options_(options),
      type_(type),
      endpoint_(endpoint),
      local_endpoint_(type == CONNECTION_TYPE_ACCEPTED ? endpoint : net::Endpoint()),
      remote_endpoint_(type == CONNECTION_TYPE_OUTGOING ? endpoint : net::Endpoint()),
      metrics_(metrics),
      connection_metrics_(MetricsFor(metrics, net_connection)),
      net_connection_(net_connection),
      rpc_version_(options.internal && options.internal->rpc_version ? *options.internal->rpc_version : 3),
      tx_queues_(TxQueueConfig(connection_metrics_.get())),
      channel_factory_(channel_factory),
      transport_(transport),
      user_dispatcher_(user_dispatcher),
      io_dispatcher_(io_dispatcher),
      timers_(timers),
      frame_format_(options.internal && options.internal->force_legacy_format ? RpcFrame::FORMAT_LEGACY
                                                                               : RpcFrame::FORMAT_TENTATIVE),
      rx_window_(options.rx_window),
      flow_control_global_flag_(flow_control_global_flag),
      insert_src_cert_thumbprint_(insert_src_cert_thumbprint),
      keep_alive_handler_(*this, [this] { return ToString(); }, options_) {
  KOVA_RPC_LOG(log_level::kTrace).put("Created %s", ToString().c_str());
  // Starts from the version in the options, or 3 when they name none. SetRpcVersion is virtual,
  // but inside a constructor the call reaches this class's version, not an override in a derived
  // class.
  SetRpcVersion(static_cast<ostrim::kova::rpc::RpcVersion>(SelectRpcVersion(rpc_version_.load())));
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s ConnectionFlowControl local %s", ToString().c_str(),
           IsLocalFlowControlEnabled() ? "enabled" : "disabled");
  KOVA_RPC_LOG(log_level::kDebug).put("%s RPC Connection options %s", ToString().c_str(), options_.to_string().c_str());
}

// Close cannot be used here, because it calls shared_from_this, which throws once the last shared
// pointer is gone. A connection dropped without Close therefore frees its timers, channels and
// forwarders quietly, and on_negotiated_ is cleared without being called.
RpcConnection::~RpcConnection() {
  KOVA_RPC_LOG(log_level::kTrace).put("Destroying %s", ToString().c_str());
  std::vector<boost::weak_ptr<RpcConnection>> held;
  {
    boost::lock_guard<boost::recursive_mutex> guard(mutex_);
    keepalive_.reset();
    ping_.reset();
    negotiation_timer_.reset();
    close_timer_.reset();
    log_cooldown_timer_.reset();
    forwarders_.clear();
    channels_.clear();
    on_negotiated_.clear();
    held.swap(held_sources_);
  }
  // Runs outside mutex_, since it reaches into other connections. After a Close the list is
  // already empty; without one, skipping this would leave the sources' reading held by a
  // connection that no longer exists.
  UnholdSources(held);
  KOVA_RPC_LOG(log_level::kTrace).put("%s Destroyed", ToString().c_str());
}

const char* RpcConnection::ConnectionStateToCStr(ConnectionState state) {
  switch (state) {
    case CONNECTION_STATE_INIT:
      return "Init";
    case CONNECTION_STATE_CONNECTING:
      return "Connecting";
    case CONNECTION_STATE_NEGOTIATING:
      return "Negotiating";
    case CONNECTION_STATE_CONNECTED:
      return "Connected";
    case CONNECTION_STATE_CLOSED:
      return "Closed";
  }
  return "<RpcConnection::ConnectionState::INVALID>";
}

// Methods here call this with mutex_ held, which works because the mutex is recursive. snprintf
// writes at most 511 characters and a terminator, so a very long endpoint uri is cut short and the
// window after it is lost.
std::string RpcConnection::ToString() const {
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  char text[512];
  snprintf(text, sizeof(text), "RpcConnection[%u %s %s %s %lu]", id(), ConnectionStateToCStr(state_.load()),
           Direction(type_), endpoint_.uri.c_str(), static_cast<unsigned long>(rx_window_));
  return text;
}

// Leaves out the state, unlike ToString, because the ping and keep-alive get this text once, when
// SecretStart makes them, and a state in it would go stale. type_ and endpoint_ are const, so they
// need no lock.
std::string RpcConnection::Tag() const {
  char text[512];
  snprintf(text, sizeof(text), "[%u %s %s]", id(), Direction(type_), endpoint_.uri.c_str());
  return text;
}

// Ignored while a connect is under way or done, and then neither handler is kept or called. A
// failed connect puts the state back to Init, so this can be called again.
void RpcConnection::InternalAsyncConnect(const CompletionHandler& on_connected, const CompletionHandler& on_negotiated) {
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  const ConnectionState state = state_.load();
  if (state == CONNECTION_STATE_CONNECTING || state == CONNECTION_STATE_NEGOTIATING ||
      state == CONNECTION_STATE_CONNECTED) {
    return;
  }
  KOVA_RPC_LOG(log_level::kTrace).put("%s Connecting to '%s'", ToString().c_str(), endpoint_.uri.c_str());
  // The state is Connecting before the net connect can complete, so its completion finds it.
  KOVA_RPC_LOG(log_level::kTrace)
      .put("RpcConnection::InternalAsyncConnect %s state switch to CONNECTION_STATE_CONNECTING", ToString().c_str());
  state_.store(CONNECTION_STATE_CONNECTING);
  // A shared pointer, not a weak one as in the timers: the connection has to live until the net
  // connect completes, so that on_connected gets its answer.
  boost::shared_ptr<RpcConnection> self = shared_from_this();
  net_connection_->Connect([self, on_connected, on_negotiated](const boost::system::error_code& error) {
    self->ConnectCallback(error, on_connected, on_negotiated);
  });
}

// Both outcomes move the state with a compare-and-exchange that expects Connecting, since Close
// may set Closed meanwhile on another thread. When that has happened the exchange fails and Closed
// stands.
void RpcConnection::ConnectCallback(const boost::system::error_code& error, const CompletionHandler& on_connected,
                                    const CompletionHandler& on_negotiated) {
  ConnectionState expected = CONNECTION_STATE_CONNECTING;
  if (error) {
    KOVA_RPC_LOG(log_level::kWarning)
        .put("%s Couldn't connect to %s (error: %i-%s)", ToString().c_str(), endpoint_.uri.c_str(), error.value(),
             error.message().c_str());
    if (state_.compare_exchange_strong(expected, CONNECTION_STATE_INIT)) {
      KOVA_RPC_LOG(log_level::kTrace)
          .put("RpcConnection::ConnectCallback %s state switch to CONNECTION_STATE_INIT", ToString().c_str());
    }
    if (on_connected) on_connected(error);
    return;
  }
  {
    boost::lock_guard<boost::recursive_mutex> guard(mutex_);
    // The handler is stored before the exchange below, so it is in place by the time the state
    // says Negotiating. If Close runs between the two, it takes the handler and calls it with
    // ENOTCONN; if Close ran earlier, the handler is not stored at all.
    if (state_.load() == CONNECTION_STATE_CONNECTING) {
      local_endpoint_ = net_connection_->LocalEndpoint();
      on_negotiated_ = on_negotiated;
    }
  }
  if (!state_.compare_exchange_strong(expected, CONNECTION_STATE_NEGOTIATING)) {
    // Closed while connecting: it stays closed.
    if (on_connected) on_connected(boost::system::error_code(ENOTCONN, boost::system::generic_category()));
    return;
  }
  KOVA_RPC_LOG(log_level::kTrace)
      .put("RpcConnection::ConnectCallback %s state switch to CONNECTION_STATE_NEGOTIATING", ToString().c_str());
  if (on_connected) on_connected(error);
}

void RpcConnection::Accept(const CompletionHandler& on_negotiated) {
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  remote_endpoint_ = net_connection_->RemoteEndpoint();
  on_negotiated_ = on_negotiated;
  KOVA_RPC_LOG(log_level::kTrace)
      .put("RpcConnection::Accept %s state switch to CONNECTION_STATE_NEGOTIATING", ToString().c_str());
  // A timeout below 1 sets no timer. With 10, OnNegotiationTimeout runs after 10 seconds and
  // closes the connection if it is still negotiating.
  if (options_.negotiation_timeout >= 1) {
    negotiation_timer_ = timers_.Schedule(std::chrono::seconds(options_.negotiation_timeout),
                                          kova::WeakCallback0<RpcConnection>(&RpcConnection::OnNegotiationTimeout,
                                                                             shared_from_this()));
  }
  // The timer may already be running, but its callback needs mutex_, held here until return, so on
  // another thread it cannot see the state from before this line.
  state_.store(CONNECTION_STATE_NEGOTIATING);
}

void RpcConnection::SecretStart(const boost::unordered_set<std::string>& local_endpoint_ids) {
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  // Settings are handed over before reading, ping and keep-alive start, so nothing that this
  // method sets going can get ahead of them.
  SendConnectionSettings(local_endpoint_ids);
  ReadStart();
  const std::string tag = Tag();
  // This connection owns the ping and keep-alive; a shared pointer back to it in their callbacks
  // would form a cycle and keep it alive until Close reset them.
  const boost::weak_ptr<RpcConnection> weak = shared_from_this();
  if (options_.ping.enabled) {
    auto rtt = [weak](const std::chrono::microseconds& value) { RttCallback(weak, value); };
    ping_ = steady_now_ ? boost::make_shared<RpcPing>(weak, timers_, io_dispatcher_, rtt, options_.ping, tag, steady_now_)
                        : boost::make_shared<RpcPing>(weak, timers_, io_dispatcher_, rtt, options_.ping, tag);
    ping_->Run();
  }
  if (options_.keepalive.enabled) {
    auto changed = [weak](const RpcKeepAlive::RpcKAState& state) { KeepAliveStateChangeCb(weak, state); };
    keepalive_ = steady_now_ ? boost::make_shared<RpcKeepAlive>(weak, timers_, io_dispatcher_, changed,
                                                                options_.keepalive, tag, steady_now_)
                             : boost::make_shared<RpcKeepAlive>(weak, timers_, io_dispatcher_, changed,
                                                                options_.keepalive, tag);
    keepalive_->Run();
  }
}

void RpcConnection::SetSteadyClockForTesting(const RpcKeepAlive::SteadyNow& now) {
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  steady_now_ = now;
}

void RpcConnection::KeepAliveStateChangeCb(const boost::weak_ptr<RpcConnection>& weak,
                                           const RpcKeepAlive::RpcKAState& state) {
  if (boost::shared_ptr<RpcConnection> self = weak.lock()) self->KeepAliveStateChangeCb_(state);
}

void RpcConnection::KeepAliveStateChangeCb_(const RpcKeepAlive::RpcKAState& state) {
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Keepalive - state changed to %s", ToString().c_str(), RpcKeepAlive::StateToCStr(state));
  if (state != RpcKeepAlive::CLOSE_CONNECTION) return;
  // Not inside the keep-alive's own call: it is being torn down by the close.
  boost::weak_ptr<RpcConnection> weak = shared_from_this();
  io_dispatcher_.Post([weak] { DeferredClose(weak, CLOSE_REASON_KEEPALIVE_EXPIRED); });
}

void RpcConnection::OnNegotiationTimeout() {
  boost::unique_lock<boost::recursive_mutex> lock(mutex_);
  negotiation_timer_.reset();
  if (state_.load() == CONNECTION_STATE_NEGOTIATING) {
    // Close runs handlers, channel notices and transport calls outside mutex_. Because the mutex
    // is recursive, a lock still held here would stay held through all of them.
    lock.unlock();
    Close(CLOSE_REASON_SETTINGS_TIMEOUT);
    return;
  }
  KOVA_RPC_LOG(log_level::kDebug).put("%s Ignoring Negotiation Timeout in current state", ToString().c_str());
}

// Holds one handler at a time. An empty handler clears the slot and succeeds in any state; a
// second handler is refused, not swapped in, so a caller who wants to replace one registers an
// empty one first.
bool RpcConnection::RegisterOnClose(const boost::function<void(CloseReason)>& handler) {
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  if (!handler) {
    on_close_.clear();
    KOVA_RPC_LOG(log_level::kDebug).put("%s Reset OnClose handler", ToString().c_str());
    return true;
  }
  if (on_close_) {
    KOVA_RPC_LOG(log_level::kWarning).put("%s Cannot set a new OnClose handler", ToString().c_str());
    return false;
  }
  // Close takes on_close_ under the same lock that sets Closed, so a handler is either stored in
  // time for Close to call it or refused here.
  if (state_.load() == CONNECTION_STATE_CLOSED) {
    KOVA_RPC_LOG(log_level::kWarning).put("%s is already closed, cannot set OnClose handler", ToString().c_str());
    return false;
  }
  on_close_ = handler;
  return true;
}

// The timer goes to the caller and not into close_timer_, so Close does not drop it. If it fires
// after another close, Close finds the state Closed and returns. Otherwise the connection closes
// after 300 seconds with CLOSE_REASON_UNKNOWN.
boost::shared_ptr<kova::Timer> RpcConnection::ScheduleClose() {
  if (state_.load() == CONNECTION_STATE_CLOSED) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Not scheduling deferred close", ToString().c_str());
    return boost::shared_ptr<kova::Timer>();
  }
  boost::weak_ptr<RpcConnection> weak = shared_from_this();
  return timers_.Schedule(std::chrono::seconds(300), [weak] { DeferredClose(weak); });
}

// The lock covers both the state check and the store, so a Close cannot come between them and
// leave a new timer behind in close_timer_.
void RpcConnection::ScheduleClose(CloseReason reason, int delay_ms) {
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  if (state_.load() == CONNECTION_STATE_CLOSED) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Not scheduling deferred close", ToString().c_str());
    return;
  }
  boost::weak_ptr<RpcConnection> weak = shared_from_this();
  close_timer_ = timers_.Schedule(std::chrono::milliseconds(delay_ms), [weak, reason] { DeferredClose(weak, reason); });
}

void RpcConnection::DeferredClose(const boost::weak_ptr<RpcConnection>& weak) {
  if (boost::shared_ptr<RpcConnection> self = weak.lock()) self->Close(CLOSE_REASON_UNKNOWN);
}

void RpcConnection::DeferredClose(const boost::weak_ptr<RpcConnection>& weak, CloseReason reason) {
  if (boost::shared_ptr<RpcConnection> self = weak.lock()) self->Close(reason);
}

void RpcConnection::RttCallback(const boost::weak_ptr<RpcConnection>& weak, const std::chrono::microseconds& rtt) {
  if (boost::shared_ptr<RpcConnection> self = weak.lock()) self->RttCallback_(rtt);
}

void RpcConnection::RttCallback_(const std::chrono::microseconds& rtt) {
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Current turn around time %li", ToString().c_str(), static_cast<long>(rtt.count()));
  if (connection_metrics_) connection_metrics_->report_rtt(rtt);
}

// The first caller marks the connection Closed and swaps what must be told into locals under
// mutex_, then acts on those locals outside it. After a negotiation timeout, for example, the
// negotiation handler gets ENOTCONN and the close handler CLOSE_REASON_SETTINGS_TIMEOUT. Callers
// must hold a shared pointer throughout: shared_from_this needs one, and unregistering may give up
// the transport's own.
void RpcConnection::Close(CloseReason reason) {
  KOVA_RPC_LOG(log_level::kInfo).put("%s Closing (%s)", ToString().c_str(), CloseReasonToCStr(reason));
  Forwarders forwarders;
  boost::shared_ptr<Transport> transport;
  Channels channels;
  CompletionHandler on_negotiated;
  boost::system::error_code negotiation_failure(ENOTCONN, boost::system::generic_category());
  boost::function<void(CloseReason)> on_close;
  bool notify_watcher = false;
  std::vector<boost::weak_ptr<RpcConnection>> held_sources;
  {
    boost::lock_guard<boost::recursive_mutex> guard(mutex_);
    if (state_.load() == CONNECTION_STATE_CLOSED) {
      KOVA_RPC_LOG(log_level::kWarning).put("%s is already closed", ToString().c_str());
      return;
    }
    state_.store(CONNECTION_STATE_CLOSED);
    notify_watcher = !closed_notice_posted_;
    closed_notice_posted_ = true;
    negotiation_timer_.reset();
    close_timer_.reset();
    keepalive_.reset();
    ping_.reset();
    forwarders.swap(forwarders_);
    // Locked once, so the transport stays alive through both the forwarder release and the
    // unregistering below.
    transport = transport_.lock();
    channels.swap(channels_);
    on_negotiated.swap(on_negotiated_);
    on_close.swap(on_close_);
    validation_pending_ = false;
    held_sources.swap(held_sources_);  // nothing of theirs waits here any more
    if (negotiation_error_) negotiation_failure = negotiation_error_;
  }
  // The watcher hears of the close once, from the first Close.
  if (notify_watcher && AsioKovaRpcProvider::rpc_connection_watcher_ &&
      GetRemoteAuthentication().certificate()) {
    // Only a peer with a certificate is reported. The weak pointer keeps the posted task from
    // prolonging the connection's life, so no notice comes if the connection is gone by then. The
    // task reads the watcher again because it may have been unset since the post.
    boost::weak_ptr<RpcConnection> weak = shared_from_this();
    user_dispatcher_.Post([weak] {
      boost::shared_ptr<RpcConnection> self = weak.lock();
      KovaRpcConnectionWatcher* watcher = AsioKovaRpcProvider::rpc_connection_watcher_;
      if (self && watcher) watcher->OnConnectionClosed(self);
    });
  }
  UnholdSources(held_sources);
  ReleaseForwarders(forwarders, transport);
  if (transport) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Unregistering self from transport", ToString().c_str());
    transport->UnregisterConnection(shared_from_this());
  } else {
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s Not unregistering self from transport because it is already destroyed", ToString().c_str());
  }
  NotifyChannelsOnDown(channels, reason);
  channels.clear();
  net_connection_->Close(net::CloseReason::ByUser);
  // The handlers run last, negotiation before close, so they find the connection already
  // unregistered and its net connection told to close.
  if (on_negotiated) on_negotiated(negotiation_failure);
  if (on_close) on_close(reason);
}

net::PeerAuthentication RpcConnection::GetRemoteAuthentication() const {
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  return net_connection_->GetRemoteAuthentication();
}

STACK_OF(X509) * RpcConnection::GetRemoteCertChain() const {
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  return net_connection_->GetRemoteCertChain();
}

boost::optional<std::string> RpcConnection::GetRemotePemCertChain() const {
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  return net_connection_->GetRemotePemCertChain();
}

ConnectionInfo RpcConnection::GetInfo() const {
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  ConnectionInfo info;
  info.id = id();
  info.priority = priority();
  info.remote_endpoint_ids = remote_endpoint_ids_;
  info.remote_services = remote_services_;
  info.net = net_connection_->GetInfo();
  return info;
}

// Needs both the flag, which starts false, and a receive window that the flow control check
// accepts.
bool RpcConnection::IsLocalFlowControlEnabled() const {
  return flow_control_enabled_.load() && flowcontrol::IsFlowControlEnabledForWindow(rx_window_);
}

// tx_dropped_ is a plain integer, unlike the atomic tx_bytes_, so reading it takes the mutex.
uint64_t RpcConnection::tx_dropped() const {
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  return tx_dropped_;
}

// Returns the transport and, through `control`, the same object seen as RpcTransportControl.
// `control` must not be null, and the pointer it receives is valid only while the caller holds the
// returned one.
boost::shared_ptr<Transport> RpcConnection::LockTransport(detail::RpcTransportControl** control) const {
  boost::shared_ptr<Transport> transport = transport_.lock();
  *control = transport ? dynamic_cast<detail::RpcTransportControl*>(transport.get()) : nullptr;
  // A transport that is gone and one of another type end alike, with both results null, so testing
  // either is enough.
  if (*control == nullptr) transport.reset();
  return transport;
}

}  // namespace rpc
}  // namespace kova
