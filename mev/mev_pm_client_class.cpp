/*
 * Checks and logs calls on the client, then passes them to the MevPmClientImpl it owns, which does
 * the work. Metric sends and deletes build a DataTypeStruct on the heap and go through Send, which
 * turns away a bad key or value and otherwise hands the record on. Collector registrations go
 * through RegisterCollector, which packs the function, its kind and its context into a
 * FuncTypeStruct. Rejected arguments give a warning, plus InvalidParam where the method returns a
 * result code. The full-sync marks skip Send because their key and values are fixed.
 */
#include "mev/mev_pm_client_class.h"

#include <memory>

#include <boost/make_shared.hpp>

#include "mev/log.h"
#include "mev/mev_pm_client_impl.h"

namespace kova {
namespace mev {
namespace {

// Compared with the whole key, case included: "heartbeat" is refused while "worker.heartbeat"
// passes, which SendThreadHeartbeat relies on.
const char kHeartbeatKey[] = "heartbeat";

// Makes a new object on each call, so no two records share options that one of them could change.
// Sends and the delete by key alone use 1, 1, 1; the delete with a list uses 1, 0, 1.
boost::shared_ptr<MetricOptions> Options(uint8_t hasFlag, uint8_t flag, uint8_t passFlag) {
  auto options = boost::make_shared<MetricOptions>();
  options->hasFlag = hasFlag;
  options->flag = flag;
  options->passFlag = passFlag;
  return options;
}

}  // namespace

// Takes the key by value, so a caller can check it first and still move its own copy into Send
// afterwards. "cpu.load" gives 0; "" and "heartbeat" give 1.
int ValidateMetricParam(std::string key) {
  if (key.empty()) {
    KOVA_MEV_LOG(log_level::kWarning).put("MevPmClient::ValidateMetricParam: metricKey NULL");
    return 1;
  }
  if (key == kHeartbeatKey) {
    KOVA_MEV_LOG(log_level::kWarning).put("MevPmClient::ValidateMetricParam: not allow to send process heartbeat via metric");
    return 1;
  }
  return 0;
}

// The key is checked first, so a bad key logs one warning and the list is not looked at.
int ValidateMetricParam(std::string key, boost::shared_ptr<MetricsAgentMessageList> list) {
  if (ValidateMetricParam(std::move(key)) != 0) return 1;
  // The null test has to come first, because empty() is called through the pointer. A missing list
  // and a list without entries are treated alike.
  if (!list || list->empty()) {
    KOVA_MEV_LOG(log_level::kWarning).put("MevPmClient::ValidateMetricParam: number could not be emtpy");
    return 1;
  }
  return 0;
}

// Returns at the first failed test, so one warning is logged per call. The interval must be
// positive because StartMetricCollection turns it into a timer period: "cpu.load" with 1 gives 0,
// with 0 or -5 gives 1.
int ValidateRegistrationParam(std::string key, int intervalSeconds) {
  if (key.empty()) {
    KOVA_MEV_LOG(log_level::kWarning).put("MevPmClient::ValidateRegistrationParam: metricKey NULL");
    return 1;
  }
  if (key == kHeartbeatKey) {
    KOVA_MEV_LOG(log_level::kWarning)
        .put("MevPmClient::ValidateRegistrationParam: not allow to send process heartbeat via metric");
    return 1;
  }
  if (intervalSeconds <= 0) {
    KOVA_MEV_LOG(log_level::kWarning).put("MevPmClient::ValidateRegistrationParam: invalid interval %d", intervalSeconds);
    return 1;
  }
  return 0;
}

MevPmClient::MevPmClient(std::string verticalName) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient INIT");
  // Has to be held by a shared_ptr: StartMetricCollection takes a weak pointer to the
  // implementation from itself, and a running tick locks that pointer to keep the implementation
  // alive.
  impl = boost::make_shared<MevPmClientImpl>(std::move(verticalName));
}

MevPmClient::~MevPmClient() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient DEINIT");
  // Ticks hold the implementation while they run; a destruction from elsewhere waits for them.
  impl->WaitForTicks();
  // Drops this object's reference only. When the destructor runs inside a collector, the tick
  // still holds another one and the implementation goes when that tick ends.
  impl.reset();
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient DEINIT done");
}

void MevPmClient::Start() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient START");
  impl->Start();
}

void MevPmClient::Stop() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient STOP");
  impl->Stop();
}

// Common end of the metric sends and deletes. Takes ownership of `record` in both outcomes, so
// callers allocate it before knowing whether the call is valid and never free it themselves. `op`
// serves only the warning text.
int MevPmClient::Send(const char* op, std::string key, DataTypeStruct* record, bool valid) {
  // Frees the record on the invalid path; release() below gives the pointer up to the
  // implementation on the valid one.
  std::unique_ptr<DataTypeStruct> owned(record);
  if (!valid) {
    KOVA_MEV_LOG(log_level::kWarning).put("MevPmClient::%s: param validation failed.", op);
    return InvalidParam;
  }
  return impl->SendMetric(std::move(key), owned.release());
}

int MevPmClient::SendMetric(std::string key, double value) {
  KOVA_MEV_LOG(log_level::kDebug).put("MevPmClient::SendMetric: %s is %lf", key.c_str(), value);
  // Worked out before the key is moved into Send. Checked after the move, the key could be empty
  // and a good metric would be refused.
  bool valid = ValidateMetricParam(key) == 0;
  auto* record = new DataTypeStruct();
  record->type = MevDataTypeNumerical;
  record->doubleValue = value;
  return Send("SendMetric", std::move(key), record, valid);
}

int MevPmClient::SendMetric(std::string key, bool value) {
  KOVA_MEV_LOG(log_level::kDebug).put("MevPmClient::SendMetric: %s is %d", key.c_str(), value ? 1 : 0);
  bool valid = ValidateMetricParam(key) == 0;
  auto* record = new DataTypeStruct();
  record->type = MevDataTypeBoolean;
  record->boolValue = value;
  return Send("SendMetric", std::move(key), record, valid);
}

// The value is logged before it is moved into the record. An empty string is accepted as a value,
// since only the key is validated.
int MevPmClient::SendMetric(std::string key, std::string value) {
  KOVA_MEV_LOG(log_level::kDebug).put("MevPmClient::SendMetric: %s is %s", key.c_str(), value.c_str());
  bool valid = ValidateMetricParam(key) == 0;
  auto* record = new DataTypeStruct();
  record->type = MevDataTypeString;
  record->stringValue = std::move(value);
  return Send("SendMetric", std::move(key), record, valid);
}

// A null message is logged as "(none)" and makes the call return InvalidParam. A collector that
// returns a null message is treated differently: MetricCollection skips that tick without a
// warning.
int MevPmClient::SendMetric(std::string key, boost::shared_ptr<MetricsAgentMessage> message) {
  KOVA_MEV_LOG(log_level::kDebug)
      .put("MevPmClient::SendMetric: %s is %s", key.c_str(), message ? message->DebugString().c_str() : "(none)");
  bool valid = ValidateMetricParam(key) == 0;
  if (!message) valid = false;
  auto* record = new DataTypeStruct();
  record->type = MevDataTypeMessage;
  record->message = std::move(message);
  record->options = Options(1, 1, 1);
  record->op = MevPmClientOpSend;
  return Send("SendMetric", std::move(key), record, valid);
}

// Fills in the same options as the single-message send and leaves validation to the overload
// below.
int MevPmClient::SendMetric(std::string key, boost::shared_ptr<MetricsAgentMessageList> list) {
  return SendMetric(std::move(key), std::move(list), Options(1, 1, 1));
}

int MevPmClient::SendMetric(std::string key, boost::shared_ptr<MetricsAgentMessageList> list,
                            boost::shared_ptr<MetricOptions> options) {
  KOVA_MEV_LOG(log_level::kDebug).put("MevPmClient::SendMetric: %s", key.c_str());
  // Must run before the list is moved into the record; afterwards the pointer would be empty and
  // the check would fail every time. The options play no part in validity and go on as given.
  bool valid = ValidateMetricParam(key, list) == 0;
  return Send("SendMetric", key, new DataTypeStruct(std::move(list), std::move(options), MevPmClientOpSend), valid);
}

// Carries no options and sets no op, unlike the MetricsAgentMessage overload; those fields keep
// whatever DataTypeStruct starts with.
int MevPmClient::SendMetric(std::string key, boost::shared_ptr<ostrim::kova::mev::AgentsMetricsMsg> message) {
  KOVA_MEV_LOG(log_level::kDebug)
      .put("MevPmClient::SendMetric: %s is %s", key.c_str(), message ? message->DebugString().c_str() : "(none)");
  bool valid = ValidateMetricParam(key) == 0;
  if (!message) valid = false;
  auto* record = new DataTypeStruct();
  record->type = MevDataTypeMpTsdbMessage;
  record->mpTsdbMessage = std::move(message);
  return Send("SendMetric", std::move(key), record, valid);
}

int MevPmClient::DeleteMetric(std::string key) {
  KOVA_MEV_LOG(log_level::kDebug).put("MevPmClient::DeleteMetric: %s", key.c_str());
  // Uses the check on the key alone, because the list of this record is empty on purpose and the
  // list check would refuse it.
  bool valid = ValidateMetricParam(key) == 0;
  return Send("DeleteMetric", key,
              new DataTypeStruct(boost::shared_ptr<MetricsAgentMessageList>(), Options(1, 1, 1), MevPmClientOpDelete),
              valid);
}

// Needs at least one entry: a null or empty list returns InvalidParam and does not fall back to
// deleting by key alone.
int MevPmClient::DeleteMetric(std::string key, boost::shared_ptr<MetricsAgentMessageList> list) {
  KOVA_MEV_LOG(log_level::kDebug).put("MevPmClient::DeleteMetric: %s", key.c_str());
  bool valid = ValidateMetricParam(key, list) == 0;
  return Send("DeleteMetric", key, new DataTypeStruct(std::move(list), Options(1, 0, 1), MevPmClientOpDelete), valid);
}

// The empty name is caught here because the key built from it would be ".heartbeat", which
// ValidateMetricParam accepts.
void MevPmClient::SendThreadHeartbeat(std::string threadName) {
  KOVA_MEV_LOG(log_level::kDebug).put("MevPmClient::SendThreadHeartbeat: thread %s", threadName.c_str());
  if (threadName.empty()) {
    KOVA_MEV_LOG(log_level::kWarning).put("MevPmClient::SendThreadHeartbeat:thread name could not be NULL");
    return;
  }
  // The thread "worker" is sent as the key "worker.heartbeat" with the value true. The result is
  // dropped, so the caller does not learn of a failed send.
  SendMetric(threadName + ".heartbeat", true);
}

// Both numbers must be above zero; if either is not, nothing is started and a heartbeat already
// running is left as it is.
void MevPmClient::StartProcessHeartbeat(int intervalSeconds, int threshold) {
  if (intervalSeconds <= 0 || threshold <= 0) {
    KOVA_MEV_LOG(log_level::kWarning)
        .put("MevPmClient::StartProcessHeartbeat: invalid interval %d threshold %d", intervalSeconds, threshold);
    return;
  }
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient::StartProcessHeartbeat");
  impl->StartProcessHeartbeat(intervalSeconds, threshold);
}

void MevPmClient::StopProcessHeartbeat() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient::StopProcessHeartbeat");
  impl->StopProcessHeartbeat();
}

// Shared by the five Register...Collection methods, each of which passes the MevDataType that
// belongs to its collector type. The pair must match, because MetricCollection picks the function
// out of the variant by that type and boost::get throws on a mismatch.
template <typename F>
void MevPmClient::RegisterCollector(const char* op, std::string key, MevDataType type, F f, void* context,
                                    int intervalSeconds) {
  if (ValidateRegistrationParam(key, intervalSeconds) != 0) {
    KOVA_MEV_LOG(log_level::kWarning).put("MevPmClient::%s: invalid parameters.", op);
    return;
  }
  // An empty boost::function throws when called, so it is refused now and not left to fail at
  // every tick.
  if (f.empty()) {
    KOVA_MEV_LOG(log_level::kWarning).put("MevPmClient::%s: empty callback, nothing registered", op);
    return;
  }
  FuncTypeStruct funcType;
  funcType.type = type;
  funcType.function = std::move(f);
  // Kept as a bare pointer and passed to the collector at each tick, so what it points to must
  // outlive the registration and a tick still running when it is removed.
  funcType.context = context;
  impl->RegisterMetricCollection(std::move(key), funcType, intervalSeconds);
}

void MevPmClient::RegisterStringMetricCollection(std::string key, StringCollector f, void* context,
                                                 int intervalSeconds) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient::RegisterStringMetricCollection: key %s(STRING)", key.c_str());
  RegisterCollector("RegisterStringMetricCollection", std::move(key), MevDataTypeString, std::move(f), context,
                    intervalSeconds);
}

void MevPmClient::RegisterBooleanMetricCollection(std::string key, BooleanCollector f, void* context,
                                                  int intervalSeconds) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient::RegisterBooleanMetricCollection: key %s", key.c_str());
  RegisterCollector("RegisterBooleanMetricCollection", std::move(key), MevDataTypeBoolean, std::move(f), context,
                    intervalSeconds);
}

void MevPmClient::RegisterNumericalMetricCollection(std::string key, NumericalCollector f, void* context,
                                                    int intervalSeconds) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient::RegisterNumericalMetricCollection: key %s", key.c_str());
  RegisterCollector("RegisterNumericalMetricCollection", std::move(key), MevDataTypeNumerical, std::move(f), context,
                    intervalSeconds);
}

void MevPmClient::RegisterMessageMetricCollection(std::string key, MessageCollector f, void* context,
                                                  int intervalSeconds) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient::RegisterMessageMetricCollection: key %s", key.c_str());
  RegisterCollector("RegisterMessageMetricCollection", std::move(key), MevDataTypeMessage, std::move(f), context,
                    intervalSeconds);
}

void MevPmClient::RegisterCombinedMessageMetricCollection(std::string key, MpTsdbCollector f, void* context,
                                                          int intervalSeconds) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient::RegisterCombinedMessageMetricCollection: key %s", key.c_str());
  RegisterCollector("RegisterCombinedMessageMetricCollection", std::move(key), MevDataTypeMpTsdbMessage, std::move(f),
                    context, intervalSeconds);
}

void MevPmClient::UnregisterMetricCollection(std::string key) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient::UnregisterMetricCollection: key %s", key.c_str());
  impl->UnregisterMetricCollection(std::move(key));
}

void MevPmClient::UnregisterMetricCollectionAll() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient::UnregisterMetricCollectionAll");
  impl->UnregisterMetricCollectionAll();
}

void MevPmClient::StartMetricCollection() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient::StartMetricCollection");
  impl->StartMetricCollection();
}

void MevPmClient::StopMetricCollection() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient::StopMetricCollection");
  impl->StopMetricCollection();
}

// Only the callback is checked; the set of events goes on as given, even when empty.
void MevPmClient::RegisterEventNotification(boost::unordered_set<MevEventType> events, MevEventCallback callback) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient::RegisterEventNotification");
  if (callback.empty()) {
    KOVA_MEV_LOG(log_level::kWarning).put("MevPmClient::RegisterEventNotification: empty callback, nothing registered");
    return;
  }
  impl->RegisterEventNotification(std::move(events), std::move(callback));
}

void MevPmClient::UnregisterEventNotification(boost::unordered_set<MevEventType> events) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient::UnregisterEventNotification");
  impl->UnregisterEventNotification(std::move(events));
}

void MevPmClient::UnregisterEventNotificationAll() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient::UnregisterEventNotificationAll");
  impl->UnregisterEventNotificationAll();
}

void MevPmClient::SetProcessName(std::string name) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient::SetProcessName: proc name %s", name.c_str());
  impl->SetProcName(std::move(name));
}

std::string MevPmClient::GetVerticalName() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient::GetVerticalName: vertical name - %s", impl->VerticalName().c_str());
  return impl->VerticalName();
}

// Sends "start" under the key "fullsync", straight to the implementation since the fixed key needs
// no check. The caller is held up by the sleep as well as by the send.
int MevPmClient::StartFullsync() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient::StartFullsync");
  RandomSleep(1000, "millisecond");
  auto* record = new DataTypeStruct();
  record->type = MevDataTypeString;
  record->stringValue = "start";
  return impl->SendMetric("fullsync", record);
}

// Counterpart of StartFullsync with the value "stop" under the same key, but without the sleep
// beforehand.
int MevPmClient::StopFullsync() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient::StopFullsync");
  auto* record = new DataTypeStruct();
  record->type = MevDataTypeString;
  record->stringValue = "stop";
  return impl->SendMetric("fullsync", record);
}

namespace {

// The handler may be registered: given, with a function. Logs its sets under `op`.
bool CheckHandler(const char* op, const boost::shared_ptr<NotificationHandler>& handler) {
  if (!handler || handler->handlerFunc.empty()) {
    KOVA_MEV_LOG(log_level::kWarning).put("MevPmClient::%s: empty callback, nothing registered", op);
    return false;
  }
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient::%s - handlerId %s", op, handler->handlerId.c_str());
  for (const auto& notification : handler->notifications) {
    // Entries of another notification type, and null ones, give a null pointer here and are left
    // out of the log. They do not make the handler invalid.
    auto* collect = dynamic_cast<CollectMetricNotification*>(notification.get());
    if (collect) {
      KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient::%s - metricSetName %s", op, collect->metricSetName.c_str());
    }
  }
  return true;
}

}  // namespace

void MevPmClient::RegisterNotificationHandler(boost::shared_ptr<NotificationHandler> handler) {
  if (CheckHandler("RegisterNotificationHandler", handler)) impl->RegisterNotificationHandler(std::move(handler));
}

// Asks only for a handler, not for a function in it, so one with an empty handlerFunc can be
// passed here although CheckHandler refuses to register it.
void MevPmClient::UnregisterNotificationHandler(boost::shared_ptr<NotificationHandler> handler) {
  if (!handler) {
    KOVA_MEV_LOG(log_level::kWarning).put("MevPmClient::UnregisterNotificationHandler: empty handler, nothing unregistered");
    return;
  }
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClient::UnregisterNotificationHandler - handlerId %s", handler->handlerId.c_str());
  for (const auto& notification : handler->notifications) {
    auto* collect = dynamic_cast<CollectMetricNotification*>(notification.get());
    if (collect) {
      KOVA_MEV_LOG(log_level::kInfo)
          .put("MevPmClient::UnregisterNotificationHandler - metricSetName %s", collect->metricSetName.c_str());
    }
  }
  // Comes last because the handler is moved away; the log lines above still read its id and
  // notifications.
  impl->UnregisterNotificationHandler(std::move(handler));
}

}  // namespace mev
}  // namespace kova
