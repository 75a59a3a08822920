// The state behind a MevPmClient: its vertical name, started/stopped state, the shared link it
// uses, the process heartbeat it may run, its collector registrations and the dispatcher that
// runs their timers.
// Threads: sends, heartbeats and registrations from any thread; Start, Stop and SetProcName one
// caller at a time. Ticks run on the client's own dispatcher. Nothing here throws for the
// conditions it reports.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/unordered_set.hpp>

#include "common/dispatcher.h"
#include "common/timer.h"
#include "mev/mev_builders.h"
#include "mev/mev_metrics_reg.h"
#include "mev/mev_pm_client_registry_factory.h"
#include "mev/notification.h"

namespace kova {
namespace mev {

class MevPmClientSocket;

class MevPmClientImpl : public boost::enable_shared_from_this<MevPmClientImpl> {
 public:
  explicit MevPmClientImpl(std::string verticalName);
  virtual ~MevPmClientImpl();
  MevPmClientImpl(const MevPmClientImpl&) = delete;
  MevPmClientImpl& operator=(const MevPmClientImpl&) = delete;

  void Start();
  void Stop();
  void SetProcName(std::string name);
  // Sends `record` (allocated with new, always freed here) under `key`, acknowledged.
  int SendMetric(std::string key, DataTypeStruct* record);

  void StartProcessHeartbeat(int intervalSeconds, int threshold);
  void StopProcessHeartbeat();

  void RegisterEventNotification(boost::unordered_set<MevEventType> events, MevEventCallback callback);
  void UnregisterEventNotification(boost::unordered_set<MevEventType> events);
  void UnregisterEventNotificationAll();
  void RegisterNotificationHandler(boost::shared_ptr<NotificationHandler> handler);
  void UnregisterNotificationHandler(boost::shared_ptr<NotificationHandler> handler);

  void RegisterMetricCollection(std::string key, FuncTypeStruct& f, int intervalSeconds);
  void UnregisterMetricCollection(std::string key);
  void UnregisterMetricCollectionAll();
  void StartMetricCollection();
  void StopMetricCollection();
  // One tick of `registration`.
  void MetricCollection(MevMetricsReg* registration);
  // Cancels the collector timers and waits for running ticks, unless called from one of them.
  void WaitForTicks();

  const std::string& VerticalName() const { return verticalName; }
  bool IsStopped() const { return stopped.load(); }
  bool IsCollecting() const { return !collectionStopped.load(); }
  size_t RegistrationCount();
  // The link this client holds (empty before the first SetProcName or Start).
  boost::shared_ptr<MevPmClientSocket> Link() const { return link; }

  // True whenever no process heartbeat runs in the process.
  static std::atomic<bool> _heartbeatStop;

 private:
  // Holds the client and the registration for the tick: a destruction meanwhile frees nothing
  // the tick uses.
  static void Tick(const boost::weak_ptr<MevPmClientImpl>& client, const boost::weak_ptr<MevMetricsReg>& registration);
  // Cancels every collector timer and hands the handles out (registrations lock held).
  std::vector<boost::shared_ptr<Timer>> CancelTimers();

  const std::string verticalName;
  std::atomic<bool> stopped{true};
  std::atomic<bool> collectionStopped{true};
  boost::shared_ptr<TimerFactory> timerFactory;
  std::unique_ptr<AsioDispatcher> dispatcher;
  std::unordered_map<std::string, boost::shared_ptr<MevMetricsReg>> registrations;
  boost::mutex registrationsMutex;
  boost::shared_ptr<MevPmClientSocket> link;
  std::atomic<bool> heartbeatStarted{false};
};

}  // namespace mev
}  // namespace kova
