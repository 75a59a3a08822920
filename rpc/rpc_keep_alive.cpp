/*
 * Watches one connection for silence and probes the peer when no data has arrived for
 * max_idle_time seconds. Run enters MONITOR, where an idle timer re-arms itself until the silence
 * is long enough; SEND_PROBE then posts probes to the dispatcher, each followed by a response
 * timer, until a matching answer leads back to MONITOR or the attempts run out. Each transition
 * goes through ChangeState, which drops the old state's timer, starts the new state's work and
 * tells the state callback. The connection is not closed here: CLOSE_CONNECTION is just reported
 * to that callback. The object must be owned by a boost::shared_ptr before Run, and since nothing
 * here locks, calls, timers and posted tasks must not overlap.
 */
#include "rpc/rpc_keep_alive.h"

#include <utility>

#include <boost/make_shared.hpp>

#include "common/weak_callback.h"
#include "rpc/detail/watcher_name.h"
#include "rpc/kova_rpc_message.h"
#include "rpc/log.h"

namespace kova {
namespace rpc {

namespace {

// Truncates, so 9.9 s counts as 9: a connection is never called idle early, and the remainder
// computed in OnIdleConnection is at least one second.
int64_t WholeSeconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Counts from the steady clock's own epoch, so the number is no wall-clock time; it serves to be
// compared with the value the peer echoes.
uint64_t WireNanoseconds(std::chrono::steady_clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

}  // namespace

namespace detail {

// A non-empty suffix replaces the connection id. Without one, connection 7 gives "prefix[7 ]" and
// a connection already gone gives "prefix[ ]".
std::string WatcherName(const char* prefix, const boost::weak_ptr<Connection>& connection, const std::string& suffix) {
  if (!suffix.empty()) return prefix + suffix;
  boost::shared_ptr<Connection> alive = connection.lock();
  if (!alive) return std::string(prefix) + "[ ]";
  return std::string(prefix) + "[" + std::to_string(alive->id()) + " ]";
}

}  // namespace detail

RpcKeepAlive::RpcKeepAlive(const boost::weak_ptr<Connection>& connection, kova::TimerFactory& timers,
                           kova::Dispatcher& dispatcher, const std::function<void(const RpcKAState&)>& state_callback,
                           const RpcKeepaliveOptions& options, std::string name_suffix)
    : RpcKeepAlive(connection, timers, dispatcher, state_callback, options, std::move(name_suffix),
                   &std::chrono::steady_clock::now) {}

// The name sits in a separately shared Identity so that a timer callback can still log it after
// this object is gone. Its weak self-reference starts empty because weak_from_this yields nothing
// during construction; ScheduleIdleCheck fills it in.
RpcKeepAlive::RpcKeepAlive(const boost::weak_ptr<Connection>& connection, kova::TimerFactory& timers,
                           kova::Dispatcher& dispatcher, const std::function<void(const RpcKAState&)>& state_callback,
                           const RpcKeepaliveOptions& options, std::string name_suffix, SteadyNow now)
    : connection_(connection),
      timers_(timers),
      dispatcher_(dispatcher),
      state_callback_(state_callback),
      options_(options),
      identity_(boost::make_shared<Identity>(Identity{{}, detail::WatcherName("RpcKeepAlive", connection, name_suffix)})),
      now_(std::move(now)) {
  KOVA_RPC_LOG(log_level::kInfo)
      .put("%s Create Rpc KeepAlive with options %s", identity_->name.c_str(), options_.to_string().c_str());
}

RpcKeepAlive::~RpcKeepAlive() {
  KOVA_RPC_LOG(log_level::kDebug).put("%s Destroying", identity_->name.c_str());
  // Unless the state is already STOP, this calls the state callback from within the destructor, so
  // whatever the callback uses must still exist then.
  ChangeState(STOP);
  KOVA_RPC_LOG(log_level::kInfo).put("%s Destroyed", identity_->name.c_str());
}

const char* RpcKeepAlive::StateToCStr(RpcKAState state) {
  switch (state) {
    case INACTIVE:
      return "INACTIVE";
    case MONITOR:
      return "MONITOR";
    case SEND_PROBE:
      return "SEND_PROBE";
    case CLOSE_CONNECTION:
      return "CLOSE_CONNECTION";
    case STOP:
      return "STOP";
  }
  return "<RpcKeepAlive::RpcKAState::INVALID>";
}

void RpcKeepAlive::Run() {
  KOVA_RPC_LOG(log_level::kDebug).put("%s started", identity_->name.c_str());
  ChangeState(MONITOR);
}

// Moves the timestamp and leaves the timer alone, which keeps the cost per message small;
// OnIdleConnection accounts for the new time when it fires. While a probe is outstanding, data
// does not count: a matching response is needed to return to MONITOR.
void RpcKeepAlive::OnDataMsgReceived() {
  if (state_ != MONITOR) return;
  KOVA_RPC_LOG(log_level::kTrace).put("%s Recieved data message on connection.", identity_->name.c_str());
  last_data_time_ = now_();
}

// Re-entering the current state does nothing but log, so a second Run in MONITOR neither restarts
// the idle period nor repeats the callback.
void RpcKeepAlive::ChangeState(RpcKAState state) {
  if (state == state_) {
    KOVA_RPC_LOG(log_level::kWarning)
        .put("%s Can't transition to same state as current %s", identity_->name.c_str(), StateToCStr(state_));
    return;
  }
  // Must come before OnEnter: both use timer_, and a later reset would cancel the timer the new
  // state has just armed.
  OnExit(state_);
  KOVA_RPC_LOG(log_level::kTrace)
      .put("%s Changing state from %s to %s", identity_->name.c_str(), StateToCStr(state_), StateToCStr(state));
  state_ = state;
  OnEnter(state);
}

void RpcKeepAlive::OnExit(RpcKAState state) {
  if (state == MONITOR || state == SEND_PROBE) timer_.reset();
}

void RpcKeepAlive::OnEnter(RpcKAState state) {
  switch (state) {
    case MONITOR:
      KOVA_RPC_LOG(log_level::kDebug)
          .put("%s scheduling idle connection check after %li seconds.", identity_->name.c_str(), options_.max_idle_time);
      // Coming back from probing starts a full idle period and a fresh retry budget. The probe id
      // is not reset, so a late answer to an old probe cannot match a new one.
      last_data_time_ = now_();
      probes_.count = 0;
      ScheduleIdleCheck(options_.max_idle_time);
      break;
    case SEND_PROBE:
      SendProbeAsync();
      break;
    case STOP:
      timer_.reset();
      break;
    case INACTIVE:
    case CLOSE_CONNECTION:
      break;
  }
  // Runs last, when state_ is already updated and the new state's timer or probe task has been
  // requested.
  if (state_callback_) state_callback_(state);
}

void RpcKeepAlive::ScheduleIdleCheck(int64_t seconds) {
  if (identity_->self.expired()) identity_->self = weak_from_this();
  boost::shared_ptr<const Identity> identity = identity_;
  // The callback captures the identity, not this object, so a pending timer does not prolong the
  // keep-alive's life.
  timer_ = timers_.Schedule(std::chrono::seconds(seconds), [identity] { OnIdleConnection_(identity); });
}

void RpcKeepAlive::OnIdleConnection_(const boost::shared_ptr<const Identity>& identity) {
  // The locked pointer keeps the object alive until OnIdleConnection returns, even if the state
  // callback drops the last other reference.
  boost::shared_ptr<RpcKeepAlive> alive = identity->self.lock();
  if (!alive) {
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s Ignoring idle timer callback - already destroyed", identity->name.c_str());
    return;
  }
  alive->OnIdleConnection();
}

void RpcKeepAlive::OnIdleConnection() {
  KOVA_RPC_LOG(log_level::kDebug).put("%s OnIdleConnection invoked.", identity_->name.c_str());
  const int64_t elapsed = WholeSeconds(now_() - last_data_time_);
  if (elapsed < options_.max_idle_time) {
    // With max_idle_time 30 and data at 12.5 s, the check at 30 s sees 17 s elapsed and waits 13
    // more; at 43 s it sees 30 and starts probing.
    const int64_t next = options_.max_idle_time - elapsed;
    KOVA_RPC_LOG(log_level::kDebug)
        .put("%s scheduling next idle connection check after %li seconds. Last message was received %li seconds ago.",
             identity_->name.c_str(), next, elapsed);
    ScheduleIdleCheck(next);
    return;
  }
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Connection idle detected. No msg received since %li seconds.", identity_->name.c_str(), elapsed);
  ChangeState(SEND_PROBE);
}

void RpcKeepAlive::SendProbeAsync() {
  boost::weak_ptr<RpcKeepAlive> weak = weak_from_this();
  dispatcher_.Post([weak] {
    boost::shared_ptr<RpcKeepAlive> self = weak.lock();
    if (!self) {
      KOVA_RPC_LOG(log_level::kWarning).put("SendProbeAsync: instance already destroyed");
      return;
    }
    // A matching response may have been handled between the post and this run: the keep-alive
    // is back in MONITOR and a probe now would be answered in the wrong state.
    if (self->state_ != SEND_PROBE) {
      KOVA_RPC_LOG(log_level::kDebug)
          .put("%s Ignoring probe task in %s state", self->identity_->name.c_str(), StateToCStr(self->state_));
      return;
    }
    self->SendProbe();
    // STOP (connection gone) runs no timer.
    if (self->state_ != SEND_PROBE) return;
    // Armed after the send, so the timeout covers the wait for this probe's answer and not the
    // time its task spent queued.
    self->timer_ = self->timers_.Schedule(std::chrono::seconds(self->options_.probe_rsp_timeout),
                                          kova::WeakCallback0<RpcKeepAlive>(&RpcKeepAlive::OnProbeResponseTimeout, self));
  });
}

void RpcKeepAlive::SendProbe() {
  probes_.count += 1;
  probes_.last_sent = now_();
  // Each attempt, retries included, gets a new id, which lets HandleKeepAliveResponse tell the
  // latest probe's answer from an earlier one's.
  probes_.last_id += 2;

  KovaRpcMessage message;
  ostrim::kova::rpc::KeepAliveRequestMsg* request = message.mutable_keep_alive_request();
  request->set_id(probes_.last_id);
  request->set_timestamp(WireNanoseconds(probes_.last_sent));
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Sending probe %lu ts %lu", identity_->name.c_str(), request->id(), request->timestamp());

  boost::shared_ptr<Connection> connection = connection_.lock();
  if (connection) {
    connection->Send(message, RPC_STREAM_PRIORITY_QUILLON);
    return;
  }
  KOVA_RPC_LOG(log_level::kWarning).put("%s connection already closed", identity_->name.c_str());
  // With the connection gone there is nothing left to probe or close, so the callback hears STOP
  // and not CLOSE_CONNECTION.
  ChangeState(STOP);
}

void RpcKeepAlive::OnProbeResponseTimeout() {
  switch (state_) {
    case MONITOR:
      KOVA_RPC_LOG(log_level::kDebug).put(" Received response for the last probe");
      return;
    case SEND_PROBE:
      // The count includes the probe that just timed out: with probe_max_retry 3, three probes go
      // out in total and the third timeout ends the attempts. A value of 0 or 1 allows a single
      // probe.
      if (probes_.count >= options_.probe_max_retry) {
        KOVA_RPC_LOG(log_level::kError)
            .tag("errorCode:RPC31")
            .put("%s attempts exhausted, terminate connection", identity_->name.c_str());
        ChangeState(CLOSE_CONNECTION);
        return;
      }
      KOVA_RPC_LOG(log_level::kWarning)
          .put("%s Last probe sent %li seconds ago has timed out.", identity_->name.c_str(),
               WholeSeconds(now_() - probes_.last_sent));
      KOVA_RPC_LOG(log_level::kInfo).put("%s attempting to send probe again", identity_->name.c_str());
      // Posts directly because ChangeState would refuse SEND_PROBE to SEND_PROBE; the count
      // therefore carries on and the state callback is not called again.
      SendProbeAsync();
      return;
    default:
      KOVA_RPC_LOG(log_level::kError)
          .tag("errorCode:RPC30")
          .put("%s Response timeout is unexpected in %s state", identity_->name.c_str(), StateToCStr(state_));
      return;
  }
}

// Returns false only for a response outside SEND_PROBE, which also stops the keep-alive; a second
// copy of an accepted response falls under this. Mismatched answers during probing return true and
// leave the response timer running.
bool RpcKeepAlive::HandleKeepAliveResponse(const ostrim::kova::rpc::KeepAliveResponseMsg& response) {
  if (state_ != SEND_PROBE) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC30")
        .put("%s Response is unexpected in %s state", identity_->name.c_str(), StateToCStr(state_));
    ChangeState(STOP);
    return false;
  }
  const uint64_t ts = response.has_timestamp() ? response.timestamp() : 0;
  KOVA_RPC_LOG(log_level::kDebug)
      .put("%s Processing response with id %lu ts %lu", identity_->name.c_str(), response.id(), ts);
  // If probe 4 timed out and probe 6 is outstanding, a late answer to 4 ends here and 6 can still
  // be answered.
  if (response.id() != probes_.last_id) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC32")
        .put("%s Received response with unexpected request id: %lu (expected %lu)", identity_->name.c_str(), response.id(),
             probes_.last_id);
    return true;
  }
  const uint64_t expected_ts = WireNanoseconds(probes_.last_sent);
  // The timestamp is optional: without one, the id alone decides. Exact comparison works because
  // both numbers come from converting the same stored last_sent.
  if (response.has_timestamp() && ts != expected_ts) {
    KOVA_RPC_LOG(log_level::kError)
        .tag("errorCode:RPC33")
        .put("%s Received response with unexpected timestamp: %lu (expected %lu)", identity_->name.c_str(), ts, expected_ts);
    return true;
  }
  // Leaving SEND_PROBE cancels the pending response timeout.
  ChangeState(MONITOR);
  return true;
}

}  // namespace rpc
}  // namespace kova
