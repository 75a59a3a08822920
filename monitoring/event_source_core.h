// EventSource: the object behind each handle of the C interface. It owns the source's private
// runtime provider (its user dispatcher on one thread, with its timers), the feature's
// definitions (ConfigMgr), one EventType per event type id, both sampling schedulers, the
// reporting manager and the event logger. Status results are the EventSourceStatus codes of
// monitoring/event_source.h.
// Errors: construction throws (the C interface turns that into a NULL handle); destruction
// aborts when stopping the configuration manager or the runtime provider throws.
// Threads: Start, SetConfigCallback and SetPollCallback are serialised by the source's mutex;
// samples, deletions, clears and leadership run from any host thread without it (the table is
// fixed once constructed). Lock order: source mutex, then an EventType's, then the queue's.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/uuid/uuid.hpp>

#include "monitoring/config.h"
#include "monitoring/config_mgr.h"
#include "monitoring/event_logger.h"
#include "monitoring/event_schedulers.h"
#include "monitoring/event_source.h"
#include "monitoring/event_source_interface.h"
#include "monitoring/event_type.h"
#include "monitoring/node_info_helper.h"
#include "monitoring/reporting_mgr.h"
#include "runtime/asio_kova_provider.h"

namespace kova {
namespace monitoring {

// Options of every source's private runtime provider: no signal handling (the host owns its
// signals), no live core on a blocked dispatcher, the provider's own event loop.
kova::AsioKovaProvider::Options GetProviderOptions();

class EventSource : public boost::enable_shared_from_this<EventSource>, public EventSourceInterface {
 public:
  // An empty sourceId gets a random uuid text. Throws std::runtime_error ("ConfigMgr Init
  // failed", "Failed to create event type table", no random bytes) and what the parts throw.
  EventSource(uint16_t featureId, const std::string& sourceId);
  ~EventSource() override;
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  int Start();
  int SetConfigCallback(EventTypeConfigFunction callback);
  int SetPollCallback(PollCallbackWrapper::Function callback, const uint16_t* ids, uint16_t count);
  int SetEventInstanceSample(uint16_t id, const boost::uuids::uuid& entity, bool sample, const std::string& context);
  void UpdateDeletedEntities(uint16_t id, const std::vector<boost::uuids::uuid>& entities);
  void ClearEntities(uint16_t id, const std::vector<boost::uuids::uuid>& entities);
  int SetClusterEventLeader(bool leader, const uint16_t* ids, uint16_t count);

  uint16_t GetFeatureId() const { return featureId; }
  const std::string& GetSourceId() const { return sourceId; }
  NodeInfoHelper& GetNodeInfoHelper() override { return nodeInfo; }
  void ReportAll() override;
  void GetEventType(uint16_t id, boost::optional<boost::shared_ptr<EventType>>& out) const;
  boost::shared_ptr<EventType> GetEventType(uint16_t id) const override;
  kova::AsioKovaProvider* GetRuntimeProvider() override { return runtimeProvider.get(); }
  void UpdateConfig(boost::shared_ptr<Config> config) override;
  kova::TimerFactory& timers() override { return *timerFactory; }

 private:
  void Init();
  int CreateEventTypeTable();
  void UpdateSchedulers(const boost::shared_ptr<Config>& oldConfig, const boost::shared_ptr<Config>& newConfig);
  static std::string RandomSourceId();

  const uint16_t featureId;
  bool managed = false;
  const std::string sourceId;
  std::atomic<bool> started{false};
  boost::mutex mutex;
  EventTypeConfigFunction configCallback;
  boost::scoped_ptr<kova::AsioKovaProvider> runtimeProvider;
  // Set only by the test hook; null: the provider's own timers.
  std::unique_ptr<kova::TimerFactory> testTimers;
  kova::TimerFactory* timerFactory;
  EventLogger eventLogger;
  NodeInfoHelper nodeInfo;
  ReportingMgr reportingMgr;
  std::map<uint16_t, boost::shared_ptr<EventType>> eventTypes;
  IntrEventScheduler intrScheduler;
  PollEventScheduler pollScheduler;
  std::unique_ptr<ConfigMgr> configMgr;
};

}  // namespace monitoring
}  // namespace kova
