// The process-wide registry between the client objects of a process (one per vertical) and its
// one link: which verticals want which events, telling the agent, re-sending everything on each
// connect (with the local ChannelRecover event), dispatching the agent's pushes to callbacks and
// replaying the last push of each type to late registrants.
// Threads: every static operation may be called from any thread. Callbacks run under the
// registry lock (pushes on the link's receiver thread, ChannelRecover on the connect tick,
// replays on the registering thread) and must not call back into the registry. An exception
// from a callback leaves the operation that called it (locks released).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <boost/function.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/unordered_set.hpp>

#include "mev/mev_event_type.h"
#include "ostrim/kova/mev.pb.h"

namespace kova {
namespace mev {

class MevPmClientConnection;
class NotificationHandler;

// What an event callback receives; built anew for each call and never changed afterwards.
struct MevEventNotify {
  MevEventType eventType = static_cast<MevEventType>(0);
  boost::shared_ptr<ostrim::kova::mev::MevPluginProfileDetailMsg> profileDetail;          // ProfileChange
  boost::shared_ptr<ostrim::kova::mev::MevFullsyncResultDetailMsg> fullsyncResultDetail;  // FullsyncResult
  uint64_t timestamp = 0;
};

using MevEventCallback = boost::function<void(boost::shared_ptr<MevEventNotify>)>;

class MevPmClientRegistryEntry {
 public:
  MevPmClientRegistryEntry(std::string name_in, MevEventType event_in, uint32_t kind_in)
      : name(std::move(name_in)), event(event_in), kind(kind_in) {}
  virtual ~MevPmClientRegistryEntry() = default;
  virtual void Notify(const ostrim::kova::mev::MevServerNotifyMsg& msg) const = 0;

  std::string name;     // the vertical (event entry) or metric-set name (notification entry)
  MevEventType event;
  uint32_t kind;        // 0 event entry, 1 notification entry
};

class MevPmClientEventRegistryEntry : public MevPmClientRegistryEntry {
 public:
  MevPmClientEventRegistryEntry(std::string vertical, MevEventType event_in, MevEventCallback callback_in)
      : MevPmClientRegistryEntry(std::move(vertical), event_in, 0), callback(std::move(callback_in)) {}
  // Calls the callback with the push's record; a FullsyncResult for another vertical, or a
  // type without a record, calls nothing. An empty callback throws boost::bad_function_call.
  void Notify(const ostrim::kova::mev::MevServerNotifyMsg& msg) const override;

  MevEventCallback callback;
};

// The last push of each event type, oldest first.
class MevPmClientRemoteEventRuntimeCache {
 public:
  struct EventRecord {
    uint64_t timestamp;
    MevEventType event;
  };

  void RecordEvent(const uint64_t& timestamp, const MevEventType& event);
  void ClearEvent(const MevEventType& event);
  std::vector<EventRecord> GetEventsCached() const;

 private:
  using Records = boost::multi_index_container<
      EventRecord,
      boost::multi_index::indexed_by<
          boost::multi_index::ordered_non_unique<
              boost::multi_index::member<EventRecord, uint64_t, &EventRecord::timestamp>>,
          boost::multi_index::hashed_unique<
              boost::multi_index::member<EventRecord, MevEventType, &EventRecord::event>>>>;
  Records records_;
};

class MevPmClientRegistryFactory {
 public:
  using EntryPtr = boost::shared_ptr<MevPmClientRegistryEntry>;

  static boost::shared_ptr<MevPmClientRegistryFactory> GetInstance();

  static void RegisterEvents(std::string& vertical, boost::unordered_set<MevEventType>& events,
                             MevEventCallback callback);
  static void UnregisterEvents(std::string& vertical, boost::unordered_set<MevEventType>& events);
  static void UnregisterEventsAll(std::string& vertical);

  // One CollectMetric entry per collect-metric notification of the handler, told to the agent.
  static void RegisterNotifications(boost::shared_ptr<NotificationHandler> handler);
  // Erases the first entry of each of the handler's metric-set names, whoever registered it.
  static void UnregisterNotifications(boost::shared_ptr<NotificationHandler> handler);

  static void HookConnection(boost::shared_ptr<MevPmClientConnection> conn);
  static void UnhookConnection();
  // Unhooks `conn` only while it is the hooked connection: a link that stops never takes away
  // the one that other clients use.
  static void UnhookConnection(const MevPmClientConnection* conn);
  // The link is up: ChannelRecover to its callbacks, then every remote registration again.
  static void ConnectionBecomeUp();
  // One push of the agent, in frame order.
  static void NotifyRemoteEvent(ostrim::kova::mev::MevServerNotifyMsg& msg);

  MevPmClientRegistryFactory() = default;

 private:
  struct ByEvent {};
  struct ByName {};
  using Registry = boost::multi_index_container<
      EntryPtr,
      boost::multi_index::indexed_by<
          boost::multi_index::hashed_non_unique<
              boost::multi_index::tag<ByEvent>,
              boost::multi_index::member<MevPmClientRegistryEntry, MevEventType, &MevPmClientRegistryEntry::event>>,
          boost::multi_index::hashed_non_unique<
              boost::multi_index::tag<ByName>,
              boost::multi_index::member<MevPmClientRegistryEntry, std::string, &MevPmClientRegistryEntry::name>>>>;

  MevEventVector InsertEntry(EntryPtr entry);
  MevEventVector EraseEntry(const MevEventType& event, std::string& name);
  MevEventVector EraseEntries(std::string& name);
  MevEventVector GetRemoteEvents();
  // A pushed collect request: grouped by handler, the tasks started (registry locked).
  void DispatchCollectRequest(const ostrim::kova::mev::MevServerNotifyMsg& msg);
  void NotifyLocalEvent(const MevEventType& event, uint64_t timestamp);
  void SendRegistryToMevAgent(MevEventVector& items, const bool& registering);
  void UpdateConnection(const boost::shared_ptr<MevPmClientConnection>& conn);
  boost::shared_ptr<MevPmClientConnection> Connection();

  static std::mutex instMutex;
  static std::mutex registryFactoryMutex;
  static boost::shared_ptr<MevPmClientRegistryFactory> instance;

  Registry registry;
  boost::shared_ptr<MevPmClientConnection> connection;
  std::mutex connectionMutex;  // guards `connection` only: reading it never waits for a send
  std::mutex sendMutex;        // the registry's sends go out one at a time, in order
  MevPmClientRemoteEventRuntimeCache remoteEventCache;
};

}  // namespace mev
}  // namespace kova
