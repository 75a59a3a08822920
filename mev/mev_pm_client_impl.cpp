/*
 * Puts one client's started state in front of a shared link. SetProcName or, failing that, Start
 * obtains the link from MevPmClientSocket; SendMetric and the heartbeat calls go through it and
 * are refused while `stopped` is true. Event and notification registrations skip both the link and
 * the state check and go straight to MevPmClientRegistryFactory. The process-wide _heartbeatStop
 * lets one client at a time run the heartbeat, and heartbeatStarted marks which client that is.
 * Each client also owns a dispatcher and a timer factory, which the destructor tears down after
 * cancelling the collector timers.
 */
#include "mev/mev_pm_client_impl.h"

#include <memory>

#include <boost/make_shared.hpp>

#include "mev/detail/client_timer_factory_hook.h"
#include "mev/detail/dispatcher_teardown.h"
#include "mev/log.h"
#include "mev/mev_pm_client_socket.h"

namespace kova {
namespace mev {
namespace detail {
namespace {

std::mutex& MakerMutex() {
  static std::mutex m;
  return m;
}
TimerFactoryMaker& Maker() {
  static TimerFactoryMaker maker;
  return maker;
}

}  // namespace

void SetClientTimerFactoryMaker(TimerFactoryMaker maker) {
  std::lock_guard<std::mutex> lock(MakerMutex());
  Maker() = std::move(maker);
}

// The maker runs with the lock held, so it must not call SetClientTimerFactoryMaker or construct
// another client: the mutex is not recursive. Without a maker the factory is an AsioTimerFactory.
boost::shared_ptr<TimerFactory> MakeClientTimerFactory(boost::asio::io_context& io) {
  std::lock_guard<std::mutex> lock(MakerMutex());
  if (Maker()) return Maker()(io);
  return boost::make_shared<AsioTimerFactory>(io);
}

}  // namespace detail

// Shared by all clients in the process. If A starts the heartbeat the flag goes from true to
// false; B's start then finds false and returns without touching the link, until A has stopped it.
std::atomic<bool> MevPmClientImpl::_heartbeatStop{true};

MevPmClientImpl::MevPmClientImpl(std::string verticalName_in) : verticalName(std::move(verticalName_in)) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientImpl INIT %s", verticalName.c_str());
  // The dispatcher has to exist first, because the factory is built on its io service.
  dispatcher.reset(new AsioDispatcher());
  timerFactory = detail::MakeClientTimerFactory(dispatcher->io_service());
}

MevPmClientImpl::~MevPmClientImpl() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientImpl DEINIT");
  // Receives the registrations so that their destructors run after the mutex is released; the
  // timers are cancelled before that, still under the lock.
  std::unordered_map<std::string, boost::shared_ptr<MevMetricsReg>> dropped;
  {
    boost::lock_guard<boost::mutex> lock(registrationsMutex);
    for (auto& entry : registrations) {
      if (entry.second->timer) entry.second->timer->Cancel();
    }
    dropped.swap(registrations);
  }
  dropped.clear();
  // The last holder may be a tick of this client, on its own dispatcher: no tick uses the client
  // any more, and the dispatcher's teardown is handed off instead of joining this thread.
  detail::EndDispatcher(std::move(dispatcher), std::move(timerFactory));
  link.reset();
}

void MevPmClientImpl::Start() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientImpl START");
  if (!stopped.load()) {
    KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientImpl::Start - client %s started", verticalName.c_str());
    return;
  }
  if (!link) {
    KOVA_MEV_LOG(log_level::kInfo)
        .put("MevPmClientImpl::Start: did not set proc name, use vertical name %s", verticalName.c_str());
    link = MevPmClientSocket::GetInstance(verticalName, false);
  }
  // The flag changes only once the link has started, so a concurrent SendMetric gets NotStarted
  // instead of using a link that is not up. If the link's Start throws, the client stays stopped.
  link->Start();
  stopped.store(false);
}

void MevPmClientImpl::Stop() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientImpl STOP");
  if (stopped.load()) {
    KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientImpl::Stop - client %s stopped", verticalName.c_str());
    return;
  }
  // The link cannot be null here, because `stopped` becomes false only after Start has obtained
  // one. The handle is kept after the release, so a later Start uses the same link again.
  link->Stop();
  try {
    // Only once the link has no user left: clients still on it keep one link for the process.
    MevPmClientSocket::ReleaseInstanceIfUnused(link);
  } catch (const std::exception& e) {
    KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientSocket::releaseInstance - caught %s", e.what());
  }
  stopped.store(true);
}

void MevPmClientImpl::SetProcName(std::string name) {
  if (!stopped.load()) {
    KOVA_MEV_LOG(log_level::kInfo)
        .put("MevPmClientImpl::SetProcName - client %s started, it is not allowed to change process name",
             verticalName.c_str());
    return;
  }
  // The first name wins: once a link is held, through an earlier call or through Start, later
  // names are ignored, even after a Stop.
  if (!link) link = MevPmClientSocket::GetInstance(name, true);
}

// Takes ownership of `record` on every path: a refused send deletes it here, otherwise it passes
// to BuildMetric. Callers must not use it after the call, whatever the return value.
int MevPmClientImpl::SendMetric(std::string key, DataTypeStruct* record) {
  if (stopped.load()) {
    delete record;
    KOVA_MEV_LOG(log_level::kInfo)
        .put("MevPmClientImpl::SendMetric - client %s has not been started, could not send metric",
             verticalName.c_str());
    return NotStarted;
  }
  KOVA_MEV_LOG(log_level::kDebug).put("MevPmClientImpl::SendMetric: key %s", key.c_str());
  auto message = BuildMetric(key, record);
  // The vertical is added afterwards because BuildMetric receives only the key and the record.
  message->set_vertical(verticalName);
  KOVA_MEV_LOG(log_level::kDebug).put("MevPmClientImpl::SendMetric: message %s", message->ShortDebugString().c_str());
  return link->SendMetric(message, true);
}

void MevPmClientImpl::StartProcessHeartbeat(int intervalSeconds, int threshold) {
  KOVA_MEV_LOG(log_level::kInfo)
      .put("MevPmClientImpl::StartProcessHeartbeat: interval %d, threshold %d", intervalSeconds, threshold);
  if (stopped.load()) {
    KOVA_MEV_LOG(log_level::kInfo)
        .put("MevPmClientImpl::StartProcessHeartbeat - client %s has not been started, could not start heartbeat",
             verticalName.c_str());
    return;
  }
  // The compare-and-exchange makes the check and the claim one step, so of two clients starting at
  // once exactly one goes on to the link. The loser returns silently.
  bool expected = true;
  if (!_heartbeatStop.compare_exchange_strong(expected, false)) return;
  heartbeatStarted.store(true);
  link->StartProcessHeartbeat(intervalSeconds, threshold);
}

void MevPmClientImpl::StopProcessHeartbeat() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientImpl::StopProcessHeartbeat");
  if (stopped.load()) {
    KOVA_MEV_LOG(log_level::kInfo)
        .put("MevPmClientImpl::StopProcessHeartbeat - client %s has not been started, could not stop heartbeat",
             verticalName.c_str());
    return;
  }
  // Only the client that claimed the heartbeat may stop it; any other would end a heartbeat it
  // does not own. Call this before Stop, since a stopped client returns above without reaching the
  // link.
  if (!heartbeatStarted.load()) return;
  bool expected = false;
  if (!_heartbeatStop.compare_exchange_strong(expected, true)) return;
  heartbeatStarted.store(false);
  link->StopProcessHeartbeat();
}

void MevPmClientImpl::RegisterEventNotification(boost::unordered_set<MevEventType> events,
                                                MevEventCallback callback) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientImpl::RegisterEventNotification");
  // The registry gets a local copy, so the const member stays untouched whatever the call does
  // with its argument. Registering needs no started client.
  std::string vertical = verticalName;
  MevPmClientRegistryFactory::RegisterEvents(vertical, events, std::move(callback));
}

void MevPmClientImpl::UnregisterEventNotification(boost::unordered_set<MevEventType> events) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientImpl::UnregisterEventNotification");
  std::string vertical = verticalName;
  MevPmClientRegistryFactory::UnregisterEvents(vertical, events);
}

void MevPmClientImpl::UnregisterEventNotificationAll() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientImpl::UnregisterEventNotificationAll");
  std::string vertical = verticalName;
  MevPmClientRegistryFactory::UnregisterEventsAll(vertical);
}

void MevPmClientImpl::RegisterNotificationHandler(boost::shared_ptr<NotificationHandler> handler) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientImpl::RegisterNotificationHandler");
  // Unlike the event calls, this passes no vertical name; the handler is all the registry
  // receives.
  MevPmClientRegistryFactory::RegisterNotifications(std::move(handler));
}

void MevPmClientImpl::UnregisterNotificationHandler(boost::shared_ptr<NotificationHandler> handler) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientImpl::UnregisterNotificationHandler");
  MevPmClientRegistryFactory::UnregisterNotifications(std::move(handler));
}

}  // namespace mev
}  // namespace kova
