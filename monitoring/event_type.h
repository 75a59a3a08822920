// EventType: the entities of one event type id. It keeps each entity's sample window, decides
// from it when the entity's alarm is raised or cleared, and queues every change on the
// reporting manager; it also keeps each entity's last feature context, applies definition
// changes (telling the host through the configuration callback), and answers sync questions.
// Threads: every public operation takes the type's mutex for its whole run, except the
// constructor, the destructor and the two *Impl/Report* steps (called with it held).
// Failure: sample calls return 0 (done) or 2 (allocation failure); the rest logs.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/uuid/uuid.hpp>

#include "monitoring/config.h"
#include "monitoring/event_instance.h"
#include "monitoring/event_logger.h"
#include "monitoring/event_type_cfg_sample_chg.h"
#include "monitoring/reporting_mgr.h"

namespace kova {
namespace monitoring {

using EventTypeConfigFunction = boost::function<int(const EventTypeCfgSampleChg*, int)>;

class EventType : public boost::enable_shared_from_this<EventType> {
 public:
  // `callback` is the event source's member, read at every definition change; it and both
  // references must outlive the type.
  EventType(uint16_t id, const EventTypeConfigFunction& callback, ReportingMgr& reportingMgr,
            EventLogger& eventLogger);
  ~EventType();
  EventType(const EventType&) = delete;
  EventType& operator=(const EventType&) = delete;

  // A host sample with its feature context (an empty context keeps the earlier one).
  int SetEventInstanceSample(boost::uuids::uuid entity, bool sample, const std::string& featureContext);
  // Mutex held: applies one sample (poll-based or forced: into the window and through the
  // transition rule; else only as the entity's status).
  int SetEventInstanceSampleImpl(const boost::uuids::uuid& entity, bool sample, bool force);
  // Mutex held: the transition rule for one entity.
  void ReportInstTransition(const boost::uuids::uuid& entity, const std::string& featureContext);
  // The interval tick: every entity's status into its window (force true).
  void UpdateEntitiesWithLastVal(bool force);
  // Drops every instance without reports; the context table stays.
  void ClearAll();
  // Both consume their queue, last element first.
  void UpdateDeletedEntities(std::deque<boost::uuids::uuid>& entities);
  void ClearEntities(std::deque<boost::uuids::uuid>& entities);
  // A new definition; notify tells the host through the configuration callback (an empty
  // callback throws boost::bad_function_call).
  void UpdateEventConfig(boost::shared_ptr<Config> definition, bool notify);
  // Full sync: re-reports every raised entity to the provider only.
  void ReportAll();
  // Found: status is the last reported state and featureContext its context (or empty).
  bool GetEventInstanceStatus(const boost::uuids::uuid& entity, bool& status, std::string& featureContext);
  boost::shared_ptr<Config> GetCurrentConfig();

 private:
  // The rule for an instance already found (a sample costs one lookup).
  void Transition(const boost::uuids::uuid& entity, EventInstance& instance, const std::string& featureContext);
  std::string ContextOf(const boost::uuids::uuid& entity) const;
  void DropContext(const boost::uuids::uuid& entity);

  const uint16_t eventTypeId;
  const EventTypeConfigFunction& configCallback;
  boost::shared_ptr<Config> currentConfig;
  std::map<boost::uuids::uuid, boost::shared_ptr<EventInstance>> instances;
  // The last non-empty context of each entity. Keyed by the uuid itself: the bytes sort as the
  // lower-case text does, and a sample needs no text of the uuid.
  std::map<boost::uuids::uuid, std::string> contexts;
  ReportingMgr& reportingMgr;
  EventLogger& eventLogger;
  boost::mutex mutex;
};

}  // namespace monitoring
}  // namespace kova
