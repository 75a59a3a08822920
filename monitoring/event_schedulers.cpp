/*
 * Drives periodic sampling for interrupt-driven and poll-based event types. Both schedulers group
 * type ids into contexts that share one repeated timer, and definition changes are posted to the
 * dispatcher so that the maps are edited on the thread that reads them. The interrupt scheduler
 * makes a timer as soon as a context is added, but its ticks do nothing until Start. The poll
 * scheduler collects contexts first and makes their timers in Start; each tick then posts a task
 * that calls the host. A type changes interval by leaving one context and joining another, and a
 * context that loses its last id is cancelled and dropped.
 */
#include "monitoring/event_schedulers.h"

#include <chrono>
#include <ctime>
#include <memory>
#include <new>
#include <stdexcept>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "monitoring/event_type.h"
#include "monitoring/log.h"

namespace kova {
namespace monitoring {

// Holds references to the timer factory and the dispatcher, so both must outlive the scheduler.
IntrEventScheduler::IntrEventScheduler(EventTypeLookup lookup, kova::TimerFactory& timers,
                                       kova::Dispatcher& dispatcher)
    : lookup(std::move(lookup)), timers(timers), dispatcher(dispatcher) {
  KOVA_MON_LOG(log_level::kInfo).put("Created IntrEventScheduler");
}

IntrEventScheduler::~IntrEventScheduler() {
  KOVA_MON_LOG(log_level::kInfo).put("Destroying IntrEventScheduler");
  // Timers run before Start too, so they are cancelled whatever the state.
  for (auto& entry : contexts)
    if (entry.second->timer) entry.second->timer->Cancel();
  // Dropping the contexts also expires the weak pointers in the timer callbacks, so a late tick
  // finds nothing to lock.
  contexts.clear();
}

void IntrEventScheduler::Start() {
  KOVA_MON_LOG(log_level::kInfo).put("IntrEventScheduler started");
  started.store(true);
}

void IntrEventScheduler::UpdateEventSchedule(boost::shared_ptr<Config> definition, uint32_t oldInterval) {
  KOVA_MON_LOG(log_level::kDebug).put("Updating event update schedule for intr eventTypeId: %u",
                                      static_cast<unsigned>(definition->event_type_id));
  // The captured pointer keeps the definition alive until the task runs. Nothing does the same for
  // this, so the scheduler must outlive its posted tasks.
  dispatcher.Post([this, definition, oldInterval] { UpdateEventScheduleImpl(definition, oldInterval); });
}

void IntrEventScheduler::UpdateEventScheduleImpl(boost::shared_ptr<Config> definition, uint32_t oldInterval) {
  bool add = true;
  bool remove = false;
  // With oldInterval 0 there is no earlier entry to take out, so the type is simply added.
  if (oldInterval != 0) {
    bool changed = definition->sampling_interval != oldInterval;
    if (definition->is_disabled) {
      remove = true;
      add = false;
    } else {
      // A change from 10 to 30 s removes and adds; 10 to 10 does neither, so the running timer
      // keeps its phase.
      add = remove = changed;
    }
  }
  KOVA_MON_LOG(log_level::kDebug).put("shouldAdd: %d, shouldRemove: %d", add ? 1 : 0, remove ? 1 : 0);
  // Contexts are keyed by interval and the definition already carries the new one, so removal has
  // to use the old value.
  if (remove) RemoveEventType(definition->event_type_id, oldInterval);
  if (add) AddEventType(definition);
}

void IntrEventScheduler::AddEventType(const boost::shared_ptr<Config>& definition) {
  const uint32_t interval = definition->sampling_interval;
  KOVA_MON_LOG(log_level::kDebug)
      .put("Adding eventTypeId: %u to intr event update schedule. Sampling interval: %u",
           static_cast<unsigned>(definition->event_type_id), interval);
  auto found = contexts.find(interval);
  if (found != contexts.end()) {
    // The running timer is left as it is, so the first sample of the joining type can come sooner
    // than a full interval. The set absorbs a repeated id.
    found->second->eventTypeIds.insert(definition->event_type_id);
    return;
  }
  auto context = boost::make_shared<IntrEventContext>();
  context->eventTypeIds.insert(definition->event_type_id);
  // The period in 64 bits: a 32-bit millisecond count wraps above 4,294,967 s.
  const std::chrono::milliseconds period(static_cast<int64_t>(interval) * 1000);
  // The context owns the timer, so a strong pointer in the timer's callback would keep both alive
  // in a cycle. The pointer locked during a tick keeps the context valid until that tick ends.
  boost::weak_ptr<IntrEventContext> weak(context);
  context->timer = timers.ScheduleRepeated(
      period,
      [this, weak] {
        if (auto live = weak.lock()) UpdateEventTimerCb(live);
      },
      kova::TimerOptions::Default);
  // Stored after the timer exists, so a throw while scheduling leaves no context without a timer
  // in the map.
  contexts[interval] = context;
}

void IntrEventScheduler::RemoveEventType(uint16_t id, uint32_t interval) {
  KOVA_MON_LOG(log_level::kDebug)
      .put("Removing eventTypeId: %u from intr event update schedule. Sampling interval: %u",
           static_cast<unsigned>(id), interval);
  auto found = contexts.find(interval);
  if (found == contexts.end()) return;
  auto& ids = found->second->eventTypeIds;
  // An id missing from a populated context changes nothing; an empty set goes on to be dropped
  // below.
  if (!ids.empty() && ids.find(id) == ids.end()) return;
  ids.erase(id);
  if (ids.empty()) {
    // Without the cancel the timer could go on ticking for a context that has no types left.
    if (found->second->timer) found->second->timer->Cancel();
    contexts.erase(found);
  }
}

void IntrEventScheduler::UpdateEventTimerCb(const boost::shared_ptr<IntrEventContext>& context) {
  if (!started.load()) return;
  // The loop needs the set to stay unchanged while it runs. Changes posted to the same dispatcher
  // thread wait until the tick is over, whereas one made directly from inside the loop could
  // invalidate the iterator.
  for (uint16_t id : context->eventTypeIds) {
    KOVA_MON_LOG(log_level::kDebug).put("Intr scheduler updating samples for eventTypeId: %u", static_cast<unsigned>(id));
    boost::shared_ptr<EventType> type = lookup(id);
    // An id the lookup does not find is passed over for this tick but stays in the context.
    if (type) type->UpdateEntitiesWithLastVal(true);
  }
}

PollEventScheduler::PollEventScheduler(uint16_t featureId, kova::TimerFactory& timers, kova::Dispatcher& dispatcher)
    : featureId(featureId), timers(timers), dispatcher(dispatcher) {
  KOVA_MON_LOG(log_level::kInfo).put("Created PollEventScheduler");
}

// The poll timers and the tasks they post hold a plain this with no weak pointer to test, so no
// such task may still be waiting when the scheduler is destroyed.
PollEventScheduler::~PollEventScheduler() {
  KOVA_MON_LOG(log_level::kInfo).put("Destroying PollEventScheduler");
  for (auto& interval : contexts)
    for (auto& holder : interval.second)
      if (holder.second->timer) holder.second->timer->Cancel();
  contexts.clear();
}

bool PollEventScheduler::SetPollCallbackWrapperPtr(const boost::shared_ptr<PollCallbackWrapper>& holder,
                                                   const std::vector<boost::shared_ptr<Config>>& definitions) {
  // Registration edits the maps on the caller's thread, which works only while no poll timer can
  // lead to a read of them.
  if (started.load()) return false;
  if (!holder) {
    KOVA_MON_LOG(log_level::kWarning).put("PollCallbackWrapperPtr is null");
    return false;
  }
  // Contexts are keyed by the raw holder pointer, so ownership is secured before the first context
  // is made. The holder stays here even if the call later returns false.
  holders.push_back(holder);
  for (const auto& definition : definitions) {
    if (!definition->is_poll_based) {
      KOVA_MON_LOG(log_level::kInfo).put("featureId %u eventTypeId %u is not poll based",
                                         static_cast<unsigned>(definition->feature_id),
                                         static_cast<unsigned>(definition->event_type_id));
      // A definition that is not poll based is passed over and does not make the call fail.
      continue;
    }
    boost::shared_ptr<PollEventContext> context;
    try {
      context = ContextFor(definition->sampling_interval, holder.get());
    } catch (const std::exception& e) {
      KOVA_MON_LOG(log_level::kWarning).put("Fail to set poll callback, exception: %s", e.what());
      // Types handled earlier in the loop stay registered; nothing is rolled back.
      return false;
    }
    registered[definition->event_type_id] = holder;
    context->eventTypeIds.insert(definition->event_type_id);
    // A type disabled from the start is left out of the ticks like one disabled later.
    if (definition->is_disabled) disabled.insert(definition->event_type_id);
  }
  return true;
}

void PollEventScheduler::StartTimer(uint32_t interval, PollCallbackWrapper* holder, PollEventContext& context) {
  // The interval is widened before the multiplication: 5 s is 5,000,000,000 ns, already too large
  // for 32 bits.
  const std::chrono::nanoseconds period(static_cast<int64_t>(interval) * 1000000000LL);
  context.timer = timers.ScheduleRepeated(
      period, [this, interval, holder] { PollEventTimerCb(interval, holder); }, kova::TimerOptions::Default);
}

void PollEventScheduler::Start() {
  KOVA_MON_LOG(log_level::kInfo).put("PoolEventScheduler Starts");
  for (auto& interval : contexts)
    for (auto& holder : interval.second) StartTimer(interval.first, holder.first, *holder.second);
  // Set after the timers are made. A task that runs earlier returns at the started check in
  // InvokeCallback, and its types wait for the next tick.
  started.store(true);
}

void PollEventScheduler::PollEventTimerCb(uint32_t interval, PollCallbackWrapper* holder) {
  KOVA_MON_LOG(log_level::kDebug)
      .put("[%s] samplingInterval: %u, pollCallback: %p", "PollEventTimerCb", interval, static_cast<void*>(holder));
  // Passes the key pair, not the context, so a context removed before the task runs is simply not
  // found.
  dispatcher.Post([this, interval, holder] { InvokeCallback(interval, holder); });
}

void PollEventScheduler::InvokeCallback(uint32_t interval, PollCallbackWrapper* holder) {
  KOVA_MON_LOG(log_level::kDebug)
      .put("[%s] samplingInterval: %u, pollCallback: %p", "InvokeCallback", interval, static_cast<void*>(holder));
  if (!started.load()) return;
  // Stays empty when the context has gone since the tick, and the count check below then ends the
  // call.
  std::set<uint16_t> ids;
  auto byInterval = contexts.find(interval);
  if (byInterval != contexts.end()) {
    auto byHolder = byInterval->second.find(holder);
    if (byHolder != byInterval->second.end()) ids = byHolder->second->eventTypeIds;
  }
  // With nothrow, a failed allocation here costs one tick instead of throwing out of the
  // dispatcher task.
  std::unique_ptr<uint16_t[]> array(new (std::nothrow) uint16_t[ids.size() + 1]);
  if (!array) {
    KOVA_MON_LOG(log_level::kDebug).put("Allocation of eventTypeIds failed.");
    return;
  }
  int count = 0;
  for (uint16_t id : ids) {
    // Disabled types stay in their context and are filtered at each tick, so enabling one needs no
    // timer work. With ids 3, 5 and 9 and 5 disabled, the array holds 3, 9 and count is 2.
    if (disabled.count(id)) {
      KOVA_MON_LOG(log_level::kDebug).put("[%s] No callback for eventTypeId %u", "InvokeCallback", static_cast<unsigned>(id));
      continue;
    }
    array[count++] = id;
  }
  // When every id is disabled the timer keeps running but the host is not called.
  if (count == 0) return;
  std::time_t t0 = std::time(nullptr);
  // The duration comes from the steady clock because the wall clock can be set back or forward
  // during the call.
  auto start = std::chrono::steady_clock::now();
  char when[32] = "";
  // ctime_r needs room for 26 bytes, and its text ends in a newline.
  ctime_r(&t0, when);
  KOVA_MON_LOG(log_level::kDebug)
      .put("Callback %p with sampling interval %u is invoked at %s", static_cast<void*>(holder), interval, when);
  PollCallbackWrapper::Function callback = holder->Get();
  if (!callback) {
    KOVA_MON_LOG(log_level::kWarning).put("Callback %p contains a null pointer", static_cast<void*>(holder));
    return;
  }
  // Runs on the dispatcher thread, so a slow callback holds up the other ticks and the posted
  // changes. The array is freed when this function returns; a callback that needs the ids later
  // must copy them.
  callback(array.get(), count);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  KOVA_MON_LOG(log_level::kDebug)
      .put("Callback %p with sampling interval %u take %f seconds to return", static_cast<void*>(holder), interval, took);
}

bool PollEventScheduler::IsValidEventType(const Config& definition) const {
  return definition.feature_id == featureId && registered.count(definition.event_type_id) != 0;
}

void PollEventScheduler::UpdateEventSchedule(boost::shared_ptr<Config> oldDefinition,
                                             boost::shared_ptr<Config> newDefinition) {
  // Checked on the caller's thread before posting. It also ensures that the later registered[...]
  // lookups find an existing entry instead of adding a null one. Only the new definition is
  // checked, so both must name the same type.
  if (!IsValidEventType(*newDefinition)) {
    KOVA_MON_LOG(log_level::kInfo).put("featureId %u eventTypeId %u is not registered",
                                       static_cast<unsigned>(newDefinition->feature_id),
                                       static_cast<unsigned>(newDefinition->event_type_id));
    return;
  }
  dispatcher.Post([this, oldDefinition, newDefinition] { UpdateEventScheduleImpl(oldDefinition, newDefinition); });
}

void PollEventScheduler::UpdateEventScheduleImpl(const boost::shared_ptr<Config>& oldDefinition,
                                                 const boost::shared_ptr<Config>& newDefinition) {
  // The two changes are independent and may both apply: a disabled type still moves to its new
  // interval and is in place when it is enabled again.
  if (oldDefinition->is_disabled != newDefinition->is_disabled) UpdateDisable(*newDefinition);
  if (oldDefinition->sampling_interval != newDefinition->sampling_interval)
    UpdateSamplingInterval(*oldDefinition, *newDefinition);
}

void PollEventScheduler::UpdateDisable(const Config& definition) {
  const unsigned feature = definition.feature_id;
  const unsigned id = definition.event_type_id;
  if (!definition.is_disabled) {
    KOVA_MON_LOG(log_level::kInfo).put("featureId %u eventTypeId %u is enabled", feature, id);
    disabled.erase(definition.event_type_id);
  } else {
    KOVA_MON_LOG(log_level::kInfo).put("featureId %u eventTypeId %u is disabled", feature, id);
    disabled.insert(definition.event_type_id);
  }
}

void PollEventScheduler::UpdateSamplingInterval(const Config& oldDefinition, const Config& newDefinition) {
  KOVA_MON_LOG(log_level::kInfo)
      .put("[%s] eventTypeId %u changes samplingInterval from %u to %u seconds", "UpdateSamplingInterval",
           static_cast<unsigned>(newDefinition.event_type_id), oldDefinition.sampling_interval,
           newDefinition.sampling_interval);
  // The intervals must differ here. With equal ones the insertion would find the id already
  // present and the removal would then take the type out altogether.
  InsertEventType(newDefinition);
  RemoveEventType(oldDefinition);
}

// A context made here has no timer; Start or InsertEventType gives it one.
boost::shared_ptr<PollEventContext> PollEventScheduler::ContextFor(uint32_t interval, PollCallbackWrapper* holder) {
  HolderMap& byHolder = contexts[interval];
  auto found = byHolder.find(holder);
  if (found != byHolder.end()) return found->second;
  // Made before it is stored: a failed allocation must not leave a null context in the map.
  boost::shared_ptr<PollEventContext> context = boost::make_shared<PollEventContext>();
  byHolder.emplace(holder, context);
  return context;
}

void PollEventScheduler::InsertEventType(const Config& definition) {
  PollCallbackWrapper* holder = registered[definition.event_type_id].get();
  KOVA_MON_LOG(log_level::kDebug)
      .put("[%s] eventTypeId: %u, callback: %p", "InsertEventType", static_cast<unsigned>(definition.event_type_id),
           static_cast<void*>(holder));
  boost::shared_ptr<PollEventContext> context;
  try {
    context = ContextFor(definition.sampling_interval, holder);
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kWarning).put("InsertEventType exception: %s", e.what());
    return;
  }
  // An id already in the context needs nothing more.
  if (!context->eventTypeIds.insert(definition.event_type_id).second) return;
  // Only a context without a timer gets one. A type moving to 60 s joins the running 60 s timer if
  // its holder already has one, and follows that timer's phase.
  if (!context->timer) StartTimer(definition.sampling_interval, holder, *context);
}

void PollEventScheduler::RemoveEventType(const Config& definition) {
  PollCallbackWrapper* holder = registered[definition.event_type_id].get();
  KOVA_MON_LOG(log_level::kDebug)
      .put("[%s] eventTypeId: %u, callback: %p", "RemoveEventType", static_cast<unsigned>(definition.event_type_id),
           static_cast<void*>(holder));
  auto byInterval = contexts.find(definition.sampling_interval);
  if (byInterval == contexts.end()) return;
  auto byHolder = byInterval->second.find(holder);
  if (byHolder == byInterval->second.end()) return;
  // If the id was not in this context, the context and its timer are left alone.
  if (byHolder->second->eventTypeIds.erase(definition.event_type_id) == 0) return;
  if (byHolder->second->eventTypeIds.empty()) {
    if (byHolder->second->timer) byHolder->second->timer->Cancel();
    byInterval->second.erase(byHolder);
    // The interval's entry goes with its last holder, so removals leave no empty inner map behind.
    if (byInterval->second.empty()) contexts.erase(byInterval);
  }
}

}  // namespace monitoring
}  // namespace kova
