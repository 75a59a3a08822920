/*
 * Runs one feature's event source: a table of event types, two schedulers, a configuration manager
 * and a reporting manager around one runtime provider. Construction starts the provider, loads the
 * definitions and fills the table; Start passes the settings to the host, starts the schedulers
 * and configuration manager, and only then opens the source for samples. Samples, deletions and
 * clears look up their type in the table and hand over to it. The mutex covers Start and the
 * callback setters; the other calls take no lock and rely on the acquire load of `started` and on
 * a table that is not altered after construction.
 */
#include "monitoring/event_source_core.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>

#include <boost/make_shared.hpp>
#include <openssl/rand.h>

#include "monitoring/detail/path_root.h"
#include "monitoring/detail/test_hooks.h"
#include "monitoring/log.h"
#include "rpc/transport.h"

namespace kova {
namespace monitoring {

namespace {
const char kHostCfg[] = "/etc/ostrim/kova/host-cfg.xml";
const char kNodeDescription[] = "/etc/kova_issue";
const char kEventsFile[] = "/opt/ostrim/kova-monitoring/python/kova_monitoring/events.json";
const char kCustomizationsFile[] = "/var/run/ostrim/kova-monitoring/event_customizations.json";
const uint32_t kConfigMonitorMs = 10000;

// getrandom may deliver fewer bytes than asked, so the loop continues where the last call stopped:
// 10 of 16 bytes leads to a request for 6 at offset 10. On false the buffer may be partly filled.
bool GetRandomBytes(unsigned char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(out + done, size - done, 0);
    // An interrupted call has delivered nothing, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

kova::AsioKovaProvider::Options GetProviderOptions() {
  kova::AsioKovaProvider::Options options;
  // The provider lives inside a host process, so a signal is not to stop it; the source does that
  // itself through StopAndWait.
  options.stop_on_signals = false;
  options.livecore_on_block = false;
  options.io_context = nullptr;
  return options;
}

std::string EventSource::RandomSourceId() {
  boost::uuids::uuid id;
  unsigned char* bytes = id.data;
  // Two draws of 8 bytes; the kernel's generator when the library's fails.
  bool drawn = RAND_bytes(bytes, 8) == 1 && RAND_bytes(bytes + 8, 8) == 1;
  // Redraws all 16 bytes, so it does not matter whether the first half had already been filled.
  if (!drawn) drawn = GetRandomBytes(bytes, 16);
  if (!drawn) throw std::runtime_error("no random bytes for the source id");
  return UuidText(id);
}

// The parameter `sourceId` hides the member and may be empty, so ConfigMgr is given
// `this->sourceId`, which holds the id finally chosen. Timers come from the test factory when
// there is one, otherwise from the provider, and both schedulers share that choice as well as the
// provider's dispatcher.
EventSource::EventSource(uint16_t featureId, const std::string& sourceId)
    : featureId(featureId),
      sourceId(sourceId.empty() ? RandomSourceId() : sourceId),
      runtimeProvider(new kova::AsioKovaProvider(GetProviderOptions(), "event-source")),
      testTimers(detail::NewTimerFactoryForTest(*runtimeProvider)),
      timerFactory(testTimers ? testTimers.get() : &runtimeProvider->timers()),
      nodeInfo(detail::RootedPath(kHostCfg), detail::RootedPath(kNodeDescription)),
      reportingMgr(*this, detail::ReporterFactoryForSources()),
      intrScheduler([this](uint16_t id) { return GetEventType(id); }, *timerFactory, runtimeProvider->dispatcher()),
      pollScheduler(featureId, *timerFactory, runtimeProvider->dispatcher()),
      configMgr(new ConfigMgr(featureId, this->sourceId, *this, kConfigMonitorMs, detail::RootedPath(kEventsFile),
                              detail::RootedPath(kCustomizationsFile))) {
  // A constructor that throws does not get its destructor run, so a failing Init has to stop the
  // provider here before the members are unwound.
  try {
    Init();
  } catch (...) {
    // The provider's thread must be gone before the schedulers it calls into.
    runtimeProvider->StopAndWait(true);
    throw;
  }
}

// The definitions must be loaded before the table can be built from them. Any nonzero table status
// becomes an exception, so a source with an invalid definition never comes into being and the C
// creators return NULL.
void EventSource::Init() {
  KOVA_MON_LOG(log_level::kInfo).put("EventSource created for featureId: %u", static_cast<unsigned>(featureId));
  runtimeProvider->RunAsync(1);
  if (!configMgr->Init()) throw std::runtime_error("ConfigMgr Init failed");
  if (CreateEventTypeTable() != 0) throw std::runtime_error("Failed to create event type table");
}

namespace {
// The link's connection closes asynchronously once torn down; a provider stopped before that
// leaves the connection behind. Bounded: a close that hangs never holds the host's thread long.
void WaitForConnectionsClosed(kova::AsioKovaProvider& provider) {
  // A steady clock keeps the two-second limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Only the returned count matters, so the visitor does nothing.
  auto none = [](const kova::rpc::ConnectionInfo&) {};
  while (provider.rpc().transport().EnumerateConnections(none) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
}  // namespace

// The order matters: the configuration manager, which was given this source, stops first, then the
// reporters, and the provider they run on last.
EventSource::~EventSource() {
  try {
    configMgr->Stop();
    // The reporters go while the provider still runs: the provider link tears its
    // connection down on the live dispatcher (a stopped one would leave it behind).
    reportingMgr.Stop();
    WaitForConnectionsClosed(*runtimeProvider);
    runtimeProvider->StopAndWait(true);
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kWarning).put("[%s] Exception: %s", "~EventSource", e.what());
    // Going on would destroy the members while the provider's thread might still be using them.
    std::abort();
  }
  KOVA_MON_LOG(log_level::kInfo)
      .put("EventSource destroyed for sourceId: %s, featureId: %u", sourceId.c_str(), static_cast<unsigned>(featureId));
}

// All or nothing: the first bad definition empties the table and ends the build with 5, an
// exception with 2. Accepted are a sensitivity up to 100, a sample_size from 1 to 16 and a
// sampling_interval of at least 1; a sample_size of 16 passes, 17 fails.
int EventSource::CreateEventTypeTable() {
  for (const auto& definition : configMgr->GetAllConfigs()) {
    const unsigned id = definition->event_type_id;
    if (definition->sensitivity > 100) {
      KOVA_MON_LOG(log_level::kInfo).put("eventTypeId %u : sensitivity is greater than %u", id, 100u);
      eventTypes.clear();
      return 5;
    }
    if (definition->sample_size > 16) {
      KOVA_MON_LOG(log_level::kInfo).put("eventTypeId %u : numSamples is greater than %u", id, 16u);
      eventTypes.clear();
      return 5;
    }
    if (definition->sample_size == 0) {
      KOVA_MON_LOG(log_level::kInfo).put("eventTypeId %u : numSamples is less than %u", id, 1u);
      eventTypes.clear();
      return 5;
    }
    // A zero period would spin the runtime's only thread.
    if (definition->sampling_interval == 0) {
      KOVA_MON_LOG(log_level::kInfo).put("eventTypeId %u : samplingInterval is less than %u", id, 1u);
      eventTypes.clear();
      return 5;
    }
    // The first definition of an id wins. A duplicate is skipped only after passing the range
    // checks above, so an invalid duplicate still fails the whole table.
    if (eventTypes.count(definition->event_type_id)) {
      KOVA_MON_LOG(log_level::kInfo).put("eventTypeId: %u exists", id);
      continue;
    }
    try {
      auto type = boost::make_shared<EventType>(definition->event_type_id, configCallback, reportingMgr, eventLogger);
      // Read before the update replaces it; UpdateSchedulers accepts a null old configuration.
      boost::shared_ptr<Config> previous = type->GetCurrentConfig();
      type->UpdateEventConfig(definition, false);
      UpdateSchedulers(previous, definition);
      eventTypes[definition->event_type_id] = type;
    } catch (const std::exception&) {
      KOVA_MON_LOG(log_level::kInfo)
          .put("[%s] Memory allocation failed for eventTypeId: %u", "CreateEventTypeTable", id);
      eventTypes.clear();
      return 2;
    }
  }
  return 0;
}

// Holds the mutex throughout, so the callbacks cannot change between the checks and their use. An
// early return leaves `started` false, and samples stay refused.
int EventSource::Start() {
  KOVA_MON_LOG(log_level::kInfo)
      .put("EventSource Start for sourceId: %s, featureId: %u", sourceId.c_str(), static_cast<unsigned>(featureId));
  boost::mutex::scoped_lock lock(mutex);
  if (started.load(std::memory_order_acquire)) {
    KOVA_MON_LOG(log_level::kInfo).put("EventSource already started. Nothing to do.");
    return 0;
  }
  if (!configCallback) {
    KOVA_MON_LOG(log_level::kWarning).put("No config callback set for feature_id: %u", static_cast<unsigned>(featureId));
    return 5;
  }
  // `first` tells whether the node type could be determined; only then does `second`, managed or
  // not, mean anything.
  std::pair<bool, bool> node = nodeInfo.IsManagedNode();
  if (!node.first) {
    KOVA_MON_LOG(log_level::kWarning).put("Unable to identify node type");
    return 1;
  }
  // Written before the release store of `started`, so SetClusterEventLeader can read it without
  // the lock once its acquire load sees true.
  managed = node.second;
  try {
    reportingMgr.Start(sourceId, eventLogger, managed);
  } catch (const std::exception& e) {
    KOVA_MON_LOG(log_level::kWarning).put("Error starting reportingMgr. %s", e.what());
    return 1;
  }
  // The extra element keeps the array non-empty even without event types, and the trailing
  // parentheses zero each entry, so the loop sets only the fields that differ from zero. The
  // nothrow form turns an allocation failure into the 2 below.
  std::unique_ptr<EventTypeCfgSampleChg[]> entries(new (std::nothrow) EventTypeCfgSampleChg[eventTypes.size() + 1]());
  if (!entries) {
    KOVA_MON_LOG(log_level::kWarning).put("Failed to allocate cbConfigs for featureId: %u", static_cast<unsigned>(featureId));
    return 2;
  }
  int count = 0;
  for (const auto& entry : eventTypes) {
    boost::shared_ptr<Config> definition = entry.second->GetCurrentConfig();
    EventTypeCfgSampleChg& out = entries[count++];
    out.eventTypeId = entry.first;
    out.isDisabled = definition->is_disabled ? 1 : 0;
    // Tests whether a threshold is configured, not its value: a threshold of 0 counts as present.
    // Exactly one of the two must be there, for disabled types too, or Start fails before the
    // host's callback is called.
    const bool integer = static_cast<bool>(definition->threshold);
    const bool floating = static_cast<bool>(definition->threshold_floating_point);
    if (integer && floating) {
      KOVA_MON_LOG(log_level::kWarning)
          .put("Invalid alarm configuration, threshold and thresholdFloatingPoint both cannot be configured");
      return 1;
    }
    if (!integer && !floating) {
      KOVA_MON_LOG(log_level::kWarning)
          .put("Invalid alarm configuration, threshold and thresholdFloatingPoint both cannot be missing");
      return 1;
    }
    if (integer) {
      out.threshold = *definition->threshold;
    } else {
      // A floating threshold of 2.7 gives isFloatingPoint 1, threshold 2 and
      // thresholdFloatingPoint 2.7. An integer one leaves the floating fields at zero.
      out.isFloatingPoint = 1;
      out.threshold = TruncateThreshold(*definition->threshold_floating_point, entry.first);
      out.thresholdFloatingPoint = *definition->threshold_floating_point;
    }
  }
  // Runs before the schedulers start, so the host knows its settings before the first poll. The
  // mutex is not recursive: a callback that calls Start or a callback setter of this source would
  // deadlock.
  configCallback(entries.get(), count);
  intrScheduler.Start();
  pollScheduler.Start();
  configMgr->Start();
  // Set last, so samples are accepted only when everything above is running; one sent from inside
  // the configuration callback still gets 4. The release store pairs with the acquire loads in the
  // calls that take no lock.
  started.store(true, std::memory_order_release);
  return 0;
}

int EventSource::SetConfigCallback(EventTypeConfigFunction callback) {
  KOVA_MON_LOG(log_level::kInfo).put("Setting config callback for featureId: %u", static_cast<unsigned>(featureId));
  boost::mutex::scoped_lock lock(mutex);
  if (started.load(std::memory_order_acquire)) {
    KOVA_MON_LOG(log_level::kWarning).put("EventSource already started. Cannot set config callback.");
    return 4;
  }
  configCallback = std::move(callback);
  return 0;
}

// Checks the whole list before registering anything. If the first id is poll-based and the second
// is not, the result is 1 and neither is registered.
int EventSource::SetPollCallback(PollCallbackWrapper::Function callback, const uint16_t* ids, uint16_t count) {
  boost::mutex::scoped_lock lock(mutex);
  for (uint16_t i = 0; i < count; ++i)
    KOVA_MON_LOG(log_level::kInfo).put("Set poll callback: for eventTypeId %u", static_cast<unsigned>(ids[i]));
  if (started.load(std::memory_order_acquire)) {
    KOVA_MON_LOG(log_level::kWarning).put("EventSource already started. Unable to  set poll callbacks.");
    return 4;
  }
  std::vector<boost::shared_ptr<Config>> definitions;
  for (uint16_t i = 0; i < count; ++i) {
    auto found = eventTypes.find(ids[i]);
    if (found == eventTypes.end()) {
      KOVA_MON_LOG(log_level::kInfo).put("eventTypeId: %u does not exist", static_cast<unsigned>(ids[i]));
      return 3;
    }
    boost::shared_ptr<Config> definition = found->second->GetCurrentConfig();
    if (!definition->is_poll_based) {
      KOVA_MON_LOG(log_level::kInfo).put("eventTypeId: %u is not poll-based", static_cast<unsigned>(ids[i]));
      return 1;
    }
    definitions.push_back(definition);
  }
  // An empty list succeeds without a registration, but after Start it has already been answered
  // with 4.
  if (count == 0) return 0;
  // One wrapper is shared by all the ids of this call, which makes them one group for the poll
  // scheduler.
  boost::shared_ptr<PollCallbackWrapper> holder;
  try {
    holder = boost::make_shared<PollCallbackWrapper>(std::move(callback));
  } catch (const std::exception&) {
    return 2;
  }
  return pollScheduler.SetPollCallbackWrapperPtr(holder, definitions) ? 0 : 1;
}

// Losing leadership clears the named types; gaining it asks the reporting manager for a sync of
// the whole source, whichever types were named.
int EventSource::SetClusterEventLeader(bool leader, const uint16_t* ids, uint16_t count) {
  if (!started.load(std::memory_order_acquire)) return 1;
  // On an unmanaged node the call succeeds without looking at the ids, so even an unknown id gives
  // 0.
  if (!managed) {
    KOVA_MON_LOG(log_level::kInfo).put("Drosk doesn't support cluster event leaders");
    return 0;
  }
  // Types are collected first, so an unknown or non-cluster id returns 3 before any type has been
  // cleared.
  std::vector<boost::shared_ptr<EventType>> types;
  for (uint16_t i = 0; i < count; ++i) {
    KOVA_MON_LOG(log_level::kInfo)
        .put("Source id = %s, Leader = %d for event type %u", sourceId.c_str(), leader ? 1 : 0,
             static_cast<unsigned>(ids[i]));
    auto found = eventTypes.find(ids[i]);
    if (found == eventTypes.end()) {
      KOVA_MON_LOG(log_level::kInfo).put("eventTypeId: %u does not exist", static_cast<unsigned>(ids[i]));
      return 3;
    }
    if (!found->second->GetCurrentConfig()->cluster_event) {
      KOVA_MON_LOG(log_level::kInfo).put("eventTypeId: %u is not cluster event", static_cast<unsigned>(ids[i]));
      return 3;
    }
    types.push_back(found->second);
  }
  if (!leader) {
    for (const auto& type : types) type->ClearAll();
    return 0;
  }
  return reportingMgr.RequestSourceSync() ? 0 : 1;
}

int EventSource::SetEventInstanceSample(uint16_t id, const boost::uuids::uuid& entity, bool sample,
                                        const std::string& context) {
  // Checked before the table is touched; the acquire load makes what Start wrote visible to this
  // thread.
  if (!started.load(std::memory_order_acquire)) {
    KOVA_MON_LOG(log_level::kDebug).put("EventSource not started. Dropping sample.");
    return 4;
  }
  KOVA_MON_LOG(log_level::kDebug)
      .put("EventSource sets event instance sample for eventTypeId: %u, entityId: %s, sampleValue: %d, featureContext: %s",
           static_cast<unsigned>(id), UuidText(entity).c_str(), sample ? 1 : 0, context.c_str());
  auto found = eventTypes.find(id);
  if (found == eventTypes.end()) {
    KOVA_MON_LOG(log_level::kInfo)
        .put("[%s] eventTypeId: %u, does not exist", "SetEventInstanceSample", static_cast<unsigned>(id));
    return 3;
  }
  return found->second->SetEventInstanceSample(entity, sample, context);
}

// Has no status to return, so a call before Start or with an unknown id leaves only a log line.
void EventSource::UpdateDeletedEntities(uint16_t id, const std::vector<boost::uuids::uuid>& entities) {
  KOVA_MON_LOG(log_level::kInfo).put("Update delete entities for eventTypeId: %u", static_cast<unsigned>(id));
  if (!started.load(std::memory_order_acquire)) {
    KOVA_MON_LOG(log_level::kDebug).put("EventSource not started. Nothing to delete.");
    return;
  }
  auto found = eventTypes.find(id);
  if (found == eventTypes.end()) {
    KOVA_MON_LOG(log_level::kInfo)
        .put("[%s] eventTypeId: %u, does not exist", "UpdateDeletedEntities", static_cast<unsigned>(id));
    return;
  }
  // The queue keeps the caller's order and any duplicates.
  std::deque<boost::uuids::uuid> queue;
  for (const auto& entity : entities) {
    KOVA_MON_LOG(log_level::kDebug).put("Populating entityId: %s for deletion", UuidText(entity).c_str());
    queue.push_back(entity);
  }
  found->second->UpdateDeletedEntities(queue);
}

// Follows the same path as UpdateDeletedEntities and differs only in the operation it hands the
// queue to.
void EventSource::ClearEntities(uint16_t id, const std::vector<boost::uuids::uuid>& entities) {
  KOVA_MON_LOG(log_level::kInfo).put("Clear entities for eventTypeId: %u", static_cast<unsigned>(id));
  if (!started.load(std::memory_order_acquire)) {
    KOVA_MON_LOG(log_level::kDebug).put("EventSource not started. Nothing to clear.");
    return;
  }
  auto found = eventTypes.find(id);
  if (found == eventTypes.end()) {
    KOVA_MON_LOG(log_level::kInfo).put("[%s] eventTypeId: %u, does not exist", "ClearEntities", static_cast<unsigned>(id));
    return;
  }
  std::deque<boost::uuids::uuid> queue;
  for (const auto& entity : entities) {
    KOVA_MON_LOG(log_level::kDebug).put("Populating entityId: %s for clearance", UuidText(entity).c_str());
    queue.push_back(entity);
  }
  found->second->ClearEntities(queue);
}

void EventSource::ReportAll() {
  for (const auto& entry : eventTypes) entry.second->ReportAll();
}

// Leaves `out` untouched for an unknown id, so the caller must pass it in empty to recognise a
// miss. The overload below returns a null pointer instead, and is the one the interval scheduler's
// lookup uses.
void EventSource::GetEventType(uint16_t id, boost::optional<boost::shared_ptr<EventType>>& out) const {
  auto found = eventTypes.find(id);
  if (found != eventTypes.end()) out = found->second;
}

boost::shared_ptr<EventType> EventSource::GetEventType(uint16_t id) const {
  auto found = eventTypes.find(id);
  return found == eventTypes.end() ? boost::shared_ptr<EventType>() : found->second;
}

// An id outside the table is ignored: updates change existing types and never add new ones.
void EventSource::UpdateConfig(boost::shared_ptr<Config> config) {
  auto found = eventTypes.find(config->event_type_id);
  if (found == eventTypes.end()) return;
  // Must be read before the update; afterwards old and new would be the same, and UpdateSchedulers
  // would find nothing to change.
  boost::shared_ptr<Config> previous = found->second->GetCurrentConfig();
  found->second->UpdateEventConfig(config, true);
  UpdateSchedulers(previous, config);
}

// Touches a scheduler only when the timing changes: a type becomes enabled or disabled, or stays
// enabled with another interval. Going from 10 to 30 acts; a new threshold with the interval still
// 10 does not, and neither does an update of a type that stays disabled.
void EventSource::UpdateSchedulers(const boost::shared_ptr<Config>& oldConfig,
                                   const boost::shared_ptr<Config>& newConfig) {
  bool act;
  if (!oldConfig) {
    act = !newConfig->is_disabled;
  } else if (newConfig->is_disabled) {
    act = !oldConfig->is_disabled;
  } else if (oldConfig->is_disabled) {
    act = true;
  } else {
    act = oldConfig->sampling_interval != newConfig->sampling_interval;
  }
  if (!act) return;
  if (!newConfig->is_poll_based) {
    // 0 means the type was not scheduled before. Enabled at 10 and moved to 30 passes 10; disabled
    // at 10 and enabled at 30 passes 0.
    const uint32_t oldInterval = oldConfig && !oldConfig->is_disabled ? oldConfig->sampling_interval : 0;
    intrScheduler.UpdateEventSchedule(newConfig, oldInterval);
  } else if (oldConfig) {
    // A poll-based type without an old configuration is left alone here; SetPollCallback registers
    // it with the scheduler.
    pollScheduler.UpdateEventSchedule(oldConfig, newConfig);
  }
}

}  // namespace monitoring
}  // namespace kova
