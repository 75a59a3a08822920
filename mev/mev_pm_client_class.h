// The class interface of the process health client: one client per vertical, started and
// stopped, sending and deleting metrics (each acknowledged by the agent, up to 10 s), thread and
// process heartbeats, full-sync marks, collectors on timers, event callbacks and collect-metric
// handlers. Every client of the process shares one link to the local health agent.
// Threads: any operation from any thread, but Start, Stop and SetProcessName one caller at a
// time per client. Sends block the caller for the acknowledgement. Results are MevPmClientRc
// values; nothing throws for them.
#pragma once

#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/unordered_set.hpp>

#include "metrics_agent_message.pb.h"
#include "mev/mev_builders.h"
#include "mev/mev_event_type.h"
#include "mev/mev_metrics_reg.h"
#include "mev/mev_pm_client_rc.h"
#include "mev/mev_pm_client_registry_factory.h"
#include "mev/notification.h"
#include "ostrim/kova/mev.pb.h"

namespace kova {
namespace mev {

class MevPmClientImpl;

// 0 when `key` may be sent, 1 (with a warning) when it is empty or "heartbeat".
int ValidateMetricParam(std::string key);
// As above, and 1 for an empty (or missing) list.
int ValidateMetricParam(std::string key, boost::shared_ptr<MetricsAgentMessageList> list);
// 0 when `key` may be collected every `intervalSeconds` (> 0).
int ValidateRegistrationParam(std::string key, int intervalSeconds);

class MevPmClient {
 public:
  explicit MevPmClient(std::string verticalName);
  virtual ~MevPmClient();
  MevPmClient(const MevPmClient&) = delete;
  MevPmClient& operator=(const MevPmClient&) = delete;

  void Start();
  void Stop();

  int SendMetric(std::string key, double value);
  int SendMetric(std::string key, bool value);
  int SendMetric(std::string key, std::string value);
  // Keeps a C string from picking the bool overload.
  int SendMetric(std::string key, const char* value) { return SendMetric(std::move(key), std::string(value)); }
  int SendMetric(std::string key, boost::shared_ptr<MetricsAgentMessage> message);
  int SendMetric(std::string key, boost::shared_ptr<MetricsAgentMessageList> list);
  int SendMetric(std::string key, boost::shared_ptr<MetricsAgentMessageList> list,
                 boost::shared_ptr<MetricOptions> options);
  int SendMetric(std::string key, boost::shared_ptr<ostrim::kova::mev::AgentsMetricsMsg> message);
  int DeleteMetric(std::string key);
  int DeleteMetric(std::string key, boost::shared_ptr<MetricsAgentMessageList> list);

  void SendThreadHeartbeat(std::string threadName);
  void StartProcessHeartbeat(int intervalSeconds, int threshold);
  void StopProcessHeartbeat();

  void RegisterStringMetricCollection(std::string key, StringCollector f, void* context, int intervalSeconds);
  void RegisterBooleanMetricCollection(std::string key, BooleanCollector f, void* context, int intervalSeconds);
  void RegisterNumericalMetricCollection(std::string key, NumericalCollector f, void* context, int intervalSeconds);
  void RegisterMessageMetricCollection(std::string key, MessageCollector f, void* context, int intervalSeconds);
  void RegisterCombinedMessageMetricCollection(std::string key, MpTsdbCollector f, void* context,
                                               int intervalSeconds);
  void UnregisterMetricCollection(std::string key);
  void UnregisterMetricCollectionAll();
  void StartMetricCollection();
  void StopMetricCollection();

  void RegisterEventNotification(boost::unordered_set<MevEventType> events, MevEventCallback callback);
  void UnregisterEventNotification(boost::unordered_set<MevEventType> events);
  void UnregisterEventNotificationAll();

  void SetProcessName(std::string name);
  std::string GetVerticalName();

  int StartFullsync();
  int StopFullsync();

  void RegisterNotificationHandler(boost::shared_ptr<NotificationHandler> handler);
  void UnregisterNotificationHandler(boost::shared_ptr<NotificationHandler> handler);

  // The implementation, for the C interface and tests.
  const boost::shared_ptr<MevPmClientImpl>& Impl() const { return impl; }

 private:
  // Validated record types share these.
  int Send(const char* op, std::string key, DataTypeStruct* record, bool valid);
  template <typename F>
  void RegisterCollector(const char* op, std::string key, MevDataType type, F f, void* context, int intervalSeconds);

  boost::shared_ptr<MevPmClientImpl> impl;
};

}  // namespace mev
}  // namespace kova
