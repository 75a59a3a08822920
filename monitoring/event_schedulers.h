// The two sampling schedulers of an event source. IntrEventScheduler makes interrupt-driven
// types write every entity's last status into its window once per sampling interval;
// PollEventScheduler calls the host's poll callback once per interval with the ids of the due
// poll-based types (ascending, disabled ones left out). Types of one interval share one timer
// (per callback holder for the poll scheduler).
// Threads: timers and posted updates run on the source's single dispatcher thread, so the
// context maps take no lock after Start; registration and Start run on a host thread under the
// source's mutex before any poll timer exists. The started flags are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "common/dispatcher.h"
#include "common/timer.h"
#include "monitoring/config.h"

namespace kova {
namespace monitoring {

class EventType;

// The event types an interrupt tick walks: the source's table lookup.
using EventTypeLookup = boost::function<boost::shared_ptr<EventType>(uint16_t)>;

struct IntrEventContext {
  std::unordered_set<uint16_t> eventTypeIds;
  boost::shared_ptr<kova::Timer> timer;
};

class IntrEventScheduler {
 public:
  IntrEventScheduler(EventTypeLookup lookup, kova::TimerFactory& timers, kova::Dispatcher& dispatcher);
  ~IntrEventScheduler();
  IntrEventScheduler(const IntrEventScheduler&) = delete;
  IntrEventScheduler& operator=(const IntrEventScheduler&) = delete;

  void Start();
  // A definition change of an interrupt-driven type; oldInterval 0 when there was no enabled
  // old definition. Posted to the dispatcher.
  void UpdateEventSchedule(boost::shared_ptr<Config> definition, uint32_t oldInterval);

  // For tests and the table build: runs the change on the calling thread.
  void UpdateEventScheduleImpl(boost::shared_ptr<Config> definition, uint32_t oldInterval);
  size_t ContextCount() const { return contexts.size(); }

 private:
  void AddEventType(const boost::shared_ptr<Config>& definition);
  void RemoveEventType(uint16_t id, uint32_t interval);
  void UpdateEventTimerCb(const boost::shared_ptr<IntrEventContext>& context);

  EventTypeLookup lookup;
  kova::TimerFactory& timers;
  kova::Dispatcher& dispatcher;
  std::unordered_map<uint32_t, boost::shared_ptr<IntrEventContext>> contexts;
  std::atomic<bool> started{false};
};

class PollCallbackWrapper : public boost::enable_shared_from_this<PollCallbackWrapper> {
 public:
  using Function = boost::function<void(const uint16_t*, int)>;
  explicit PollCallbackWrapper(Function callback) : callback(std::move(callback)) {}
  Function Get() const { return callback; }

 private:
  Function callback;
};

struct PollEventContext {
  std::set<uint16_t> eventTypeIds;
  boost::shared_ptr<kova::Timer> timer;
};

class PollEventScheduler {
 public:
  PollEventScheduler(uint16_t featureId, kova::TimerFactory& timers, kova::Dispatcher& dispatcher);
  ~PollEventScheduler();
  PollEventScheduler(const PollEventScheduler&) = delete;
  PollEventScheduler& operator=(const PollEventScheduler&) = delete;

  // Before Start only; false when started, for a null holder or when a context cannot be made.
  bool SetPollCallbackWrapperPtr(const boost::shared_ptr<PollCallbackWrapper>& holder,
                                 const std::vector<boost::shared_ptr<Config>>& definitions);
  void Start();
  bool IsValidEventType(const Config& definition) const;
  // A definition change of a registered poll-based type; posted to the dispatcher.
  void UpdateEventSchedule(boost::shared_ptr<Config> oldDefinition, boost::shared_ptr<Config> newDefinition);

 private:
  using HolderMap = std::map<PollCallbackWrapper*, boost::shared_ptr<PollEventContext>>;

  void UpdateEventScheduleImpl(const boost::shared_ptr<Config>& oldDefinition,
                               const boost::shared_ptr<Config>& newDefinition);
  void UpdateDisable(const Config& definition);
  void UpdateSamplingInterval(const Config& oldDefinition, const Config& newDefinition);
  // The context of (interval, holder), made when missing; throws when it cannot be made and
  // then leaves no empty slot behind.
  boost::shared_ptr<PollEventContext> ContextFor(uint32_t interval, PollCallbackWrapper* holder);
  void InsertEventType(const Config& definition);
  void RemoveEventType(const Config& definition);
  void StartTimer(uint32_t interval, PollCallbackWrapper* holder, PollEventContext& context);
  void PollEventTimerCb(uint32_t interval, PollCallbackWrapper* holder);
  void InvokeCallback(uint32_t interval, PollCallbackWrapper* holder);

  std::unordered_map<uint16_t, boost::shared_ptr<PollCallbackWrapper>> registered;
  std::unordered_set<uint16_t> disabled;
  uint16_t featureId;
  kova::TimerFactory& timers;
  kova::Dispatcher& dispatcher;
  std::map<uint32_t, HolderMap> contexts;
  // Keeps every holder a context is keyed by alive, also once registered names a later one.
  std::vector<boost::shared_ptr<PollCallbackWrapper>> holders;
  std::atomic<bool> started{false};
};

}  // namespace monitoring
}  // namespace kova
