// RpcChannelImpl: construction and destruction, the open and acknowledgement handshake with the
// activation time-out, closing in both directions, the close callback, texts and settings.
#include "rpc/rpc_channel_impl.h"

#include <boost/bind/bind.hpp>
#include <boost/system/errc.hpp>
#include <boost/thread/lock_guard.hpp>

#include "common/string_format.h"
#include "common/weak_callback.h"
#include "rpc/log.h"
#include "rpc/remote_net_endpoint_id.h"
#include "rpc/rpc_version.h"
#include "rpc/uuid_tail.h"

namespace kova {
namespace rpc {

namespace {

using Lock = boost::lock_guard<boost::recursive_mutex>;

// When is_remote_net_endpoint_id accepts the text and there is a connection, the connection's
// remote endpoint takes its place; otherwise the parsed text is used as it is.
kova::net::Endpoint StreamEndpoint(const std::string& text, const boost::shared_ptr<Connection>& connection) {
  kova::net::Endpoint parsed(text);
  if (connection && is_remote_net_endpoint_id(parsed)) return connection->GetRemoteEndpoint();
  return parsed;
}

// Options can force a version through internal; otherwise the channel starts from 3, the highest
// one SetRpcVersion has a case for.
ostrim::kova::rpc::RpcVersion InitialVersion(const RpcChannelOptions& options) {
  if (options.internal && options.internal->rpc_version) return *options.internal->rpc_version;
  return static_cast<ostrim::kova::rpc::RpcVersion>(3);
}

// Versions 1 .. version, and the single version field older peers read.
void FillVersions(ostrim::kova::rpc::StreamSettingsMsg* settings, uint32_t version) {
  for (uint32_t v = 1; v <= version; ++v) settings->add_versions(v);
  settings->set_version(2);
}

}  // namespace

RpcChannelImpl::RpcChannelImpl(const std::string& endpoint, const std::string& service,
                               const boost::uuids::uuid& stream_id, RpcChannelSide side,
                               const boost::shared_ptr<Connection>& connection,
                               const boost::shared_ptr<RpcServiceRegistry>& registry,
                               const boost::shared_ptr<ChannelScheduler>& scheduler, kova::TimerFactory& timers,
                               const RpcChannelOptions& options)
    : name_("RpcChannel[" + UuidTail(stream_id) + " " + service + "]"),
      endpoint_(StreamEndpoint(endpoint, connection)),
      service_(service),
      stream_id_(stream_id),
      options_(options),
      version_(InitialVersion(options)),
      side_(side),
      connection_id_(connection ? connection->id() : 0),
      connection_(connection),
      connection_weak_(connection),
      registry_(registry),
      scheduler_(scheduler),
      priority_(options.priority),
      timers_(timers),
      max_rx_window_(options.flow_control.max_rx_window),
      global_flow_control_flag_(connection ? connection->IsFlowControlGlobalFlagSet() : false),
      received_messages_(MakeReceivedMessages(connection)) {
  KOVA_RPC_LOG(log_level::kTrace).put("Created %s", ToString().c_str());
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s StreamFlowControl local %s", ToString().c_str(), IsLocalFlowControlEnabled() ? "enabled" : "disabled");
  // A client channel keeps its connection open while it uses it.
  if (side_ == RPC_CHANNEL_SIDE_CLIENT && connection_) connection_->Retain();
  // Goes through SetRpcVersion rather than assigning version_, because that call also derives the
  // short-name and flow-control flags, even when the version stays the same.
  SetRpcVersion(static_cast<ostrim::kova::rpc::RpcVersion>(SelectRpcVersion(static_cast<uint32_t>(version_))));
}

RpcChannelImpl::~RpcChannelImpl() {
  KOVA_RPC_LOG(log_level::kTrace).put("%s Destroying", ToString().c_str());
  // Members are swapped into these locals under the lock and released after it, so that
  // destructors of calls, callback captures or the timer do not run with mutex_ held.
  boost::shared_ptr<kova::Timer> timer;
  boost::shared_ptr<Connection> connection;
  CloseCallback on_close;
  Calls calls;
  OpenCallback on_open;
  {
    Lock guard(mutex_);
    timer.swap(activating_timer_);
    // A close message goes out only if the handshake was completed and no close has run;
    // connection_ is still in place at this point.
    if (!closed_ && active_) DoCloseStream();
    connection.swap(connection_);
    on_close.swap(on_close_);
    calls.swap(calls_);
    on_open.swap(on_open_);
  }
  timer.reset();
  ReleaseConnection(connection);
  // Calls still linked are released without notice.
  calls.clear();
  KOVA_RPC_LOG(log_level::kTrace).put("%s Destroyed", ToString().c_str());
}

void RpcChannelImpl::Open() {
  KOVA_RPC_LOG(log_level::kDebug).put("%s Open on server", ToString().c_str());
  boost::shared_ptr<Connection> connection = this->connection();
  if (connection) connection->RegisterChannel(shared_from_this());
  // The stopwatch starts now and is bound by value, so DoAckStream can measure how long it sat in
  // the queue.
  Append(boost::bind(&RpcChannelImpl::DoAckStream, this, kova::Stopwatch::StartNew()));
}

void RpcChannelImpl::Open(const OpenCallback& callback) {
  KOVA_RPC_LOG(log_level::kDebug).put("%s Open on client", ToString().c_str());
  boost::shared_ptr<Connection> connection;
  {
    Lock guard(mutex_);
    // Stored before registering, because a failed registration ends in DoClose, which reports the
    // failure through on_open_.
    on_open_ = callback;
    connection = connection_;
  }
  if (!connection || !connection->RegisterChannel(shared_from_this())) {
    // The connection has already queued this channel's close, which reports through on_open.
    KOVA_RPC_LOG(log_level::kWarning).put("%s Open on client channel register failed", ToString().c_str());
    if (!connection) Close(false, CLOSE_REASON_UNKNOWN);
    return;
  }
  Append(boost::bind(&RpcChannelImpl::DoOpenStream, this));
}

void RpcChannelImpl::DoOpenStream() {
  KOVA_RPC_LOG(log_level::kInfo).put("%s DoOpenStream", ToString().c_str());
  KovaRpcMessage message;
  message.set_stream_id(stream_id_);
  ostrim::kova::rpc::StreamControlMsg* control = message.mutable_stream_control();
  control->set_service(service_);
  control->set_open_stream(true);
  if (endpoint_.scheme == "kova") control->set_destination(endpoint_.authority.to_string());
  ostrim::kova::rpc::StreamSettingsMsg* settings = control->mutable_stream_settings();
  // All three features are offered whatever the local flags say; DoAckStream, the answering side,
  // lists only those it has enabled.
  settings->set_short_method_names(1);
  settings->set_flow_control(1);
  settings->set_trace(1);
  FillVersions(settings, static_cast<uint32_t>(version()));
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Open stream: sending stream settings %s", ToString().c_str(), settings->ShortDebugString().c_str());
  trace_ = true;
  // A failed open shows as the activation time-out.
  Send(message);
  // A timeout below 1 arms no timer, and a peer that never answers then leaves the channel waiting
  // until something else closes it.
  if (activation_timeout_ >= 1) {
    boost::shared_ptr<kova::Timer> timer = timers_.Schedule(
        std::chrono::seconds(activation_timeout_),
        kova::WeakCallback0<RpcChannelImpl>(&RpcChannelImpl::OnActivatingTimeout, shared_from_this()));
    // A timer that was already armed is swapped out and destroyed after the lock is released,
    // since OnActivatingTimeout takes the same mutex.
    boost::shared_ptr<kova::Timer> replaced;
    {
      Lock guard(mutex_);
      replaced.swap(activating_timer_);
      activating_timer_ = timer;
    }
  }
}

void RpcChannelImpl::DoAckStream(kova::Stopwatch stopwatch) {
  const long waited = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(stopwatch.Elapsed()).count());
  // A late acknowledgement is only logged: 3001 ms warns, 3000 does not, and the message goes out
  // either way.
  if (waited > 3000) {
    KOVA_RPC_LOG(log_level::kWarning)
        .put("%s Ackstream delayed. Time elapsed between openstream & ackstream = %ld milliseconds",
             ToString().c_str(), waited);
  }
  KovaRpcMessage message;
  message.set_stream_id(stream_id_);
  ostrim::kova::rpc::StreamControlMsg* control = message.mutable_stream_control();
  control->set_ack_stream(true);
  ostrim::kova::rpc::StreamSettingsMsg* settings = control->mutable_stream_settings();
  // Only enabled features are listed. After SetRpcVersion with 2, and no later change, short
  // method names go in and flow control stays out.
  if (short_method_names_) settings->set_short_method_names(1);
  if (flow_control_) settings->set_flow_control(1);
  if (trace_) settings->set_trace(1);
  FillVersions(settings, static_cast<uint32_t>(version()));
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Ack stream: sending stream settings %s", ToString().c_str(), settings->ShortDebugString().c_str());
  Send(message);
  // The channel counts as active only once the acknowledgement has been handed to Send; from then
  // on its destructor sends a close message if no close came first.
  Lock guard(mutex_);
  active_ = true;
}

void RpcChannelImpl::ReceiveAckStream() {
  KOVA_RPC_LOG(log_level::kDebug).put("%s ReceiveAckStream", ToString().c_str());
  Append(boost::bind(&RpcChannelImpl::DoReceiveAckStream, this));
}

// on_open_ is swapped out under the lock, so success here and not_connected from DoClose cannot
// both be reported for one open. active_ is set before the callback, which therefore finds an
// active channel.
void RpcChannelImpl::DoReceiveAckStream() {
  KOVA_RPC_LOG(log_level::kDebug).put("%s DoReceiveAckStream", ToString().c_str());
  OpenCallback on_open;
  boost::shared_ptr<kova::Timer> timer;
  {
    Lock guard(mutex_);
    active_ = true;
    on_open.swap(on_open_);
    timer.swap(activating_timer_);
  }
  timer.reset();
  if (on_open) on_open(boost::system::error_code(0, boost::system::generic_category()), shared_from_this());
}

void RpcChannelImpl::OnActivatingTimeout() {
  boost::shared_ptr<kova::Timer> timer;
  bool is_active = false;
  {
    Lock guard(mutex_);
    timer.swap(activating_timer_);
    is_active = active_;
  }
  timer.reset();
  // The timer may fire while the acknowledgement is being processed, and active_ decides the race.
  // An acknowledgement still waiting in the queue does not count: the channel is closed in that
  // case.
  if (is_active) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Ignoring Activation Timeout in current state", ToString().c_str());
    return;
  }
  KOVA_RPC_LOG(log_level::kWarning).put("%s Activation timeout expired", ToString().c_str());
  Close(false, CLOSE_REASON_ACK_STREAM_TIMEOUT);
}

void RpcChannelImpl::Close(CloseReason reason) { Close(true, reason); }

// Closing takes two steps: this part unregisters the channel and stops the timer on the caller's
// thread, and DoClose does the rest from the queue. Until that runs, closed() is false and GetInfo
// still reports the stream as open.
void RpcChannelImpl::Close(bool notify_peer, CloseReason reason) {
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Close(%d, %s)", ToString().c_str(), notify_peer ? 1 : 0, CloseReasonToCStr(reason));
  boost::shared_ptr<RpcChannelImpl> self;
  try {
    self = shared_from_this();
  } catch (const boost::bad_weak_ptr&) {
    return;  // being destroyed: the destructor releases everything itself
  }
  // A closing channel waits for no acknowledgement: its activation timer goes now, so a stopped
  // loop that never runs the queued close is not held by it.
  boost::shared_ptr<kova::Timer> timer;
  {
    Lock guard(mutex_);
    if (closed_) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC56")
          .put("%s Couldn't close - already closed", ToString().c_str());
      return;
    }
    // Later frames of the stream are then an unknown stream to the connection.
    if (connection_) connection_->UnregisterChannel(self);
    // The destructor sends a close message for an active channel, so a silent close clears active_
    // at once rather than leaving it to DoClose.
    if (!notify_peer) active_ = false;
    timer.swap(activating_timer_);
  }
  timer.reset();
  // Binds self rather than this, so the queued close keeps the channel alive until it has run.
  Append(boost::bind(&RpcChannelImpl::DoClose, self, notify_peer, reason));
}

// Ends the channel in place of DoClose when its queue will not run. Unlike DoClose it sends no
// close message and leaves close_reason_ unchanged.
void RpcChannelImpl::DropQueuedWork() {
  boost::shared_ptr<RpcChannelImpl> self;  // released last: the dropped operations may hold the last reference
  try {
    self = shared_from_this();
  } catch (const boost::bad_weak_ptr&) {
    return;  // being destroyed: the destructor releases everything itself
  }
  KOVA_RPC_LOG(log_level::kDebug).put("%s Dropping queued operations - they will not run", ToString().c_str());
  boost::shared_ptr<kova::Timer> timer;
  boost::shared_ptr<Connection> connection;
  Calls calls;
  CloseCallback on_close;
  OpenCallback on_open;
  {
    Lock guard(mutex_);
    timer.swap(activating_timer_);
    if (connection_) connection_->UnregisterChannel(self);
    closed_ = true;
    active_ = false;
    connection.swap(connection_);
    calls.swap(calls_);
    on_close.swap(on_close_);
    on_open.swap(on_open_);
  }
  std::vector<Operation> operations = TakeAllOperations();
  timer.reset();
  ReleaseConnection(connection);
  // Every call still hears its end, on this thread (the user dispatcher is stopped for good):
  // its consumer was promised a final status, and observers commonly free themselves there.
  // The channel's own callbacks and the queued operations are dropped unrun.
  ReleaseCalls(calls);
  operations.clear();
  on_open.clear();
  on_close.clear();
}

void RpcChannelImpl::DoClose(bool notify_peer, CloseReason reason) {
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s DoClose(%d, %s)", ToString().c_str(), notify_peer ? 1 : 0, CloseReasonToCStr(reason));
  boost::shared_ptr<kova::Timer> timer;
  boost::shared_ptr<Connection> connection;
  Calls calls;
  CloseCallback on_close;
  OpenCallback on_open;
  {
    Lock guard(mutex_);
    // Two Close calls made before the first DoClose has run both get past the check in Close; the
    // second DoClose stops here.
    if (closed_) {
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC56")
          .put("%s Couldn't close - already closed", ToString().c_str());
      return;
    }
    // Close already took the timer, but a DoOpenStream queued ahead of this step can have armed a
    // new one since.
    timer.swap(activating_timer_);
    // Sent first, while connection_ is still in place and the channel is not yet marked closed.
    if (notify_peer) DoCloseStream();
    closed_ = true;
    active_ = false;
    close_reason_ = reason;
    KOVA_RPC_LOG(log_level::kDebug).put("%s is closed", ToString().c_str());
    connection.swap(connection_);
    calls.swap(calls_);
    on_close.swap(on_close_);
    on_open.swap(on_open_);
  }
  timer.reset();
  ReleaseConnection(connection);
  ReleaseCalls(calls);
  // Still set only if no acknowledgement was processed, so whoever opened the channel hears
  // not_connected instead of success.
  if (on_open) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Calling user callback for channel active", ToString().c_str());
    on_open(boost::system::errc::make_error_code(boost::system::errc::not_connected), shared_from_this());
  }
  if (on_close) {
    KOVA_RPC_LOG(log_level::kDebug).put("%s Calling user callback for channel down", ToString().c_str());
    on_close(get_info(), reason);
  }
}

void RpcChannelImpl::DoCloseStream() {
  KOVA_RPC_LOG(log_level::kDebug).put("%s DoCloseStream", ToString().c_str());
  KovaRpcMessage message;
  message.set_stream_id(stream_id_);
  message.mutable_stream_control()->set_close_stream(true);
  Send(message);
}

// Unretain pairs with the Retain in the constructor, which only client channels do. Each closing
// path swaps connection_ out under the lock, so just one of them gets the pointer and the release
// happens once.
void RpcChannelImpl::ReleaseConnection(boost::shared_ptr<Connection>& connection) {
  if (!connection) return;
  KOVA_RPC_LOG(log_level::kDebug).put("%s Releasing connection", ToString().c_str());
  if (side_ == RPC_CHANNEL_SIDE_CLIENT) connection->Unretain();
  connection.reset();
}

// calls is the map already swapped out of calls_, so changes made to calls_ while a call is being
// notified cannot disturb this loop.
void RpcChannelImpl::ReleaseCalls(Calls& calls) {
  for (auto& entry : calls) {
    if (!entry.second) continue;
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s Notifying and releasing call 0x%04lx", ToString().c_str(), static_cast<unsigned long>(entry.first));
    entry.second->HandleChannelDown();
  }
  calls.clear();
}

void RpcChannelImpl::SetOnClose(const CloseCallback& callback) {
  Append(boost::bind(&RpcChannelImpl::DoSetOnClose, this, callback));
}

// Being queued, this runs either before DoClose, which then invokes the callback, or after it,
// when the callback gets the stored reason at once. A second callback set before the close
// replaces the first.
void RpcChannelImpl::DoSetOnClose(const CloseCallback& callback) {
  KOVA_RPC_LOG(log_level::kTrace).put("%s DoSetOnClose", ToString().c_str());
  Lock guard(mutex_);
  if (!closed_) {
    on_close_ = callback;
    return;
  }
  KOVA_RPC_LOG(log_level::kDebug).put("%s is already closed, calling user callback", ToString().c_str());
  if (callback) callback(get_info(), close_reason_);
}

RpcStreamInfo RpcChannelImpl::GetInfo() const {
  Lock guard(mutex_);
  return get_info();
}

// Still works after the close: connection_ is empty by then, so the id comes from the copy taken
// in the constructor, which is 0 if there was no connection.
RpcStreamInfo RpcChannelImpl::get_info() const {
  RpcStreamInfo info;
  info.id = stream_id_;
  info.priority = Priority_ChannelToStream(priority_);
  info.service = service_;
  info.dst = endpoint_.uri;
  info.side = side_ == RPC_CHANNEL_SIDE_CLIENT ? RPC_STREAM_SIDE_CLIENT : RPC_STREAM_SIDE_SERVICE;
  info.state = closed_ ? RPC_STREAM_STATE_CLOSED : RPC_STREAM_STATE_OPEN;
  info.conn_id = connection_id_;
  return info;
}

boost::shared_ptr<Connection> RpcChannelImpl::connection() const {
  Lock guard(mutex_);
  return connection_;
}

std::string RpcChannelImpl::ToString() const {
  // Close, DoClose and SetRpcVersion log through here while holding mutex_, so the mutex has to be
  // recursive.
  Lock guard(mutex_);
  return kova::string_format("RpcChannel[%s %s %s cid:%u %s %s %lu]", service_.c_str(),
                             side_ == RPC_CHANNEL_SIDE_CLIENT ? "to" : "on", endpoint_.uri.c_str(), connection_id_,
                             UuidTail(stream_id_).c_str(), closed_ ? "CLOSED" : "OPEN",
                             static_cast<unsigned long>(max_rx_window_));
}

void RpcChannelImpl::SetRpcVersion(ostrim::kova::rpc::RpcVersion version) {
  {
    Lock guard(mutex_);
    if (version != version_) {
      KOVA_RPC_LOG(log_level::kDebug)
          .put("%s Adjusting stream version local:(%i) remote:(%i)", ToString().c_str(), static_cast<int>(version_),
               static_cast<int>(version));
      version_ = version;
    }
  }
  // Version 1 turns both flags off, 2 enables short method names only, 3 enables both; any other
  // value leaves them as they were. Versions 1 to 3 overwrite what a setter chose earlier, and
  // trace_ is not touched.
  switch (static_cast<int>(version)) {
    case 1:
      short_method_names_ = false;
      flow_control_ = false;
      break;
    case 2:
      short_method_names_ = true;
      flow_control_ = false;
      break;
    case 3:
      short_method_names_ = true;
      flow_control_ = true;
      break;
    default:
      break;
  }
}

ostrim::kova::rpc::RpcVersion RpcChannelImpl::version() const {
  Lock guard(mutex_);
  return version_;
}

bool RpcChannelImpl::closed() const {
  Lock guard(mutex_);
  return closed_;
}

bool RpcChannelImpl::active() const {
  Lock guard(mutex_);
  return active_;
}

CloseReason RpcChannelImpl::close_reason() const {
  Lock guard(mutex_);
  return close_reason_;
}

// Drops to 0 as soon as DoClose or DropQueuedWork swaps the map out, which is before the calls
// have been told.
std::size_t RpcChannelImpl::live_calls() const {
  Lock guard(mutex_);
  return calls_.size();
}

}  // namespace rpc
}  // namespace kova
