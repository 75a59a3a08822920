/*
 * Offers a MevPmClient to C callers as plain functions on an opaque handle. A call logs, checks
 * the handle and its pointer arguments, then runs the client method inside Guarded, so that an
 * exception becomes a log line and a failure value. Registrations also wrap the C callback in an
 * adapter, which is held both by the function object given to the client and by process-wide
 * tables keyed by vertical name and guarded by mevClientCbTableMutex. A handle comes from
 * MevPmClientSetup and is valid until MevPmClientDestroy.
 */
#include "mev/mev_pm_client.h"

#include <exception>
#include <string>
#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "mev/log.h"
#include "mev/mev_pm_client_cb_wrapper.h"
#include "mev/mev_pm_client_class.h"
#include "mev/pb_convertor.h"

namespace {

using boost::placeholders::_1;
using kova::log_level::kDebug;
using kova::log_level::kError;
using kova::log_level::kInfo;
using kova::log_level::kWarning;
using kova::mev::MevPmClient;

// Handed to struct2Pb wherever the target message is a MetricsAgentMessage; the two have to change
// together.
const char kMetricsAgentMessage[] = "MetricsAgentMessage";
// -1: a NULL handle, a record that does not convert, or an exception kept inside.
const int kFailed = -1;
// Returned for a NULL argument on a usable handle. The handle is checked first, so a call with
// both NULL handle and NULL key returns kFailed.
const int kInvalidParam = kova::mev::InvalidParam;

// For log lines only: a NULL text is reported by its own warning.
const char* Text(const char* text) { return text ? text : "(null)"; }

// The client of `handle`, or NULL after the error line whose text is all in its tag.
MevPmClient* Client(MevPmClientHandle handle, const char* tag = "MevPmClient is NULL") {
  // NULL is the only bad handle that can be told apart here. Any other value is cast as it is, so
  // a handle must not be used once it has been destroyed.
  if (!handle) {
    KOVA_MEV_LOG(kError).tag(tag).put();
  }
  return static_cast<MevPmClient*>(handle);
}

// False after the warning when `pointer` is NULL.
bool Given(const void* pointer, const char* function, const char* argument) {
  if (pointer) return true;
  KOVA_MEV_LOG(kWarning).put("%s: %s is NULL", function, argument);
  return false;
}

// An empty list may have NULL items, since nothing will be read from it: count 0 with NULL items
// passes, count 3 with NULL items is refused. The single records are not looked at here.
bool ListGiven(const MevMessageStructList* list, const char* function) {
  if (!Given(list, function, "list")) return false;
  return list->count == 0 || Given(list->items, function, "list items");
}

// Runs `body`, keeping every exception inside the C interface.
template <typename Result, typename Body>
Result Guarded(const char* function, Result failed, Body body) {
  // An exception must not unwind into C callers, which cannot handle it. The second handler is
  // needed for thrown objects that do not derive from std::exception. `failed` also fixes the
  // Result type, so what `body` returns has to convert to it.
  try {
    return body();
  } catch (const std::exception& e) {
    KOVA_MEV_LOG(kError).put("%s: exception %s", function, e.what());
  } catch (...) {
    KOVA_MEV_LOG(kError).put("%s: unknown exception", function);
  }
  return failed;
}

template <typename Body>
void GuardedVoid(const char* function, Body body) {
  // The 0 is a dummy that lets a body without a result go through Guarded. Callers of the void
  // functions learn of an exception from the log alone.
  Guarded(function, 0, [&] {
    body();
    return 0;
  });
}

// The converted records of `list`, in order; those that do not convert are left out.
boost::shared_ptr<kova::mev::MetricsAgentMessageList> Convert(const MevMessageStructList& list, bool logEach) {
  // The result can be shorter than the input, even empty: of three records whose second does not
  // convert, the first and third are returned. Each message is newly allocated and shares nothing
  // with the list array itself.
  auto messages = boost::make_shared<kova::mev::MetricsAgentMessageList>();
  for (uint64_t i = 0; i < list.count; ++i) {
    auto message = boost::make_shared<MetricsAgentMessage>();
    if (!kova::mev::PbConvertor::struct2Pb(static_cast<const char*>(list.items[i]), kMetricsAgentMessage,
                                           message.get())) {
      continue;
    }
    // The log text names SendMessageMetricV2, so that function passes true and
    // DeleteMessageMetricPart passes false.
    if (logEach) {
      KOVA_MEV_LOG(kDebug).put("SendMessageMetricV2: message %s", message->ShortDebugString().c_str());
    }
    messages->push_back(std::move(message));
  }
  return messages;
}

// The table's adapter of (vertical, key), made with `fill` when there is none; the new adapter
// for the registration itself.
template <typename Fill>
boost::shared_ptr<MevPmClientMetricCbWrapper> MetricAdapter(MevPmClient& client, const std::string& key, Fill fill) {
  // The adapter is filled before the lock is taken, as no other thread can see it yet. Registering
  // the same key twice leaves the first adapter in the table, while the second registration is
  // bound to the second adapter. Table entry and registration therefore need not be the same
  // object, and changing one does not change the other.
  auto adapter = boost::make_shared<MevPmClientMetricCbWrapper>();
  fill(*adapter);
  std::lock_guard<std::mutex> lock(mevClientCbTableMutex);
  mevClientMetricCbTable[client.GetVerticalName()].emplace(key, adapter);  // an earlier one stays
  return adapter;
}

}  // namespace

MevPmClientHandle MevPmClientSetup(const char* verticalName) {
  KOVA_MEV_LOG(kInfo).put("MevPmClientSetup %s", Text(verticalName));
  if (!Given(verticalName, "MevPmClientSetup", "verticalName")) return nullptr;
  // The caller owns the new client and gives it back through MevPmClientDestroy. If the
  // constructor throws or memory runs out, the caller gets NULL and nothing has to be destroyed.
  return Guarded("MevPmClientSetup", static_cast<MevPmClientHandle>(nullptr),
                 [&] { return static_cast<MevPmClientHandle>(new MevPmClient(verticalName)); });
}

// A NULL handle logs an error and returns before the "done" line. After any other call the handle
// is dead and no further function may be given it.
void MevPmClientDestroy(MevPmClientHandle handle) {
  KOVA_MEV_LOG(kInfo).put("MevPmClientDestroy");
  MevPmClient* client = Client(handle, "Failed to setup MevPmClient");
  if (!client) return;
  GuardedVoid("MevPmClientDestroy", [&] { delete client; });
  KOVA_MEV_LOG(kInfo).put("MevPmClientDestroy done");
}

void Start(MevPmClientHandle handle) {
  KOVA_MEV_LOG(kInfo).put("MevPmClient START");
  if (MevPmClient* client = Client(handle)) GuardedVoid("Start", [&] { client->Start(); });
}

void Stop(MevPmClientHandle handle) {
  KOVA_MEV_LOG(kInfo).put("MevPmClient STOP");
  if (MevPmClient* client = Client(handle)) GuardedVoid("Stop", [&] { client->Stop(); });
  // Logged also for a NULL handle or after an exception, so this line does not prove that the
  // client stopped.
  KOVA_MEV_LOG(kInfo).put("MevPmClient STOP done");
}

// The log line comes before the checks, which is why it goes through Text: `key` may still be NULL
// there. The client's own result code is returned unchanged.
int SendNumericalMetric(MevPmClientHandle handle, const char* key, double value) {
  KOVA_MEV_LOG(kDebug).put("SendNumericalMetric: %s is %lf", Text(key), value);
  MevPmClient* client = Client(handle);
  if (!client) return kFailed;
  if (!Given(key, "SendNumericalMetric", "key")) return kInvalidParam;
  return Guarded("SendNumericalMetric", kFailed, [&] { return client->SendMetric(key, value); });
}

int SendBooleanMetric(MevPmClientHandle handle, const char* key, bool value) {
  KOVA_MEV_LOG(kDebug).put("SendBooleanMetric: %s is %d", Text(key), value ? 1 : 0);
  MevPmClient* client = Client(handle);
  if (!client) return kFailed;
  if (!Given(key, "SendBooleanMetric", "key")) return kInvalidParam;
  // The static type of `value` selects the SendMetric overload, so it has to stay a bool up to
  // this call.
  return Guarded("SendBooleanMetric", kFailed, [&] { return client->SendMetric(key, value); });
}

int SendStringMetric(MevPmClientHandle handle, const char* key, const char* value) {
  KOVA_MEV_LOG(kDebug).put("SendStringMetric: %s is %s", Text(key), Text(value));
  MevPmClient* client = Client(handle);
  if (!client) return kFailed;
  if (!Given(key, "SendStringMetric", "key") || !Given(value, "SendStringMetric", "value")) return kInvalidParam;
  // The explicit std::string matters. A bare const char* converts to bool by a standard
  // conversion, which C++ prefers over the user-defined one to std::string, so the text could be
  // sent as a boolean.
  return Guarded("SendStringMetric", kFailed, [&] { return client->SendMetric(key, std::string(value)); });
}

int SendMessageMetric(MevPmClientHandle handle, const char* key, const void* record) {
  KOVA_MEV_LOG(kDebug).put("SendMessageMetric: %s", Text(key));
  MevPmClient* client = Client(handle);
  if (!client) return kFailed;
  if (!Given(key, "SendMessageMetric", "key")) return kInvalidParam;
  // `record` gets no NULL check of its own and goes to struct2Pb as given. When the conversion
  // reports failure, nothing is sent and the caller gets -1.
  return Guarded("SendMessageMetric", kFailed, [&] {
    auto message = boost::make_shared<MetricsAgentMessage>();
    if (!kova::mev::PbConvertor::struct2Pb(static_cast<const char*>(record), kMetricsAgentMessage, message.get())) {
      return kFailed;
    }
    return client->SendMetric(key, message);
  });
}

int SendMessageMetricV2(MevPmClientHandle handle, const char* key, const MevMessageStructList* list,
                        const MetricOptions* options) {
  KOVA_MEV_LOG(kDebug).put("SendMessageMetricV2: %s", Text(key));
  MevPmClient* client = Client(handle);
  if (!client) return kFailed;
  // The checks short-circuit, so only the first missing argument is logged. `options` is required
  // here, although an empty options pointer is allowed in a DataTypeStruct.
  if (!Given(key, "SendMessageMetricV2", "key") || !ListGiven(list, "SendMessageMetricV2") ||
      !Given(options, "SendMessageMetricV2", "options")) {
    return kInvalidParam;
  }
  return Guarded("SendMessageMetricV2", kFailed, [&] {
    // The copy is owned by a shared pointer, so the caller may change or free its record as soon
    // as this function returns.
    auto copied = boost::make_shared<kova::mev::MetricOptions>();
    copied->hasFlag = options->hasFlag;
    copied->flag = options->flag;
    copied->passFlag = options->passFlag;
    KOVA_MEV_LOG(kDebug).put("SendMessageMetricV2: metric list length %lu", static_cast<unsigned long>(list->count));
    auto messages = Convert(*list, true);
    // Compared with the list length logged above, this shows how many records were dropped: length
    // 3 followed by 2 messages means that one did not convert. The send goes ahead with the rest,
    // even when none are left.
    KOVA_MEV_LOG(kDebug).put("SendMessageMetricV2: %lu messages", static_cast<unsigned long>(messages->size()));
    return client->SendMetric(key, messages, copied);
  });
}

int SendMpTsdbMessageMetric(MevPmClientHandle handle, const char* key, const void* record) {
  KOVA_MEV_LOG(kDebug).put("SendMpTsdbMessageMetric: %s", Text(key));
  MevPmClient* client = Client(handle);
  if (!client) return kFailed;
  if (!Given(key, "SendMpTsdbMessageMetric", "key")) return kInvalidParam;
  return Guarded("SendMpTsdbMessageMetric", kFailed, [&] {
    auto message = boost::make_shared<ostrim::kova::mev::AgentsMetricsMsg>();
    // The type name is read from the message's descriptor, so it includes the package and follows
    // the generated type.
    if (!kova::mev::PbConvertor::struct2Pb(static_cast<const char*>(record),
                                           ostrim::kova::mev::AgentsMetricsMsg::descriptor()->full_name(),
                                           message.get())) {
      return kFailed;
    }
    KOVA_MEV_LOG(kDebug).put("SendMpTsdbMessageMetric: message %s", message->ShortDebugString().c_str());
    return client->SendMetric(key, message);
  });
}

void SendThreadHeartbeat(MevPmClientHandle handle, const char* threadName) {
  KOVA_MEV_LOG(kDebug).put("SendThreadHeartbeat: thread %s", Text(threadName));
  MevPmClient* client = Client(handle);
  // With no result to return, a NULL handle or name shows up only in the log.
  if (!client || !Given(threadName, "SendThreadHeartbeat", "threadName")) return;
  GuardedVoid("SendThreadHeartbeat", [&] { client->SendThreadHeartbeat(threadName); });
}

int DeleteMessageMetric(MevPmClientHandle handle, const char* key) {
  KOVA_MEV_LOG(kDebug).put("DeleteMessageMetric: %s", Text(key));
  MevPmClient* client = Client(handle);
  if (!client) return kFailed;
  if (!Given(key, "DeleteMessageMetric", "key")) return kInvalidParam;
  return Guarded("DeleteMessageMetric", kFailed, [&] { return client->DeleteMetric(key); });
}

int DeleteMessageMetricPart(MevPmClientHandle handle, const char* key, const MevMessageStructList* list) {
  KOVA_MEV_LOG(kDebug).put("DeleteMessageMetricPart: %s", Text(key));
  MevPmClient* client = Client(handle);
  if (!client) return kFailed;
  if (!Given(key, "DeleteMessageMetricPart", "key") || !ListGiven(list, "DeleteMessageMetricPart")) {
    return kInvalidParam;
  }
  // Records that do not convert are left out of the list given to DeleteMetric, and the call goes
  // on with the others.
  return Guarded("DeleteMessageMetricPart", kFailed,
                 [&] { return client->DeleteMetric(key, Convert(*list, false)); });
}

void StartProcessHeartbeat(MevPmClientHandle handle, int intervalSeconds, int threshold) {
  KOVA_MEV_LOG(kInfo).put("StartProcessHeartbeat");
  if (MevPmClient* client = Client(handle)) {
    // Both numbers are passed on unchecked; no range is enforced at this level.
    GuardedVoid("StartProcessHeartbeat", [&] { client->StartProcessHeartbeat(intervalSeconds, threshold); });
  }
}

void StopProcessHeartbeat(MevPmClientHandle handle) {
  KOVA_MEV_LOG(kInfo).put("StopProcessHeartbeat");
  if (MevPmClient* client = Client(handle)) GuardedVoid("StopProcessHeartbeat", [&] { client->StopProcessHeartbeat(); });
}

void RegisterStringMetricCollection(MevPmClientHandle handle, const char* key, MevStringCollectFn collect,
                                    int intervalSeconds) {
  KOVA_MEV_LOG(kInfo).put("RegisterStringMetricCollection: key %s", Text(key));
  MevPmClient* client = Client(handle);
  if (!client || !Given(key, "RegisterStringMetricCollection", "key")) return;
  GuardedVoid("RegisterStringMetricCollection", [&] {
    // The C function sits in the adapter, so the context argument is not needed and is given as
    // nullptr. boost::bind stores a copy of the shared pointer, which keeps the adapter alive for
    // as long as the client holds the function, whatever happens to the table entry.
    auto adapter = MetricAdapter(*client, key, [&](MevPmClientMetricCbWrapper& a) { a.strCb = collect; });
    client->RegisterStringMetricCollection(key, boost::bind(&MevPmClientMetricCbWrapper::StrMetricFunc, adapter, _1),
                                           nullptr, intervalSeconds);
  });
}

void RegisterBooleanMetricCollection(MevPmClientHandle handle, const char* key, MevBoolCollectFn collect,
                                     int intervalSeconds) {
  KOVA_MEV_LOG(kInfo).put("RegistarBooleanMetricCollection: key %s", Text(key));
  MevPmClient* client = Client(handle);
  if (!client || !Given(key, "RegisterBooleanMetricCollection", "key")) return;
  GuardedVoid("RegisterBooleanMetricCollection", [&] {
    // The adapter has a separate slot for each kind of value, so the slot filled here and the
    // member function bound below have to belong together: boolCb with BoolMetricFunc.
    auto adapter = MetricAdapter(*client, key, [&](MevPmClientMetricCbWrapper& a) { a.boolCb = collect; });
    client->RegisterBooleanMetricCollection(
        key, boost::bind(&MevPmClientMetricCbWrapper::BoolMetricFunc, adapter, _1), nullptr, intervalSeconds);
  });
}

void RegisterNumericMetricCollection(MevPmClientHandle handle, const char* key, MevNumericCollectFn collect,
                                     int intervalSeconds) {
  KOVA_MEV_LOG(kInfo).put("RegisterNumbericMetricCollection: key %s", Text(key));
  MevPmClient* client = Client(handle);
  if (!client || !Given(key, "RegisterNumericMetricCollection", "key")) return;
  GuardedVoid("RegisterNumericMetricCollection", [&] {
    // Pairs numCb with NumMetricFunc, by the same rule as the other kinds.
    auto adapter = MetricAdapter(*client, key, [&](MevPmClientMetricCbWrapper& a) { a.numCb = collect; });
    client->RegisterNumericalMetricCollection(
        key, boost::bind(&MevPmClientMetricCbWrapper::NumMetricFunc, adapter, _1), nullptr, intervalSeconds);
  });
}

void RegisterMessageMetricCollection(MevPmClientHandle handle, const char* key, MevMessageCollectFn collect,
                                     MevMessageReleaseFn release, int intervalSeconds) {
  KOVA_MEV_LOG(kInfo).put("RegisterMessageMetricCollection: key %s", Text(key));
  MevPmClient* client = Client(handle);
  if (!client || !Given(key, "RegisterMessageMetricCollection", "key")) return;
  GuardedVoid("RegisterMessageMetricCollection", [&] {
    // The release function is stored in the same adapter as the collect function, so both stay
    // available for as long as the registration exists.
    auto adapter = MetricAdapter(*client, key, [&](MevPmClientMetricCbWrapper& a) {
      a.msgCb = collect;
      a.msgReleaseCb = release;
    });
    client->RegisterMessageMetricCollection(
        key, boost::bind(&MevPmClientMetricCbWrapper::MsgMetricFunc, adapter, _1), nullptr, intervalSeconds);
  });
}

void RegisterCombinedMessageMetricCollection(MevPmClientHandle handle, const char* key, MevMessageCollectFn collect,
                                             MevMessageReleaseFn release, int intervalSeconds) {
  KOVA_MEV_LOG(kInfo).put("RegisterCombinedMessageMetricCollection: key %s", Text(key));
  MevPmClient* client = Client(handle);
  if (!client || !Given(key, "RegisterCombinedMessageMetricCollection", "key")) return;
  GuardedVoid("RegisterCombinedMessageMetricCollection", [&] {
    // Uses its own pair of slots, apart from msgCb and msgReleaseCb, although the C function types
    // are the same. The compiler would not notice a mix-up between the two pairs.
    auto adapter = MetricAdapter(*client, key, [&](MevPmClientMetricCbWrapper& a) {
      a.combinedMsgCb = collect;
      a.combinedMsgReleaseCb = release;
    });
    client->RegisterCombinedMessageMetricCollection(
        key, boost::bind(&MevPmClientMetricCbWrapper::CombinedMsgMetricFunc, adapter, _1), nullptr,
        intervalSeconds);
  });
}

void UnregisterMetricCollection(MevPmClientHandle handle, const char* key) {
  KOVA_MEV_LOG(kInfo).put("UnregisterMetricCollection: key %s", Text(key));
  MevPmClient* client = Client(handle);
  if (!client || !Given(key, "UnregisterMetricCollection", "key")) return;
  GuardedVoid("UnregisterMetricCollection", [&] {
    {
      // The inner block releases the lock before the client is called. Removing the entry does not
      // free an adapter that a registration still holds.
      std::lock_guard<std::mutex> lock(mevClientCbTableMutex);
      // find is used instead of operator[], which would create an empty entry for an unknown
      // vertical. The client is asked to unregister whether or not the table had the key.
      auto vertical = mevClientMetricCbTable.find(client->GetVerticalName());
      if (vertical != mevClientMetricCbTable.end()) vertical->second.erase(key);
    }
    client->UnregisterMetricCollection(key);
  });
}

void UnregisterMetricCollectionAll(MevPmClientHandle handle) {
  KOVA_MEV_LOG(kInfo).put("UnregisterMetricCollectionAll");
  MevPmClient* client = Client(handle);
  if (!client) return;
  GuardedVoid("UnregisterMetricCollectionAll", [&] {
    {
      std::lock_guard<std::mutex> lock(mevClientCbTableMutex);
      // Drops the entries of the whole vertical. Clients with the same vertical name share them,
      // but each registration keeps its own adapter through its bound function.
      mevClientMetricCbTable.erase(client->GetVerticalName());
    }
    client->UnregisterMetricCollectionAll();
  });
}

void StartMetricCollection(MevPmClientHandle handle) {
  KOVA_MEV_LOG(kInfo).put("StartMetricCollection");
  if (MevPmClient* client = Client(handle)) GuardedVoid("StartMetricCollection", [&] { client->StartMetricCollection(); });
}

void StopMetricCollection(MevPmClientHandle handle) {
  KOVA_MEV_LOG(kInfo).put("StopMetricCollection");
  if (MevPmClient* client = Client(handle)) GuardedVoid("StopMetricCollection", [&] { client->StopMetricCollection(); });
}

void RegisterEventNotification(MevPmClientHandle handle, int eventType, MevEventNotifyFn callback) {
  KOVA_MEV_LOG(kInfo).put("RegisterEventNotification: event %d", eventType);
  MevPmClient* client = Client(handle);
  if (!client) return;
  GuardedVoid("RegisterEventNotification", [&] {
    auto adapter = boost::make_shared<MevPmClientEventCbWrapper>();
    // Set before the adapter is shared, so whoever finds it in the table or is called through it
    // sees the callback in place.
    adapter->cb = callback;
    {
      // This scope has to end before the client call. std::mutex is not recursive, so a callback
      // replayed from that call which registers or unregisters through this interface would
      // otherwise deadlock.
      std::lock_guard<std::mutex> lock(mevClientCbTableMutex);
      mevClientEventCbTable[client->GetVerticalName()].emplace(eventType, adapter);  // an earlier one stays
    }
    // A cached event may be replayed to the callback from here: the table lock is not held.
    client->RegisterEventNotification({static_cast<kova::mev::MevEventType>(eventType)},
                                      boost::bind(&MevPmClientEventCbWrapper::EventFunc, adapter, _1));
  });
}

void UnregisterEventNotification(MevPmClientHandle handle, int eventType) {
  KOVA_MEV_LOG(kInfo).put("UnregisterEventNotification: event %d", eventType);
  MevPmClient* client = Client(handle);
  if (!client) return;
  GuardedVoid("UnregisterEventNotification", [&] {
    // The client goes first here, unlike in UnregisterMetricCollection, and the lock is taken only
    // after it returns. If the client throws, the table entry stays.
    client->UnregisterEventNotification({static_cast<kova::mev::MevEventType>(eventType)});
    std::lock_guard<std::mutex> lock(mevClientCbTableMutex);
    auto vertical = mevClientEventCbTable.find(client->GetVerticalName());
    if (vertical != mevClientEventCbTable.end()) vertical->second.erase(eventType);
  });
}

void UnregisterEventNotificationAll(MevPmClientHandle handle) {
  KOVA_MEV_LOG(kInfo).put("UnregisterEventNotificationAll");
  MevPmClient* client = Client(handle);
  if (!client) return;
  GuardedVoid("UnregisterEventNotificationAll", [&] {
    // Same order as for a single event: the client first and without the lock, then the table
    // entries of the vertical.
    client->UnregisterEventNotificationAll();
    std::lock_guard<std::mutex> lock(mevClientCbTableMutex);
    mevClientEventCbTable.erase(client->GetVerticalName());
  });
}

void SetProcessName(MevPmClientHandle handle, const char* name) {
  KOVA_MEV_LOG(kInfo).put("SetProcessName %s", Text(name));
  MevPmClient* client = Client(handle);
  if (!client || !Given(name, "SetProcessName", "name")) return;
  GuardedVoid("SetProcessName", [&] { client->SetProcessName(name); });
}

int StartFullsync(MevPmClientHandle handle) {
  KOVA_MEV_LOG(kInfo).put("StartFullsync");
  MevPmClient* client = Client(handle);
  if (!client) return kFailed;
  // There is no argument to check, so kInvalidParam can come only from the client itself; -1
  // covers a NULL handle and an exception.
  return Guarded("StartFullsync", kFailed, [&] { return client->StartFullsync(); });
}

int StopFullsync(MevPmClientHandle handle) {
  KOVA_MEV_LOG(kInfo).put("StopFullsync");
  MevPmClient* client = Client(handle);
  if (!client) return kFailed;
  return Guarded("StopFullsync", kFailed, [&] { return client->StopFullsync(); });
}
