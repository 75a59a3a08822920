/*
 * Links event callbacks and metric-set handlers to the agent's pushes, and turns changes of the
 * registered entries into the register and unregister messages for the agent. An operation that
 * changes registrations edits the entries under registryFactoryMutex, gathers a list of items,
 * releases that lock and only then sends. A push travels the other way: entries of its event type
 * are notified, then its type and time are cached for later registrants, while a collect request
 * is grouped by handler and started as tasks. Entries outlive a lost connection, so hooking a
 * link, or its coming up, sends the remote registrations again.
 */
#include "mev/mev_pm_client_registry_factory.h"

#include <algorithm>
#include <iterator>
#include <set>

#include <boost/container/small_vector.hpp>
#include <boost/make_shared.hpp>

#include "mev/log.h"
#include "mev/mev_builders.h"
#include "mev/mev_pm_client_connection.h"
#include "mev/mev_pm_client_notification_registry_entry.h"

namespace kova {
namespace mev {
namespace {

// Use the pointer only inside the statement that contains the macro: a string returned by value is
// destroyed at the end of the full expression, so a stored pointer would dangle.
#define EVENT_NAME(e) (MevEventTypeConverter::ToString(e).c_str())

}  // namespace

std::mutex MevPmClientRegistryFactory::instMutex;
// Guards the entries and the event cache. It may be held while connectionMutex is taken, but it is
// released before sendMutex is taken; keep that order when adding an operation.
std::mutex MevPmClientRegistryFactory::registryFactoryMutex;
boost::shared_ptr<MevPmClientRegistryFactory> MevPmClientRegistryFactory::instance;

// Builds a fresh record for this one entry, so callbacks of different entries never share a
// record. The switch works on the raw protobuf type, while the record carries the converted one.
void MevPmClientEventRegistryEntry::Notify(const ostrim::kova::mev::MevServerNotifyMsg& msg) const {
  MevEventType converted = MevEventTypeConverter::ConvertType(msg.type());
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientEventRegistryEntry::Notify: event %s", EVENT_NAME(converted));
  boost::shared_ptr<MevEventNotify> record;
  switch (static_cast<int>(msg.type())) {
    case 1:
    case 7:
    case 8:
      record = boost::make_shared<MevEventNotify>();
      record->eventType = converted;
      break;
    case 9:
      record = boost::make_shared<MevEventNotify>();
      record->eventType = ProfileChange;
      // The detail is copied into a message of its own, so a callback may keep the record after
      // the pushed message is gone.
      record->profileDetail =
          boost::make_shared<ostrim::kova::mev::MevPluginProfileDetailMsg>(msg.profile_detail());
      break;
    case 10:
      // Entries are selected by event type alone, so the vertical has to be compared here. With
      // entries for verticals "a" and "b", a result for "b" reaches the callback of "b" only.
      if (msg.fullsync_result_detail().vertical() != name) return;
      record = boost::make_shared<MevEventNotify>();
      record->eventType = FullsyncResult;
      record->fullsyncResultDetail =
          boost::make_shared<ostrim::kova::mev::MevFullsyncResultDetailMsg>(msg.fullsync_result_detail());
      break;
    default:
      return;
  }
  record->timestamp = msg.timestamp();
  callback(record);  // an empty callback throws boost::bad_function_call
}

// Keeps at most one record per event type. With (100, A) and (200, B) cached, recording A at 300
// leaves B at 200 followed by A at 300.
void MevPmClientRemoteEventRuntimeCache::RecordEvent(const uint64_t& timestamp, const MevEventType& event) {
  KOVA_MEV_LOG(log_level::kInfo)
      .put("MevPmClientRemoteEventRuntimeCache::RecordEvent: event %s, timestamp %lu", EVENT_NAME(event),
           static_cast<unsigned long>(timestamp));
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientRemoteEventRuntimeCache::ClearEvent: event %s", EVENT_NAME(event));
  // The record of a type already cached is moved to its new time stamp in place (no new node).
  auto& byEvent = records_.get<1>();
  auto it = byEvent.find(event);
  if (it != byEvent.end()) {
    // The time stamp is the key of the ordered index, so it has to change through modify, which
    // puts the record in its new place. A plain insert would be refused by the unique event index
    // and leave the old time.
    byEvent.modify(it, [&](EventRecord& r) { r.timestamp = timestamp; });
    return;
  }
  records_.insert(EventRecord{timestamp, event});
}

void MevPmClientRemoteEventRuntimeCache::ClearEvent(const MevEventType& event) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientRemoteEventRuntimeCache::ClearEvent: event %s", EVENT_NAME(event));
  // Erases by key through the event index; a type that is not cached is simply left at zero erased
  // records.
  records_.get<1>().erase(event);
}

// Walks the time-ordered index and returns copies, so the result stays valid whatever happens to
// the cache later.
std::vector<MevPmClientRemoteEventRuntimeCache::EventRecord> MevPmClientRemoteEventRuntimeCache::GetEventsCached()
    const {
  std::vector<EventRecord> out;
  for (const EventRecord& record : records_.get<0>()) {
    KOVA_MEV_LOG(log_level::kInfo)
        .put("MevPmClientRemoteEventRuntimeCache::GetEventsCached: cached event %s", EVENT_NAME(record.event));
    out.push_back(record);
  }
  return out;
}

boost::shared_ptr<MevPmClientRegistryFactory> MevPmClientRegistryFactory::GetInstance() {
  std::lock_guard<std::mutex> lock(instMutex);
  if (!instance) instance = boost::make_shared<MevPmClientRegistryFactory>();
  return instance;
}

// Adds the entry and returns what the agent has to be told about it, which may be nothing. The
// caller holds registryFactoryMutex and does the sending.
MevEventVector MevPmClientRegistryFactory::InsertEntry(EntryPtr entry) {
  KOVA_MEV_LOG(log_level::kInfo)
      .put("MevPmClientRegistryFactory::InsertEntry: entry key %s, entry name %s", EVENT_NAME(entry->event),
           entry->name.c_str());
  // Counted before the insert, so 0 means this is the first entry of its type. If two verticals
  // register the same event, the first call sees 0 and yields an item, the second sees 1 and
  // yields none. Metric sets skip this test, because each is announced by its own name.
  size_t count = registry.get<ByEvent>().count(entry->event);
  registry.insert(entry);
  MevEventVector items;
  if (entry->kind == 1) {
    KOVA_MEV_LOG(log_level::kInfo)
        .put("MevPmClientRegistryFactory::InsertEntry: registering for metric set name %s", entry->name.c_str());
    items.push_back(MevEvent{entry->event, {entry->name}});
  } else if (count == 0) {
    KOVA_MEV_LOG(log_level::kInfo)
        .put("MevPmClientRegistryFactory::InsertEntry: registering for event %s", EVENT_NAME(entry->event));
    items.push_back(MevEvent{entry->event, {}});
  }
  return items;
}

// Removes at most one entry that matches both type and name, and returns the unregistration it
// calls for. An unknown pair changes nothing and gives an empty list.
MevEventVector MevPmClientRegistryFactory::EraseEntry(const MevEventType& event, std::string& name) {
  KOVA_MEV_LOG(log_level::kInfo)
      .put("MevPmClientRegistryFactory::EraseEntry: entry key %s, entry name %s", EVENT_NAME(event), name.c_str());
  auto& index = registry.get<ByEvent>();
  auto range = index.equal_range(event);
  // Taken before the erase, so 1 means that the entry about to go is the last of its type. With 2
  // entries the agent still has to push the event for the other one, and no item is made.
  size_t count = static_cast<size_t>(std::distance(range.first, range.second));
  KOVA_MEV_LOG(log_level::kInfo)
      .put("MevPmClientRegistryFactory::EraseEntry: entry key %s, range distance %lu", EVENT_NAME(event),
           static_cast<unsigned long>(count));
  MevEventVector items;
  for (auto it = range.first; it != range.second; ++it) {
    if ((*it)->name != name) continue;
    // This copy keeps the entry alive after the erase, because its kind is still read below.
    EntryPtr entry = *it;
    KOVA_MEV_LOG(log_level::kInfo)
        .put("MevPmClientRegistryFactory::EraseEntry: found entry key %s, entry name %s, erase it", EVENT_NAME(event),
             name.c_str());
    index.erase(it);
    if (entry->kind == 1) {
      KOVA_MEV_LOG(log_level::kInfo)
          .put("MevPmClientRegistryFactory::InsertEntry: unregistering for metric set name %s", name.c_str());
      items.push_back(MevEvent{event, {name}});
    } else if (count == 1) {
      KOVA_MEV_LOG(log_level::kInfo)
          .put("MevPmClientRegistryFactory::InsertEntry: unregistering for event %s", EVENT_NAME(event));
      items.push_back(MevEvent{event, {}});
    }
    // The erase has invalidated the iterator, so the loop must end here and not step on.
    break;
  }
  return items;
}

// Removes the entries under this name, then reports the event types that have no entry left. If
// "a" holds X and Y and "b" holds X, erasing "a" returns only Y.
MevEventVector MevPmClientRegistryFactory::EraseEntries(std::string& name) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientRegistryFactory::EraseEntries: entry name %s", name.c_str());
  auto& index = registry.get<ByName>();
  auto range = index.equal_range(name);
  std::vector<MevEventType> types;
  for (auto it = range.first; it != range.second;) {
    KOVA_MEV_LOG(log_level::kInfo)
        .put("MevPmClientRegistryFactory::EraseEntries: found entry key %s, entry name %s, erase it",
             EVENT_NAME((*it)->event), name.c_str());
    // Each type is noted once, and before the erase, since the iterator can no longer be read
    // afterwards. The remaining entries are counted in a second pass, when the whole name is gone.
    if (std::find(types.begin(), types.end(), (*it)->event) == types.end()) types.push_back((*it)->event);
    it = index.erase(it);
  }
  MevEventVector items;
  for (MevEventType type : types) {
    if (registry.get<ByEvent>().count(type) != 0) continue;
    KOVA_MEV_LOG(log_level::kInfo)
        .put("MevPmClientRegistryFactory::InsertEntry: send unregistration forevent %s", EVENT_NAME(type));
    items.push_back(MevEvent{type, {}});
  }
  return items;
}

// Rebuilds the full list of remote registrations from the entries, for a link that has been hooked
// or has come up. Ordinary events appear once however many verticals want them; metric sets give
// one item per entry, as the agent needs the names.
MevEventVector MevPmClientRegistryFactory::GetRemoteEvents() {
  MevEventVector items;
  boost::unordered_set<int32_t> seen;
  for (const EntryPtr& entry : registry) {
    if (!MevEventTypeConverter::IsRemote(entry->event)) continue;
    KOVA_MEV_LOG(log_level::kInfo)
        .put("MevPmClientRegistryFactory::GetRemoteEvents: remote event %s", EVENT_NAME(entry->event));
    if (entry->event == CollectMetric) {
      KOVA_MEV_LOG(log_level::kInfo)
          .put("MevPmClientRegistryFactory::GetRemoteEvents: registered metric set name %s", entry->name.c_str());
      items.push_back(MevEvent{CollectMetric, {entry->name}});
    } else if (seen.insert(entry->event).second) {
      items.push_back(MevEvent{entry->event, {}});
    }
  }
  return items;
}

// Delivers an event raised in this process. The caller holds registryFactoryMutex.
void MevPmClientRegistryFactory::NotifyLocalEvent(const MevEventType& event, uint64_t timestamp) {
  KOVA_MEV_LOG(log_level::kInfo)
      .put("MevPmClientRegistryFactory::NotifyLocalEvent: event %s, timestamp %lu", EVENT_NAME(event),
           static_cast<unsigned long>(timestamp));
  // The event is dressed as an agent message, so local and pushed events go through the same
  // Notify.
  ostrim::kova::mev::MevServerNotifyMsg msg;
  msg.set_type(MevEventTypeConverter::ToPbType(event));
  msg.set_timestamp(timestamp);
  auto range = registry.get<ByEvent>().equal_range(event);
  // Copies, so a callback's exception or a change of the registry cannot break the walk.
  std::vector<EntryPtr> entries(range.first, range.second);
  for (const EntryPtr& entry : entries) entry->Notify(msg);
  // Recorded after the callbacks, so a vertical that registers later gets the event replayed.
  remoteEventCache.RecordEvent(timestamp, event);
}

// Must be called without registryFactoryMutex. The receiver thread takes that lock to deliver a
// push, and if it were blocked there it could not read the acknowledgement this send waits for.
void MevPmClientRegistryFactory::SendRegistryToMevAgent(MevEventVector& items, const bool& registering) {
  // The acked send waits outside connectionMutex: the receiver reads the connection for a
  // pushed collect request while an acknowledgement it has still to read is awaited here.
  std::lock_guard<std::mutex> lock(sendMutex);
  // The local shared pointer keeps the connection alive during the send, even if it is unhooked
  // meanwhile.
  boost::shared_ptr<MevPmClientConnection> connection = Connection();
  if (!connection) return;  // stays in the registry; the next hook or connect sends it
  if (registering) {
    connection->SendRegisterEvents(items);
  } else {
    connection->SendUnregisterEvents(items);
  }
}

void MevPmClientRegistryFactory::UpdateConnection(const boost::shared_ptr<MevPmClientConnection>& conn) {
  std::lock_guard<std::mutex> lock(connectionMutex);
  connection = conn;
}

boost::shared_ptr<MevPmClientConnection> MevPmClientRegistryFactory::Connection() {
  std::lock_guard<std::mutex> lock(connectionMutex);
  return connection;
}

// Inserts one entry per event, then replays cached events to the new callback. Both happen under
// one hold of the lock, so no push can fall between them and be missed or delivered twice.
void MevPmClientRegistryFactory::RegisterEvents(std::string& vertical, boost::unordered_set<MevEventType>& events,
                                                MevEventCallback callback) {
  auto self = GetInstance();
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientRegistryFactory::RegisterEvents: vertical %s", vertical.c_str());
  MevEventVector items;
  {
    std::lock_guard<std::mutex> lock(registryFactoryMutex);
    for (const MevEventType& type : events) {
      KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientRegistryFactory::RegisterEvents: event %s", EVENT_NAME(type));
      auto entry = boost::make_shared<MevPmClientEventRegistryEntry>(vertical, type, callback);
      for (const MevEvent& item : self->InsertEntry(entry)) items.push_back(item);
    }
    for (const auto& record : self->remoteEventCache.GetEventsCached()) {
      KOVA_MEV_LOG(log_level::kInfo)
          .put("MevPmClientRegistryFactory::RegisterEvents: cached event %s", EVENT_NAME(record.event));
      // The cache is shared by all verticals, so only the types asked for in this call are
      // replayed. A replayed record carries just type and time; its detail pointers stay null,
      // since the cache does not keep details.
      if (events.count(record.event) == 0) continue;
      auto notify = boost::make_shared<MevEventNotify>();
      notify->eventType = record.event;
      notify->timestamp = record.timestamp;
      callback(notify);
    }
  }
  MevEventTypeConverter::FilterLocalEvents(items);
  if (!items.empty()) self->SendRegistryToMevAgent(items, true);
}

void MevPmClientRegistryFactory::UnregisterEvents(std::string& vertical, boost::unordered_set<MevEventType>& events) {
  auto self = GetInstance();
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientRegistryFactory::UnregisterEvents: vertical %s", vertical.c_str());
  MevEventVector items;
  {
    std::lock_guard<std::mutex> lock(registryFactoryMutex);
    for (const MevEventType& type : events) {
      for (const MevEvent& item : self->EraseEntry(type, vertical)) items.push_back(item);
    }
    // For event entries an item exists only when the last entry of the type has gone. While
    // another vertical still wants the type, its cached record stays available for replay.
    for (const MevEvent& item : items) {
      KOVA_MEV_LOG(log_level::kInfo)
          .put("MevPmClientRegistryFactory::RegisterEvents: clear event %s", EVENT_NAME(item.eventType));
      self->remoteEventCache.ClearEvent(item.eventType);
    }
  }
  // Done after the cache was cleared, so the clearing works from the unfiltered list.
  MevEventTypeConverter::FilterLocalEvents(items);
  if (!items.empty()) self->SendRegistryToMevAgent(items, false);
}

void MevPmClientRegistryFactory::UnregisterEventsAll(std::string& vertical) {
  auto self = GetInstance();
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientRegistryFactory::UnregisterEventsAll: vertical %s", vertical.c_str());
  MevEventVector items;
  {
    std::lock_guard<std::mutex> lock(registryFactoryMutex);
    items = self->EraseEntries(vertical);
    for (const MevEvent& item : items) {
      KOVA_MEV_LOG(log_level::kInfo)
          .put("MevPmClientRegistryFactory::RegisterEvents: clear event %s", EVENT_NAME(item.eventType));
      self->remoteEventCache.ClearEvent(item.eventType);
    }
  }
  MevEventTypeConverter::FilterLocalEvents(items);
  if (!items.empty()) self->SendRegistryToMevAgent(items, false);
}

void MevPmClientRegistryFactory::RegisterNotifications(boost::shared_ptr<NotificationHandler> handler) {
  if (!handler) return;
  auto self = GetInstance();
  MevEventVector items;
  {
    std::lock_guard<std::mutex> lock(registryFactoryMutex);
    for (const auto& notification : handler->notifications) {
      // Null notifications and those of another type are passed over; the rest of the handler's
      // list is still registered.
      if (!notification || notification->type != 1) continue;
      auto entry = boost::make_shared<MevPmClientNotificationRegistryEntry>(notification, handler);
      for (const MevEvent& item : self->InsertEntry(entry)) items.push_back(item);
    }
  }
  if (!items.empty()) self->SendRegistryToMevAgent(items, true);
}

void MevPmClientRegistryFactory::UnregisterNotifications(boost::shared_ptr<NotificationHandler> handler) {
  if (!handler) return;
  auto self = GetInstance();
  MevEventVector items;
  {
    std::lock_guard<std::mutex> lock(registryFactoryMutex);
    for (const auto& notification : handler->notifications) {
      if (!notification || notification->type != 1) continue;
      auto* collect = dynamic_cast<CollectMetricNotification*>(notification.get());
      if (!collect) continue;
      // A copy, because EraseEntry takes a non-const reference and the handler's notification
      // should not be exposed to it.
      std::string name = collect->metricSetName;
      for (const MevEvent& item : self->EraseEntry(CollectMetric, name)) items.push_back(item);
    }
  }
  if (!items.empty()) self->SendRegistryToMevAgent(items, false);
}

// Runs with registryFactoryMutex held, and works in two passes: sort the requested names into
// handler groups and unregistered names, then build the notifications and time limit of each
// group. For names a, b, a, x, with a and b on one handler and x unknown, the result is one group
// (a, b) and one unregistered name, x.
void MevPmClientRegistryFactory::DispatchCollectRequest(const ostrim::kova::mev::MevServerNotifyMsg& msg) {
  const auto& request = msg.collect_request();
  const std::string& id = request.notification_id();
  int64_t ts = static_cast<int64_t>(msg.timestamp());
  auto& byName = registry.get<ByName>();
  std::vector<std::string> unregistered;
  boost::unordered_set<std::string> unregisteredSeen;
  std::vector<CollectGroup> groups;
  for (const std::string& name : request.metric_set_names()) {
    auto it = byName.find(name);
    if (it == byName.end() || (*it)->kind != 1) {
      if (unregisteredSeen.insert(name).second) unregistered.push_back(name);
      continue;
    }
    // The cast is unchecked and relies on the kind test above: kind 1 marks a notification entry.
    auto entry = boost::static_pointer_cast<MevPmClientNotificationRegistryEntry>(*it);
    if (!entry->handler) continue;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const CollectGroup& g) {
      // Handlers are compared by id, not by pointer, so different handler objects with the same id
      // fall into one group, represented by the first one met.
      return g.handler->handlerId == entry->handler->handlerId;
    });
    if (group == groups.end()) {
      groups.push_back(CollectGroup());
      // push_back may move the vector's storage, so the iterator is taken again from the end.
      group = groups.end() - 1;
      group->handler = entry->handler;
    }
    if (std::find(group->names.begin(), group->names.end(), name) == group->names.end()) group->names.push_back(name);
  }
  for (CollectGroup& group : groups) {
    std::set<int> limits;
    for (const std::string& name : group.names) {
      auto it = byName.find(name);
      if (it == byName.end() || (*it)->kind != 1) continue;
      auto entry = boost::static_pointer_cast<MevPmClientNotificationRegistryEntry>(*it);
      if (entry->notification) limits.insert(entry->notification->timeout);
      // New objects are built for each request, so its id and time stamp never touch the
      // registered notification. Their own timeout stays 0, as the limit belongs to the group.
      auto notification = boost::make_shared<CollectMetricNotification>();
      notification->type = 1;
      notification->timeout = 0;
      notification->timestamp = ts;
      notification->notificationId = id;
      notification->metricSetName = name;
      group.notifications.push_back(notification);
    }
    // The set is sorted, so its last element is the largest timeout: 3 and 7 give the group 7.
    // Without a registered notification to ask, the limit is 2.
    group.timeLimit = limits.empty() ? 2 : *limits.rbegin();
  }
  if (unregistered.empty() && groups.empty()) return;
  StartCollectRequest(id, unregistered, groups, Connection());
}

void MevPmClientRegistryFactory::HookConnection(boost::shared_ptr<MevPmClientConnection> conn) {
  auto self = GetInstance();
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientRegistryFactory::HookConnection");
  MevEventVector items;
  {
    // Setting the connection and listing the entries under one lock means no registration is lost.
    // An entry inserted earlier is in the list; one inserted later is sent by its own operation,
    // which already finds the new connection.
    std::lock_guard<std::mutex> lock(registryFactoryMutex);
    self->UpdateConnection(conn);
    items = self->GetRemoteEvents();
  }
  if (!items.empty()) self->SendRegistryToMevAgent(items, true);
}

void MevPmClientRegistryFactory::UnhookConnection() {
  auto self = GetInstance();
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientRegistryFactory::UnhookConnection");
  // Only the connection is dropped. The entries stay and are sent again with the next hook.
  self->UpdateConnection(boost::shared_ptr<MevPmClientConnection>());
}

void MevPmClientRegistryFactory::UnhookConnection(const MevPmClientConnection* conn) {
  auto self = GetInstance();
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientRegistryFactory::UnhookConnection");
  // Comparison and reset share one hold of the mutex; otherwise another link could be hooked
  // between them and be dropped by mistake.
  std::lock_guard<std::mutex> lock(self->connectionMutex);
  if (self->connection.get() == conn) self->connection.reset();
}

void MevPmClientRegistryFactory::ConnectionBecomeUp() {
  auto self = GetInstance();
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientRegistryFactory::ConnectionBecomeUp");
  MevEventVector items;
  {
    std::lock_guard<std::mutex> lock(registryFactoryMutex);
    if (!self->Connection()) {
      KOVA_MEV_LOG(log_level::kInfo)
          .put("MevPmClientRegistryFactory::ConnectionBecomeUp: connection is not hooked up, return");
      return;
    }
    // ChannelRecover callbacks run before the registrations are sent, and still under the registry
    // lock.
    self->NotifyLocalEvent(ChannelRecover, GetTimestamp());
    items = self->GetRemoteEvents();
  }
  self->SendRegistryToMevAgent(items, true);  // also when empty: one registration per connect
}

void MevPmClientRegistryFactory::NotifyRemoteEvent(ostrim::kova::mev::MevServerNotifyMsg& msg) {
  auto self = GetInstance();
  std::lock_guard<std::mutex> lock(registryFactoryMutex);
  if (static_cast<int>(msg.type()) == 11) {
    // Collect requests go to notification handlers, never to event callbacks; not cached.
    self->DispatchCollectRequest(msg);
    return;
  }
  // Everything that is not a collect request is cached below even if no entry wants it, which lets
  // a later registrant learn of it.
  MevEventType type = MevEventTypeConverter::ConvertType(msg.type());
  auto range = self->registry.get<ByEvent>().equal_range(type);
  // Copies, so a callback's exception cannot break the walk; small lists stay off the heap.
  boost::container::small_vector<EntryPtr, 8> entries(range.first, range.second);
  for (const EntryPtr& entry : entries) entry->Notify(msg);
  self->remoteEventCache.RecordEvent(msg.timestamp(), type);
}

}  // namespace mev
}  // namespace kova
