/*
 * Turns the samples of one event type into raised and cleared alarms. A poll-based sample goes
 * straight into the entity's window and is judged there; any other sample is only stored as the
 * entity's status, until UpdateEntitiesWithLastVal with force feeds it into the window. A change
 * of the judged state is remembered in the instance and passed to the reporting manager along with
 * the entity's stored context. Instances, contexts and the current definition share one mutex,
 * which is not recursive, so the public operations must not call one another. Nothing is sampled
 * until UpdateEventConfig has supplied a first definition.
 */
#include "monitoring/event_type.h"

#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "monitoring/log.h"

namespace kova {
namespace monitoring {

int32_t TruncateThreshold(double value, uint16_t eventTypeId) {
  // NaN must be caught first: it compares false with both bounds below and would otherwise reach
  // the cast.
  if (std::isnan(value)) {
    KOVA_MON_LOG(log_level::kWarning)
        .put("Threshold %g of eventTypeId: %u is not a number, using 0", value, unsigned{eventTypeId});
    return 0;
  }
  // Both int32 limits are exact in a double, so the range test has no rounding error.
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  // Truncating before the range test keeps values just past a limit: 2147483647.5 becomes
  // 2147483647 and passes, while 3e9 saturates to 2147483647. In range, 2.9 gives 2 and -2.9 gives
  // -2.
  double truncated = std::trunc(value);
  if (truncated < kMin || truncated > kMax) {
    int32_t saturated = truncated < kMin ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
    KOVA_MON_LOG(log_level::kWarning)
        .put("Threshold %g of eventTypeId: %u is outside the 32-bit range, using %d", value, unsigned{eventTypeId},
             saturated);
    return saturated;
  }
  return static_cast<int32_t>(truncated);
}

EventType::EventType(uint16_t id, const EventTypeConfigFunction& callback, ReportingMgr& reportingMgr,
                     EventLogger& eventLogger)
    : eventTypeId(id), configCallback(callback), reportingMgr(reportingMgr), eventLogger(eventLogger) {
  KOVA_MON_LOG(log_level::kDebug).put("EventType created: %u", unsigned{eventTypeId});
}

EventType::~EventType() { KOVA_MON_LOG(log_level::kDebug).put("EventType destroyed: %u", unsigned{eventTypeId}); }

std::string EventType::ContextOf(const boost::uuids::uuid& entity) const {
  if (contexts.empty()) return std::string();
  auto found = contexts.find(entity);
  return found == contexts.end() ? std::string() : found->second;
}

// The text is logged before the erase because the iterator, and the string it refers to, die with
// the entry.
void EventType::DropContext(const boost::uuids::uuid& entity) {
  auto found = contexts.find(entity);
  if (found == contexts.end()) return;
  KOVA_MON_LOG(log_level::kDebug)
      .put("EventType - Removing dynamic context: %s out of instance context table for entityId: %s.",
           found->second.c_str(), UuidText(entity).c_str());
  contexts.erase(found);
}

int EventType::SetEventInstanceSample(boost::uuids::uuid entity, bool sample, const std::string& featureContext) {
  boost::lock_guard<boost::mutex> lock(mutex);
  KOVA_MON_LOG(log_level::kDebug)
      .put("[%s] EventType - Setting sample value: %d for entityId: %s with dynamic context: %s",
           "SetEventInstanceSample", sample ? 1 : 0, UuidText(entity).c_str(), featureContext.c_str());
  try {
    // Stored before the sample is applied, because SetEventInstanceSampleImpl reads the context
    // back from this table. It is kept even when no definition exists yet or the type is disabled,
    // so a later report can still carry it.
    if (!featureContext.empty()) {
      KOVA_MON_LOG(log_level::kDebug)
          .put("EventType - Setting dynamic context: %s into instance context table for entityId: %s.",
               featureContext.c_str(), UuidText(entity).c_str());
      contexts[entity] = featureContext;
    }
    // This log entry is written for every sample while the level is set, whether or not the alarm
    // state changes.
    if (currentConfig && currentConfig->interrupt_delta_log_level) {
      const std::string& level = *currentConfig->interrupt_delta_log_level;
      KOVA_MON_LOG(log_level::kDebug)
          .put("Interrupt Delta Log Level %s is set for entityId: %s ", level.c_str(), UuidText(entity).c_str());
      boost::shared_ptr<ReportedEvent> event(new ReportedEvent(entity, currentConfig, sample));
      eventLogger.OutputEventReport(level, "Context report: " + (featureContext.empty() ? "\"\"" : featureContext),
                                    event);
    }
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kWarning).put("[%s] Exception: %s", "SetEventInstanceSample", e.what());
    return 2;
  }
  return SetEventInstanceSampleImpl(entity, sample, false);
}

int EventType::SetEventInstanceSampleImpl(const boost::uuids::uuid& entity, bool sample, bool force) {
  KOVA_MON_LOG(log_level::kDebug)
      .put("[%s] entityId: %s, sampleValue: %d", "SetEventInstanceSampleImpl", UuidText(entity).c_str(),
           sample ? 1 : 0);
  // Without a definition there is no window size to judge by: nothing to do yet.
  if (!currentConfig || currentConfig->is_disabled) return 0;
  auto found = instances.find(entity);
  // The first sample of an entity creates its instance, with a window sized by the definition in
  // force now. Since instances are created only past the check above, and a definition is replaced
  // but not removed, an existing instance implies that currentConfig is set.
  if (found == instances.end()) {
    try {
      boost::shared_ptr<EventInstance> instance(new EventInstance(currentConfig->sample_size));
      found = instances.emplace(entity, std::move(instance)).first;
    } catch (const std::bad_alloc&) {
      KOVA_MON_LOG(log_level::kInfo)
          .put("[%s] Memory allocation failed for entityId: %s", "SetEventInstanceSampleImpl",
               UuidText(entity).c_str());
      return 2;
    }
  }
  EventInstance& instance = *found->second;
  // Poll-based samples and forced ticks advance the window and are judged at once. An
  // interrupt-style sample only overwrites the status, so several between two ticks count as one
  // window entry, holding the last value.
  if (currentConfig->is_poll_based || force) {
    instance.SetEventInstSample(sample);
    const std::string context = ContextOf(entity);
    KOVA_MON_LOG(log_level::kDebug)
        .put("[%s] EventType - Setting instance sample for entityId: %s with dynamic context: %s",
             "SetEventInstanceSampleImpl", UuidText(entity).c_str(), context.c_str());
    Transition(entity, instance, context);
  } else {
    instance.SetInstanceStatus(sample);
  }
  return 0;
}

// An entity without an instance is ignored; unlike a sample, this step does not create one.
void EventType::ReportInstTransition(const boost::uuids::uuid& entity, const std::string& featureContext) {
  auto found = instances.find(entity);
  if (found != instances.end()) Transition(entity, *found->second, featureContext);
}

void EventType::Transition(const boost::uuids::uuid& entity, EventInstance& instance,
                           const std::string& featureContext) {
  if (!currentConfig) return;
  // With a sensitivity of 50 and a sample size of 5 the threshold is 2.5: two true samples leave a
  // cleared entity cleared and three raise it. A raised entity clears again once the count falls
  // back to two.
  const unsigned trueBits = instance.GetNumTrueBits();
  // Single precision, as the host's settings were always judged.
  const float threshold =
      static_cast<float>(currentConfig->sensitivity) * static_cast<float>(currentConfig->sample_size) / 100.0f;
  const bool previous = instance.GetLastReported();
  bool next = previous;
  if (!previous) {
    // At least one true sample is required, because a sensitivity of 0 gives a threshold of 0,
    // which an empty count would meet. The clearing branch mirrors this by always clearing at
    // zero.
    if (trueBits > 0 && static_cast<float>(trueBits) >= threshold) next = true;
  } else if (trueBits == 0 || static_cast<float>(trueBits) < threshold) {
    next = false;
  }
  // Only changes are reported; samples that leave the state as it was end here.
  if (next == previous) return;
  const std::string entityText = UuidText(entity);
  KOVA_MON_LOG(log_level::kDebug)
      .put(next ? "Entity: %s, Transition from false to true" : "Entity: %s, Transition from true to false",
           entityText.c_str());
  instance.SetLastReported(next);
  KOVA_MON_LOG(log_level::kDebug)
      .put("[%s] Reporting status transition: entityId: %s, lastReported: %d, featureContext: %s",
           "ReportInstTransition", entityText.c_str(), previous ? 1 : 0, featureContext.c_str());
  reportingMgr.ReportEvent(entity, currentConfig, next, featureContext, false);
}

void EventType::UpdateEntitiesWithLastVal(bool force) {
  boost::lock_guard<boost::mutex> lock(mutex);
  for (const auto& entry : instances) {
    // Each entity is already in the map, so the call finds its instance and inserts nothing during
    // the loop. Without force, an interrupt-style type merely stores the same status again.
    SetEventInstanceSampleImpl(entry.first, entry.second->GetInstanceStatus(), force);
  }
}

void EventType::ClearAll() {
  boost::lock_guard<boost::mutex> lock(mutex);
  KOVA_MON_LOG(log_level::kInfo).put("Clear all event instances of eventTypeId: %u", unsigned{eventTypeId});
  instances.clear();
}

void EventType::UpdateDeletedEntities(std::deque<boost::uuids::uuid>& entities) {
  boost::lock_guard<boost::mutex> lock(mutex);
  while (!entities.empty()) {
    const boost::uuids::uuid entity = entities.back();
    entities.pop_back();
    const std::string entityText = UuidText(entity);
    auto found = instances.find(entity);
    // An id listed twice is handled once: its second occurrence finds no instance and is skipped.
    if (found == instances.end()) {
      KOVA_MON_LOG(log_level::kDebug).put("Unable to delete entityId: %s, which doesn't exist", entityText.c_str());
      continue;
    }
    KOVA_MON_LOG(log_level::kDebug).put("Deleting entityId: %s", entityText.c_str());
    // Only a raised entity needs a clearing report. It must go out before DropContext, since the
    // report carries the context that DropContext removes.
    if (found->second->GetLastReported()) {
      reportingMgr.ReportEvent(entity, currentConfig, false, ContextOf(entity), false);
    }
    instances.erase(found);
    DropContext(entity);
  }
}

// Unlike UpdateDeletedEntities, this sends nothing to the reporting manager, even for a raised
// entity; the clear is only written through the event logger.
void EventType::ClearEntities(std::deque<boost::uuids::uuid>& entities) {
  boost::lock_guard<boost::mutex> lock(mutex);
  while (!entities.empty()) {
    const boost::uuids::uuid entity = entities.back();
    entities.pop_back();
    const std::string entityText = UuidText(entity);
    auto found = instances.find(entity);
    if (found == instances.end()) {
      KOVA_MON_LOG(log_level::kDebug).put("Unable to clear entityId: %s, which doesn't exist", entityText.c_str());
      continue;
    }
    KOVA_MON_LOG(log_level::kDebug).put("Clearing entityId: %s", entityText.c_str());
    found->second->SetLastReported(false);
    instances.erase(found);
    DropContext(entity);
    try {
      boost::shared_ptr<ReportedEvent> event(new ReportedEvent(entity, currentConfig, false));
      eventLogger.OutputEventReport(kSeverityInfo, "Clear entity: " + entityText, event);
    } catch (const std::exception& e) {
      KOVA_MON_LOG(log_level::kWarning).put("[%s] Exception: %s", "ClearEntities", e.what());
      return;
    }
  }
}

void EventType::UpdateEventConfig(boost::shared_ptr<Config> definition, bool notify) {
  boost::lock_guard<boost::mutex> lock(mutex);
  KOVA_MON_LOG(log_level::kInfo).put("Configuration changes for eventTypeId: %u", unsigned{eventTypeId});
  // Windows of the old size no longer fit: start afresh without reports.
  if (currentConfig && currentConfig->sample_size != definition->sample_size) instances.clear();
  if (definition->is_disabled) {
    KOVA_MON_LOG(log_level::kInfo)
        .put("EventType disabled, clearing open instances for eventTypeId: %u", unsigned{eventTypeId});
    // Every remaining entity gets a clearing report, raised or not, and it carries the new
    // definition because currentConfig still holds the old one. The instances stay, marked as not
    // reported, so ReportAll skips them.
    for (const auto& entry : instances) {
      reportingMgr.ReportEvent(entry.first, definition, false, ContextOf(entry.first), false);
      entry.second->SetLastReported(false);
    }
  }
  if (notify) {
    // The entry lives on this stack frame, so the host may use the pointer only during the
    // callback.
    EventTypeCfgSampleChg entry{};
    entry.eventTypeId = definition->event_type_id;
    entry.isDisabled = definition->is_disabled ? 1 : 0;
    const auto& integer = definition->threshold;
    const auto& floating = definition->threshold_floating_point;
    if (integer && !floating) {
      entry.threshold = *integer;
    } else if (floating && !integer) {
      entry.isFloatingPoint = 1;
      // The integer field receives a truncated copy beside the exact value: 80.5 is passed as
      // threshold 80 and thresholdFloatingPoint 80.5.
      entry.threshold = TruncateThreshold(*floating, definition->event_type_id);
      entry.thresholdFloatingPoint = *floating;
    } else if (integer && floating) {
      KOVA_MON_LOG(log_level::kWarning)
          .put("Invalid alarm config, threshold and thresholdFloatingPoint both cannot be configured");
      // With both present, each field keeps its own value and the entry is marked as floating
      // point: 75 and 80.5 go out unchanged, without truncation.
      entry.threshold = *integer;
      entry.isFloatingPoint = 1;
      entry.thresholdFloatingPoint = *floating;
    } else {
      KOVA_MON_LOG(log_level::kWarning)
          .put("Invalid alarm config, threshold and thresholdFloatingPoint both are missing");
    }
    // Runs with the mutex held, so the host must not call back into this event type from here.
    // With neither threshold set, the entry still goes out with zeros in those fields.
    configCallback(&entry, 1);
  }
  // Done last: the size comparison above needs the old definition, and an exception from the
  // callback leaves that one in force.
  currentConfig = std::move(definition);
}

void EventType::ReportAll() {
  boost::lock_guard<boost::mutex> lock(mutex);
  for (const auto& entry : instances) {
    // Cleared entities are left out, so a full sync repeats raised alarms only.
    if (entry.second->GetLastReported()) {
      reportingMgr.ReportEvent(entry.first, currentConfig, true, ContextOf(entry.first), true);
    }
  }
}

bool EventType::GetEventInstanceStatus(const boost::uuids::uuid& entity, bool& status, std::string& featureContext) {
  boost::lock_guard<boost::mutex> lock(mutex);
  auto found = instances.find(entity);
  // On false, both output arguments keep whatever the caller had in them.
  if (found == instances.end()) return false;
  status = found->second->GetLastReported();
  featureContext = ContextOf(entity);
  return true;
}

boost::shared_ptr<Config> EventType::GetCurrentConfig() {
  boost::lock_guard<boost::mutex> lock(mutex);
  // The returned pointer shares ownership, so the caller's definition stays alive after a later
  // UpdateEventConfig replaces it here. It is null before the first definition.
  return currentConfig;
}

}  // namespace monitoring
}  // namespace kova
