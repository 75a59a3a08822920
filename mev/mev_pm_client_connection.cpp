/*
 * Turns commands, heartbeats and event registrations into messages with BuildMetric and BuildEvent
 * and passes them to the virtual SendMetric and SendEvent, which a derived class supplies. The
 * constructor creates the dispatcher and builds a timer factory on its io service; Start sets the
 * dispatcher's threads running, and heartbeat ticks are scheduled through that factory. In the
 * other direction, ReceiveRemoteEvents passes each pushed message to MevPmClientRegistryFactory.
 * The heartbeat state is split over two locks, one for the timer handle and one for the threshold
 * and its sending.
 */
#include "mev/mev_pm_client_connection.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "mev/detail/dispatcher_teardown.h"
#include "mev/detail/timer_factory_hook.h"
#include "mev/log.h"
#include "mev/mev_builders.h"
#include "mev/mev_pm_client_registry_factory.h"

namespace kova {
namespace mev {
namespace detail {
namespace {
// A function-local static is built on first use, so the setter also works during another file's
// static initialisation.
std::mutex& MakerMutex() {
  static std::mutex m;
  return m;
}
TimerFactoryMaker& Maker() {
  static TimerFactoryMaker maker;
  return maker;
}
}  // namespace

// Affects only connections constructed afterwards, since the constructor reads the maker once.
// Storing an empty maker brings back the AsioTimerFactory default.
void SetConnectionTimerFactoryMaker(TimerFactoryMaker maker) {
  std::lock_guard<std::mutex> lock(MakerMutex());
  Maker() = std::move(maker);
}
}  // namespace detail

using ostrim::kova::mev::MevClientEventMsg_EventsActionType_EVENTS_ACTION_REGISTER;
using ostrim::kova::mev::MevClientEventMsg_EventsActionType_EVENTS_ACTION_UNREGISTER;

MevPmClientConnection::MevPmClientConnection(std::string procName)
    : procName_(std::move(procName)), dispatcher_(new AsioDispatcher()) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientConnection INIT");
  // The maker is copied under the lock and called after its release, so a maker that itself calls
  // the setter cannot deadlock on this non-recursive mutex.
  detail::TimerFactoryMaker maker;
  {
    std::lock_guard<std::mutex> lock(detail::MakerMutex());
    maker = detail::Maker();
  }
  if (maker) {
    timerFactory_ = maker(dispatcher_->io_service());
  } else {
    timerFactory_ = boost::make_shared<AsioTimerFactory>(dispatcher_->io_service());
  }
}

MevPmClientConnection::~MevPmClientConnection() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientConnection DEINIT");
  // Timers first: their callbacks must not run once the members below are gone.
  {
    std::lock_guard<std::mutex> lock(heartbeatTimerMutex_);
    if (heartbeatTimer_) heartbeatTimer_->Cancel();
    heartbeatTimer_.reset();
  }
  // The last holder may be a tick on this very dispatcher.
  detail::EndDispatcher(std::move(dispatcher_), std::move(timerFactory_));
}

void MevPmClientConnection::Start() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientConnection::Start");
  // With threadSetting_ at its default of 0 this asks for 0 + 1 = 1 thread, so there is still one
  // to run the ticks.
  dispatcher_->RunAsync(static_cast<size_t>(threadSetting_ + 1));
  MevPmClientRegistryFactory::HookConnection(shared_from_this());
}

void MevPmClientConnection::Stop() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientConnection::Stop");
  MevPmClientRegistryFactory::UnhookConnection(this);
  // A dispatcher thread that waited for the dispatcher's threads would be waiting for itself, so
  // on such a thread the stop is requested without the wait.
  if (detail::OnDispatcherThread(*dispatcher_)) {
    dispatcher_->Stop(true);
  } else {
    dispatcher_->StopAndWait(true);
  }
}

std::string MevPmClientConnection::GetProcName() const {
  std::lock_guard<std::mutex> lock(nameMutex_);
  return procName_;
}

MevPmClientRc MevPmClientConnection::SendCommand(std::string command) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientConnection::SendCommand %s", command.c_str());
  // The record passes to BuildMetric, so it must come from new and must not be touched or deleted
  // here afterwards.
  auto* data = new DataTypeStruct();
  data->type = MevDataTypeNoUse;
  return SendMetric(BuildMetric(std::move(command), data), true);
}

MevPmClientRc MevPmClientConnection::SendRegisterEvents(MevEventVector& events) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientConnection::SendRegisterEvents");
  return SendEvent(BuildEvent(events, MevClientEventMsg_EventsActionType_EVENTS_ACTION_REGISTER));
}

MevPmClientRc MevPmClientConnection::SendUnregisterEvents(MevEventVector& events) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientConnection::SendUnregisterEvents");
  return SendEvent(BuildEvent(events, MevClientEventMsg_EventsActionType_EVENTS_ACTION_UNREGISTER));
}

void MevPmClientConnection::StartProcessHeartbeat(int interval, int threshold) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientConnection::StartProcessHeartbeat");
  // A weak reference: the timer must not keep the connection alive.
  boost::weak_ptr<MevPmClientConnection> weak = weak_from_this();
  auto tick = [weak] {
    if (auto strong = weak.lock()) strong->SendHeartbeatMessage();
  };
  // Widened before multiplying: an interval of 30 gives 30,000,000,000 ns, which would overflow a
  // 32-bit int.
  std::chrono::nanoseconds period(static_cast<int64_t>(interval) * 1000000000LL);
  TimerOptions options;
  options.aligned = true;
  boost::shared_ptr<Timer> previous;  // dropped outside the lock
  {
    std::lock_guard<std::mutex> timerLock(heartbeatTimerMutex_);
    previous.swap(heartbeatTimer_);
    heartbeatTimer_ = timerFactory_->ScheduleRepeated(period, tick, options);
  }
  // Recursive because SendHeartbeatThreshold locks it again on this thread. Holding it over the
  // store and the send keeps two concurrent callers from sending each other's value.
  std::lock_guard<std::recursive_mutex> lock(heartbeatMutex_);
  heartbeatThreshold_ = threshold;
  SendHeartbeatThreshold();
}

void MevPmClientConnection::StopProcessHeartbeat() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientConnection::StopProcessHeartbeat: need to stop heartbeat");
  // The handle is swapped out under the lock and cancelled after it, so Cancel never runs here
  // with the mutex held, and a second call finds null and does nothing.
  boost::shared_ptr<Timer> timer;
  {
    std::lock_guard<std::mutex> lock(heartbeatTimerMutex_);
    timer.swap(heartbeatTimer_);
  }
  if (timer) timer->Cancel();
}

void MevPmClientConnection::SendHeartbeatThreshold() {
  std::lock_guard<std::recursive_mutex> lock(heartbeatMutex_);
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientConnection::SendHeartbeatThreshold %d", heartbeatThreshold_);
  auto* data = new DataTypeStruct();
  data->type = MevDataTypeNumerical;
  data->doubleValue = static_cast<double>(heartbeatThreshold_);
  (void)SendMetric(BuildMetric("heartbeat.threshold", data), true);
}

// Called on each tick. It passes withAck as false, unlike the threshold, and drops the result: a
// missed beat is simply followed by the next one.
void MevPmClientConnection::SendHeartbeatMessage() {
  auto* data = new DataTypeStruct();
  data->type = MevDataTypeBoolean;
  data->boolValue = true;
  (void)SendMetric(BuildMetric("heartbeat", data), false);
}

void MevPmClientConnection::ReceiveRemoteEvents(
    google::protobuf::RepeatedPtrField<ostrim::kova::mev::MevServerNotifyMsg> events) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientConnection::ReceiveRemoteEvent");
  // The registry is called synchronously, so the caller's thread is held until the last event has
  // been handled.
  for (auto& event : events) MevPmClientRegistryFactory::NotifyRemoteEvent(event);
}

}  // namespace mev
}  // namespace kova
