// Construction, destruction and the connection state machine of the configuration database
// client.
#include "tarkdb/tarkdb_client.h"

#include <chrono>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/locks.hpp>

#include "runtime/asio_kova_provider.h"
#include "tarkdb/log.h"

namespace kova {
namespace tarkdb {

namespace {
const char kPendingRequestKey[] = "/kova/tarkdb/client/pending_request/count";
const char kStubLabel[] = "tarkdb-client";
}  // namespace

// Doubling from 100 gives 3200 at the sixth delay; the seventh would be 6400 and is held at 5000.
kova::RetryPolicy TarkDbClient::ClientBackOff() {
  return kova::RetryPolicy(std::chrono::milliseconds(100), std::chrono::milliseconds(5000), 2.0,
                           kova::RetryPolicy::kUnlimited);
}

// The switch has no default, so a compiler can warn when a new State lacks a case. A value outside
// the enumeration falls through to "<INVALID>", so the result can go straight into a %s.
const char* to_string(TarkDbClient::State state) {
  switch (state) {
    case TarkDbClient::NONE: return "NONE";
    case TarkDbClient::INIT: return "INIT";
    case TarkDbClient::CONNECTING: return "CONNECTING";
    case TarkDbClient::REQUEST_OPS_STUB: return "REQUEST_OPS_STUB";
    case TarkDbClient::REQUEST_DAEMON_HEALTH_STUB: return "REQUEST_DAEMON_HEALTH_STUB";
    case TarkDbClient::CONNECTED: return "CONNECTED";
    case TarkDbClient::DISCONNECTED: return "DISCONNECTED";
    case TarkDbClient::ERROR: return "ERROR";
  }
  return "<INVALID>";
}

// Stays in INIT and requests nothing: the requests need shared_from_this(), which works only once
// a boost::shared_ptr owns the client. The provider's timers and rpc are kept by address, so they
// must outlive the client.
TarkDbClient::TarkDbClient(const std::string& name, const kova::net::Endpoint& endpoint,
                           kova::AsioKovaProvider& provider, boost::recursive_mutex* lock,
                           bool default_monitor_session, bool setup_monitors_on_connect, bool check_server_schema)
    : name_(name),
      endpoint_(endpoint),
      timers_(&provider.timers()),
      rpc_(provider.rpc()),
      pending_key_(provider.metrics().key(kPendingRequestKey)),
      pending_metric_(pending_key_),
      lock_(lock),
      own_lock_(lock == nullptr),
      default_monitor_session_(default_monitor_session),
      setup_monitors_on_connect_(setup_monitors_on_connect),
      check_server_schema_(check_server_schema) {
  // Must come before the guard below, which dereferences lock_.
  if (own_lock_) lock_ = new boost::recursive_mutex();
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  OnEnter(INIT);
}

// A lock passed in by the caller is left alone. Callbacks still on their way hold only a weak_ptr,
// so they find the client gone and never reach lock_.
TarkDbClient::~TarkDbClient() {
  if (own_lock_) {
    // Keeps lock_ from being deleted while another thread is inside callback_guard_.
    boost::lock_guard<boost::recursive_mutex> guard(callback_guard_);
    delete lock_;
    lock_ = nullptr;
  }
  // The members go in reverse: the retry timer is cancelled, the stubs dropped and the queued
  // modifications discarded without their done callbacks.
}

TarkDbClient::State TarkDbClient::state() const {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  return state_;
}
// Already true while the other two stubs are still being requested, so it does not mean CONNECTED.
bool TarkDbClient::HasDataStub() const {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  return stub_.is_initialized();
}
bool TarkDbClient::HasOpsStub() const {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  return ops_stub_.is_initialized();
}
bool TarkDbClient::HasHealthStub() const {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  return health_stub_.is_initialized();
}

// The caller holds the client lock. A state that leads straight on names its successor in
// next_state_, and the loop takes that step without recursion. A lost connection runs CONNECTED,
// DISCONNECTED, CONNECTING in one call: the first pass enters DISCONNECTED, which sets
// next_state_, and the second enters CONNECTING and returns.
void TarkDbClient::ChangeState(State target) {
  for (;;) {
    if (state_ == target) {
      KOVA_TARKDB_LOG(kova::log_level::kInfo).put("TarkDbClient: won't change state to %s - already there",
                                                  to_string(target));
      return;
    }
    // Runs while state_ still holds the old state, so whatever OnExit calls sees the state being
    // left.
    OnExit(state_);
    KOVA_TARKDB_LOG(kova::log_level::kInfo).put("TarkDbClient: changing state %s to %s", to_string(state_),
                                                to_string(target));
    state_ = target;
    // Cleared before OnEnter, which may set it; clearing it afterwards would lose the follow-up
    // state.
    next_state_ = NONE;
    OnEnter(target);
    if (next_state_ == NONE) return;
    target = next_state_;
  }
}

void TarkDbClient::OnExit(State state) {
  KOVA_TARKDB_LOG(kova::log_level::kDebug).put("TarkDbClient: exiting %s state", to_string(state));
  switch (state) {
    case INIT:
    case DISCONNECTED:
    case ERROR:
      break;
    case CONNECTING:
    case REQUEST_OPS_STUB:
    case REQUEST_DAEMON_HEALTH_STUB:
      // Drops a retry still pending for the state being left, so that it does not ask again for a
      // stub of an earlier step.
      retry_timer_.reset();
      break;
    case CONNECTED:
      KOVA_TARKDB_LOG(kova::log_level::kInfo).put("TarkDbClient is disconnected");
      // The callbacks run before DISCONNECTED is entered: state() still says CONNECTED and the
      // stubs are still held while they are told false.
      NotifyChannelStatus(false);
      break;
    default:
      KOVA_TARKDB_LOG(kova::log_level::kError)
          .tag("TDB102")
          .put("TarkDbClient::OnExit was called with an invalid state %i", static_cast<int>(state));
  }
}

// The three requesting states each start one stub request and return; its answer arrives later in
// the matching Set function, which moves to the next state or schedules a retry.
void TarkDbClient::OnEnter(State state) {
  KOVA_TARKDB_LOG(kova::log_level::kDebug).put("TarkDbClient: entering %s state", to_string(state));
  switch (state) {
    case INIT:
      break;
    case CONNECTING:
      KOVA_TARKDB_LOG(kova::log_level::kDebug).put("TarkDbClient is connecting...");
      retry_timer_.reset();
      stub_retry_policy_ = ClientBackOff();  // each state starts again at the first delay
      RequestStub();
      break;
    case REQUEST_OPS_STUB:
      retry_timer_.reset();
      stub_retry_policy_ = ClientBackOff();
      RequestOpsStub();
      break;
    case REQUEST_DAEMON_HEALTH_STUB:
      retry_timer_.reset();
      stub_retry_policy_ = ClientBackOff();
      RequestDaemonHealthStub();
      break;
    case CONNECTED:
      KOVA_TARKDB_LOG(kova::log_level::kInfo).put("TarkDbClient is connected");
      // Raised before the notification, because the wait in Start checks this counter when it
      // wakes.
      ++connected_entries_;
      {
        boost::lock_guard<boost::mutex> guard(start_mutex_);
        // One waiter at most: a second Start finds the state no longer INIT and returns. The woken
        // thread needs the client lock to go on, so it continues only after this state change has
        // let go of it.
        start_condition_.notify_one();
      }
      if (check_server_schema_) {
        // Closed again on each connection, so that an object count learnt from an earlier one does
        // not let monitors or modifications through before this server has answered.
        schema_gate_open_ = false;
        GetServerSchemaAndVersion();
      } else {
        SetupMonitorsAndSendModify();
      }
      break;
    case DISCONNECTED:
      // Goes before the reset: the close of our own stub would otherwise come back through
      // OnRpcStreamDown_ and throw the next connection attempt back to DISCONNECTED.
      DropDataStubWatch();
      stub_.reset();
      ops_stub_.reset();
      health_stub_.reset();
      // Reconnecting is left to the loop in ChangeState, which picks this up as soon as OnEnter
      // returns.
      next_state_ = CONNECTING;
      break;
    case ERROR:
      KOVA_TARKDB_LOG(kova::log_level::kWarning).put("TarkDbClient is in ERROR state");
      break;
    default:
      KOVA_TARKDB_LOG(kova::log_level::kError)
          .tag("TDB101")
          .put("TarkDbClient::OnEnter was called with an invalid state %i", static_cast<int>(state));
  }
}

// Second half of entering CONNECTED, run directly or, with the schema check on, once the gate no
// longer holds. The state is tested again because the connection may be lost in between. Monitors
// come first, then the channel callbacks, then the queued modifications.
void TarkDbClient::SetupMonitorsAndSendModify() {
  if (state_ != CONNECTED) return;
  if (setup_monitors_on_connect_) {
    held_monitor_setups_.clear();
    SetupMonitors();
  } else {
    // Sessions added while the schema gate was closed start now.
    std::set<uint16_t> held;
    // Swapped into a local set, so the loop is not disturbed if a set-up changes the member, and
    // no VDb stays marked as held.
    held.swap(held_monitor_setups_);
    for (uint16_t vdb_id : held) {
      auto it = monitor_ids_.find(vdb_id);
      // A session removed while it was held has no monitor id any more and is skipped.
      if (it != monitor_ids_.end()) SetupMonitor(vdb_id, it->second);
    }
  }
  NotifyChannelStatus(true);
  SendModifyRequest();
}

// Makes one attempt and reports success or failure through the callback. The creator's own policy
// gets 0 where ClientBackOff passes kUnlimited, as repeating is the job of ScheduleRetry.
template <class Stub>
void TarkDbClient::StartStubCreator(
    const boost::function<void(const boost::optional<Stub>&, kova::rpc::StubCreationStatus)>& callback) {
  kova::rpc::StubFactory& factory = rpc_.stub_factory();
  kova::rpc::RpcChannelOptions options;
  auto creator = boost::make_shared<kova::rpc::StubFactory::StubCreator<Stub>>(
      kStubLabel, endpoint_.uri, kova::rpc::ClientContext(),
      kova::RetryPolicy(std::chrono::milliseconds(1), std::chrono::milliseconds(1), 1.0, 0), -1, factory, options,
      factory.timer_factory());
  // Held over all three calls; the callback is in place before the request starts, so an answer
  // cannot arrive without a receiver.
  boost::lock_guard<boost::mutex> guard(creator->mutex());
  creator->SetCallback(callback);
  creator->ScheduleTimeoutTimer();
  creator->DoRequestChannel();
}

// Binds a weak_ptr, as do the two requests below, so a pending request does not keep the client
// alive. shared_from_this() throws when no shared_ptr owns the client.
void TarkDbClient::RequestStub() {
  KOVA_TARKDB_LOG(kova::log_level::kDebug).put("TarkDbClient: requesting stub to %s", endpoint_.uri.c_str());
  StartStubCreator<ostrim::kova::tarkdb::TarkDb::Stub>(boost::bind(
      &TarkDbClient::SetStub_, boost::weak_ptr<TarkDbClient>(shared_from_this()), boost::placeholders::_1,
      boost::placeholders::_2));
}

void TarkDbClient::RequestOpsStub() {
  KOVA_TARKDB_LOG(kova::log_level::kDebug).put("TarkDbClient: requesting ops stub to %s", endpoint_.uri.c_str());
  StartStubCreator<ostrim::kova::tarkdb::TarkDbOps::Stub>(boost::bind(
      &TarkDbClient::SetOpsStub_, boost::weak_ptr<TarkDbClient>(shared_from_this()), boost::placeholders::_1,
      boost::placeholders::_2));
}

void TarkDbClient::RequestDaemonHealthStub() {
  KOVA_TARKDB_LOG(kova::log_level::kDebug)
      .put("TarkDbClient: requesting daemon health stub to %s", endpoint_.uri.c_str());
  StartStubCreator<ostrim::kova::daemon::DaemonHealth::Stub>(boost::bind(
      &TarkDbClient::SetDaemonHealthStub_, boost::weak_ptr<TarkDbClient>(shared_from_this()),
      boost::placeholders::_1, boost::placeholders::_2));
}

// `format` must take a %s and then a %li, for the endpoint and the delay in milliseconds. Each
// call advances the back-off, so repeated failures within one state wait longer and longer. The
// new timer replaces the one in retry_timer_.
void TarkDbClient::ScheduleRetry(void (*trampoline)(const boost::weak_ptr<TarkDbClient>&), const char* format,
                                 kova::LibraryLogLevel level) {
  long delay = static_cast<long>(stub_retry_policy_.NextDelay().count());
  KOVA_TARKDB_LOG(level).put(format, endpoint_.uri.c_str(), delay);
  retry_timer_ = timers_->Schedule(std::chrono::milliseconds(delay),
                                   boost::bind(trampoline, boost::weak_ptr<TarkDbClient>(shared_from_this())));
}

void TarkDbClient::SetStub(const boost::optional<ostrim::kova::tarkdb::TarkDb::Stub>& stub,
                           kova::rpc::StubCreationStatus status) {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  // A created status with an empty stub counts as a failure too. The state stays as it is, and the
  // retry asks again.
  if (status != kova::rpc::STUB_CREATED || !stub) {
    ScheduleRetry(&TarkDbClient::RequestStub_, "TarkDbClient: failed to get stub to %s, retrying in %li ms...",
                  kova::log_level::kWarning);
    return;
  }
  KOVA_TARKDB_LOG(kova::log_level::kDebug).put("TarkDbClient: got stub to %s", endpoint_.uri.c_str());
  DropDataStubWatch();
  stub_ = stub;
  // The data stub is the only one given a stream-down watch here, so the loss of the connection is
  // noticed through it. It is set before the state change, so a loss during the two later steps
  // also leads to DISCONNECTED.
  stub_->SetOnStreamDown(boost::bind(&TarkDbClient::OnRpcStreamDown_, boost::weak_ptr<TarkDbClient>(shared_from_this()),
                                     boost::placeholders::_1));
  ChangeState(REQUEST_OPS_STUB);
}

void TarkDbClient::SetOpsStub(const boost::optional<ostrim::kova::tarkdb::TarkDbOps::Stub>& stub,
                              kova::rpc::StubCreationStatus status) {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  // The data stream may go down while this request is out; the client is then back in CONNECTING,
  // and taking the late answer would skip the data stub.
  if (state_ != REQUEST_OPS_STUB) {
    KOVA_TARKDB_LOG(kova::log_level::kDebug)
        .put("TarkDbClient: not in REQUEST_OPS_STUB state. Ignoring SetOpsStub callback");
    return;
  }
  if (status != kova::rpc::STUB_CREATED || !stub) {
    ScheduleRetry(&TarkDbClient::RequestOpsStub_,
                  "TarkDbClient: failed to get ops stub to %s, retrying in %li ms...", kova::log_level::kDebug);
    return;
  }
  KOVA_TARKDB_LOG(kova::log_level::kDebug).put("TarkDbClient: got ops stub to %s", endpoint_.uri.c_str());
  ops_stub_ = stub;
  ChangeState(REQUEST_DAEMON_HEALTH_STUB);
}

void TarkDbClient::SetDaemonHealthStub(const boost::optional<ostrim::kova::daemon::DaemonHealth::Stub>& stub,
                                       kova::rpc::StubCreationStatus status) {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  if (state_ != REQUEST_DAEMON_HEALTH_STUB) {
    KOVA_TARKDB_LOG(kova::log_level::kDebug)
        .put("TarkDbClient: not in REQUEST_DAEMON_HEALTH_STUB state. Ignoring SetDaemonHealthStub callback");
    return;
  }
  if (status != kova::rpc::STUB_CREATED || !stub) {
    ScheduleRetry(&TarkDbClient::RequestDaemonHealthStub_,
                  "TarkDbClient: failed to get daemon health stub to %s, retrying in %li ms...",
                  kova::log_level::kDebug);
    return;
  }
  KOVA_TARKDB_LOG(kova::log_level::kDebug).put("TarkDbClient: got daemon health stub to %s", endpoint_.uri.c_str());
  health_stub_ = stub;
  // The data and ops stubs were stored by the two steps before, so CONNECTED is entered with all
  // three held.
  ChangeState(CONNECTED);
}

// A stub the client lets go itself closes its stream with reason 5; that is no loss of the
// connection, so its watch goes first.
void TarkDbClient::DropDataStubWatch() {
  if (stub_) stub_->SetOnStreamDown(boost::function<void(kova::rpc::CloseReason)>());
}

void TarkDbClient::NotifyChannelStatus(bool up) {
  // Goes by index and reads the size on each turn, because a callback added meanwhile may
  // reallocate the vector and would invalidate iterators. One added this way is also reached by
  // this loop.
  for (size_t i = 0; i < channel_status_callbacks_.size(); ++i) {
    // Copied: a callback may add another one while it runs.
    ChannelStatusCallback callback = channel_status_callbacks_[i];
    callback(up);
  }
}

void TarkDbClient::AddChannelStatusCallback(const ChannelStatusCallback& callback) {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  // Calling an empty boost::function throws, so it is refused here rather than failing at the next
  // status change.
  if (callback.empty()) {
    KOVA_TARKDB_LOG(kova::log_level::kWarning).put("TarkDbClient: ignoring empty channel status callback");
    return;
  }
  channel_status_callbacks_.push_back(callback);
  // Tells the new callback the present situation at once, under the client lock. The value says
  // whether the data stub is held, which is so from REQUEST_OPS_STUB on.
  callback(stub_.is_initialized());
}

// Has an effect only once, since INIT is not entered again after a loss; from then on the client
// reconnects by itself.
void TarkDbClient::StartAsync() {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  if (state_ != INIT) {
    KOVA_TARKDB_LOG(kova::log_level::kWarning)
        .put("TarkDbClient is already trying to connect (state: %s)", to_string(state_));
    return;
  }
  ChangeState(CONNECTING);
}

void TarkDbClient::Start() {
  boost::unique_lock<boost::recursive_mutex> guard(*lock_);
  if (state_ != INIT) {
    KOVA_TARKDB_LOG(kova::log_level::kWarning)
        .put("TarkDbClient is already trying to connect (state: %s)", to_string(state_));
    return;
  }
  // Read before ChangeState, so a connection completed within that call already counts and the
  // wait returns at once. With 0 read here, the first CONNECTED entry makes it 1 and ends the
  // wait. There is no time-out: failed stub requests are retried without limit.
  const uint64_t entries = connected_entries_;
  ChangeState(CONNECTING);
  // Woken by the CONNECTED entry; the wait releases the one level of the lock taken here.
  start_condition_.wait(guard, [this, entries] { return connected_entries_ != entries; });
}

void TarkDbClient::RequestStub_(const boost::weak_ptr<TarkDbClient>& weak) {
  boost::shared_ptr<TarkDbClient> self = weak.lock();
  if (!self) {
    KOVA_TARKDB_LOG(kova::log_level::kDebug).put("TarkDbClient::RequestStub: ignoring callback, client is already destroyed");
    return;
  }
  // Declared after `self`, so it is released first. If `self` is the last owner, the client and
  // its lock are destroyed only after the unlock.
  boost::lock_guard<boost::recursive_mutex> guard(*self->lock_);
  // An expiry already queued when CONNECTING was left: a second data stub would restart the
  // connection.
  if (self->state_ != CONNECTING) {
    KOVA_TARKDB_LOG(kova::log_level::kDebug)
        .put("TarkDbClient::RequestStub: ignoring callback in %s state", to_string(self->state_));
    return;
  }
  self->RequestStub();
}

void TarkDbClient::RequestOpsStub_(const boost::weak_ptr<TarkDbClient>& weak) {
  boost::shared_ptr<TarkDbClient> self = weak.lock();
  if (!self) {
    KOVA_TARKDB_LOG(kova::log_level::kDebug)
        .put("TarkDbClient::RequestOpsStub: ignoring callback, client is already destroyed");
    return;
  }
  boost::lock_guard<boost::recursive_mutex> guard(*self->lock_);
  self->RequestOpsStub();
}

void TarkDbClient::RequestDaemonHealthStub_(const boost::weak_ptr<TarkDbClient>& weak) {
  boost::shared_ptr<TarkDbClient> self = weak.lock();
  if (!self) {
    KOVA_TARKDB_LOG(kova::log_level::kDebug)
        .put("TarkDbClient::RequestDaemonHealthStub: ignoring callback, client is already destroyed");
    return;
  }
  boost::lock_guard<boost::recursive_mutex> guard(*self->lock_);
  self->RequestDaemonHealthStub();
}

// Target of the stub creator's callback. It takes no lock itself; holding `self` keeps the client
// alive while SetStub locks and works.
void TarkDbClient::SetStub_(const boost::weak_ptr<TarkDbClient>& weak,
                            const boost::optional<ostrim::kova::tarkdb::TarkDb::Stub>& stub,
                            kova::rpc::StubCreationStatus status) {
  boost::shared_ptr<TarkDbClient> self = weak.lock();
  if (!self) {
    KOVA_TARKDB_LOG(kova::log_level::kDebug).put("TarkDbClient::SetStub: ignoring callback, client is already destroyed");
    return;
  }
  self->SetStub(stub, status);
}

void TarkDbClient::SetOpsStub_(const boost::weak_ptr<TarkDbClient>& weak,
                               const boost::optional<ostrim::kova::tarkdb::TarkDbOps::Stub>& stub,
                               kova::rpc::StubCreationStatus status) {
  boost::shared_ptr<TarkDbClient> self = weak.lock();
  if (!self) {
    KOVA_TARKDB_LOG(kova::log_level::kDebug)
        .put("TarkDbClient::SetOpsStub: ignoring callback, client is already destroyed");
    return;
  }
  self->SetOpsStub(stub, status);
}

// Failures pass through here as well, since SetDaemonHealthStub decides from the status whether to
// retry.
void TarkDbClient::SetDaemonHealthStub_(const boost::weak_ptr<TarkDbClient>& weak,
                                        const boost::optional<ostrim::kova::daemon::DaemonHealth::Stub>& stub,
                                        kova::rpc::StubCreationStatus status) {
  boost::shared_ptr<TarkDbClient> self = weak.lock();
  if (!self) {
    KOVA_TARKDB_LOG(kova::log_level::kDebug)
        .put("TarkDbClient::SetDaemonHealthStub: ignoring callback, client is already destroyed");
    return;
  }
  self->SetDaemonHealthStub(stub, status);
}

// The reason is only logged; each one leads to a reconnect. By the time the lock is released the
// old stubs are gone and a new data stub has been requested.
void TarkDbClient::OnRpcStreamDown_(const boost::weak_ptr<TarkDbClient>& weak, kova::rpc::CloseReason reason) {
  boost::shared_ptr<TarkDbClient> self = weak.lock();
  if (!self) {
    KOVA_TARKDB_LOG(kova::log_level::kDebug).put("TarkDbClient is already destroyed");
    return;
  }
  boost::lock_guard<boost::recursive_mutex> guard(*self->lock_);
  KOVA_TARKDB_LOG(kova::log_level::kDebug).put("TarkDbClient::OnRpcStreamDown: %s", kova::rpc::CloseReasonToCStr(reason));
  self->ChangeState(DISCONNECTED);
}

std::string ObjectTypeName(int type) {
  const std::string& name = ostrim::kova::tarkdb::ObjectType_Name(static_cast<ostrim::kova::tarkdb::ObjectType>(type));
  // Protobuf returns an empty name for a number without an enumerator, as may come from a server
  // with newer types; 9999 would then read "9999".
  if (!name.empty()) return name;
  return std::to_string(type);
}

}  // namespace tarkdb
}  // namespace kova
