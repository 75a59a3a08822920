// Collector registrations of MevPmClientImpl, the start and stop of collection and one tick.
#include <chrono>
#include <exception>
#include <memory>
#include <vector>

#include <boost/weak_ptr.hpp>

#include "mev/detail/dispatcher_teardown.h"
#include "mev/log.h"
#include "mev/mev_pm_client_impl.h"

namespace kova {
namespace mev {
namespace {

// The client whose tick runs on this thread, if any.
thread_local const MevPmClientImpl* t_collecting = nullptr;

// One template covers every function type the variant can hold, so a new collector type that has
// empty() needs no change here.
struct EmptyVisitor : boost::static_visitor<bool> {
  template <typename F>
  bool operator()(const F& f) const {
    return f.empty();
  }
};

// Lists the kinds MetricCollection has a case for. A new kind must be added in both places, or its
// registration is refused or its ticks send nothing.
bool KindIsValid(MevDataType type) {
  switch (type) {
    case MevDataTypeNumerical:
    case MevDataTypeString:
    case MevDataTypeBoolean:
    case MevDataTypeMessage:
    case MevDataTypeMpTsdbMessage:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsEmptyCollector(const CollectorFunction& f) { return boost::apply_visitor(EmptyVisitor(), f); }

size_t MevPmClientImpl::RegistrationCount() {
  boost::lock_guard<boost::mutex> lock(registrationsMutex);
  return registrations.size();
}

// Stores a registration without a timer; StartMetricCollection is what creates one. A second
// registration under the same key replaces the first, and a tick already running finishes with the
// old function because it holds the old registration.
void MevPmClientImpl::RegisterMetricCollection(std::string key, FuncTypeStruct& f, int intervalSeconds) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientImpl::RegisterMetricCollection");
  boost::shared_ptr<MevMetricsReg> replaced;  // dropped (its timer with it) outside the lock
  // Taken after `replaced` is declared: locals are destroyed in reverse order, so the mutex is
  // released before the old registration goes.
  boost::lock_guard<boost::mutex> lock(registrationsMutex);
  // Must stay ahead of registrations[key], which inserts a null pointer for a new key. Returning
  // after that would leave a null entry that the loops over the map dereference.
  if (!KindIsValid(f.type)) {
    KOVA_MEV_LOG(log_level::kWarning)
        .put("MevPmClientImpl::RegisterMetricCollection: invalid metric type %d", static_cast<int>(f.type));
    return;
  }
  auto registration = boost::make_shared<MevMetricsReg>();
  registration->key = key;
  registration->funcType = f;
  registration->interval = intervalSeconds;
  auto& slot = registrations[key];
  if (slot && slot->timer) slot->timer->Cancel();
  replaced.swap(slot);
  slot = registration;
}

// An unknown key is ignored. `dropped` keeps the registration alive past the erase, until the lock
// is gone.
void MevPmClientImpl::UnregisterMetricCollection(std::string key) {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientImpl::UnregisterMetricCollection");
  boost::shared_ptr<MevMetricsReg> dropped;
  boost::lock_guard<boost::mutex> lock(registrationsMutex);
  auto it = registrations.find(key);
  if (it == registrations.end()) return;
  if (it->second->timer) it->second->timer->Cancel();
  dropped = it->second;
  registrations.erase(it);
}

void MevPmClientImpl::UnregisterMetricCollectionAll() {
  std::unordered_map<std::string, boost::shared_ptr<MevMetricsReg>> dropped;
  boost::lock_guard<boost::mutex> lock(registrationsMutex);
  for (auto& entry : registrations) {
    if (entry.second->timer) entry.second->timer->Cancel();
  }
  // Empties the map in one step and moves the registrations to a local that outlives the lock.
  dropped.swap(registrations);
}

// Does nothing when collection already runs or the client is not started. Otherwise it starts the
// dispatcher and gives each registration in the map its own repeating timer.
void MevPmClientImpl::StartMetricCollection() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientImpl::StartMetricCollection");
  if (!collectionStopped.load()) {
    KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientImpl::StartMetricCollection:timer's already been running");
    return;
  }
  if (stopped.load()) {
    KOVA_MEV_LOG(log_level::kInfo)
        .put("MevPmClientImpl::StartMetricCollection - client %s has not been started, could not collect metric",
             verticalName.c_str());
    return;
  }
  boost::lock_guard<boost::mutex> lock(registrationsMutex);
  dispatcher->RunAsync(registrations.size());
  collectionStopped.store(false);
  TimerOptions options;
  options.aligned = true;
  boost::weak_ptr<MevPmClientImpl> client = weak_from_this();
  for (auto& entry : registrations) {
    // Weak pointers keep the callback from holding the client or the registration alive. Tick
    // locks both and returns if either is gone.
    boost::weak_ptr<MevMetricsReg> weak = entry.second;
    // Multiplied in 64 bits: 60 seconds become 60000000000 ns, which a 32-bit int could not hold.
    std::chrono::nanoseconds period(static_cast<int64_t>(entry.second->interval) * 1000000000LL);
    entry.second->timer = timerFactory->ScheduleRepeated(period, [client, weak] { Tick(client, weak); }, options);
  }
}

void MevPmClientImpl::StopMetricCollection() {
  KOVA_MEV_LOG(log_level::kInfo).put("MevPmClientImpl::StopMetricCollection");
  if (t_collecting == this) {
    // Joining the dispatcher from one of its own threads cannot work.
    KOVA_MEV_LOG(log_level::kWarning)
        .put("MevPmClientImpl::StopMetricCollection: called from a collection thread, ignored");
    return;
  }
  std::vector<boost::shared_ptr<Timer>> timers;  // dropped once the ticks have ended
  boost::lock_guard<boost::mutex> lock(registrationsMutex);
  // Cancelled before the wait so that the timers stop asking for new ticks while the running ones
  // end. The registrations stay in the map and get new timers at the next start.
  timers = CancelTimers();
  try {
    dispatcher->StopAndWait(true);
  } catch (const std::exception& e) {
    KOVA_MEV_LOG(log_level::kWarning).put("MevPmClientImpl::StopMetricCollection: %s", e.what());
  }
  // Reached after a logged std::exception too, so a later StartMetricCollection is not turned away
  // as already running.
  collectionStopped.store(true);
}

// The caller must hold registrationsMutex. Moving each timer out leaves null in its registration,
// so a second call returns an empty vector.
std::vector<boost::shared_ptr<Timer>> MevPmClientImpl::CancelTimers() {
  std::vector<boost::shared_ptr<Timer>> timers;
  for (auto& entry : registrations) {
    if (!entry.second->timer) continue;
    entry.second->timer->Cancel();
    timers.push_back(std::move(entry.second->timer));
  }
  return timers;
}

// Called by the destructor of MevPmClient. It returns at once on a dispatcher thread, which would
// otherwise wait for itself. Unlike StopMetricCollection it leaves collectionStopped alone.
void MevPmClientImpl::WaitForTicks() {
  if (detail::OnDispatcherThread(*dispatcher)) return;
  std::vector<boost::shared_ptr<Timer>> timers;
  boost::lock_guard<boost::mutex> lock(registrationsMutex);
  timers = CancelTimers();
  try {
    dispatcher->StopAndWait(true);
  } catch (const std::exception& e) {
    KOVA_MEV_LOG(log_level::kWarning).put("MevPmClientImpl::WaitForTicks: %s", e.what());
  }
}

void MevPmClientImpl::Tick(const boost::weak_ptr<MevPmClientImpl>& weakClient,
                           const boost::weak_ptr<MevMetricsReg>& weak) {
  // Both held for the whole tick: unregistering or destroying the client meanwhile frees
  // nothing used here (the client then goes when the tick ends).
  boost::shared_ptr<MevPmClientImpl> self = weakClient.lock();
  boost::shared_ptr<MevMetricsReg> registration = weak.lock();
  if (!self || !registration) return;
  // Saved and put back at the end, so a tick that runs inside another on the same thread does not
  // erase the outer mark.
  const MevPmClientImpl* outer = t_collecting;
  // Lets StopMetricCollection recognise a call made from inside this client's own collector.
  t_collecting = self.get();
  // No dispatcher catches what a timer callback throws.
  try {
    self->MetricCollection(registration.get());
  } catch (const std::exception& e) {
    KOVA_MEV_LOG(log_level::kError)
        .put("MevPmClient::MetricCollection: key %s: collector failed: %s", registration->key.c_str(), e.what());
  } catch (...) {
    KOVA_MEV_LOG(log_level::kError)
        .put("MevPmClient::MetricCollection: key %s: collector failed: unknown exception", registration->key.c_str());
  }
  // Runs after a failed collector too, since both handlers above swallow the exception. `self` is
  // released after this line, so the mark never points to a client this tick has freed.
  t_collecting = outer;
}

// Runs the collector without registrationsMutex; the registration is kept alive by Tick.
void MevPmClientImpl::MetricCollection(MevMetricsReg* registration) {
  const FuncTypeStruct& f = registration->funcType;
  KOVA_MEV_LOG(log_level::kDebug)
      .put("MevPmClient::MetricCollection:key %s type %s", registration->key.c_str(), GetMetricType(f.type));
  // Owns the record until it is sent, so a collector that throws or returns no message leaks
  // nothing.
  std::unique_ptr<DataTypeStruct> record(new DataTypeStruct());
  switch (f.type) {
    case MevDataTypeNumerical:
      record->type = MevDataTypeNumerical;
      // boost::get throws bad_get if the stored function is not of this kind; Tick logs it and
      // this tick sends nothing.
      record->doubleValue = boost::get<NumericalCollector>(f.function)(f.context);
      break;
    case MevDataTypeString:
      record->type = MevDataTypeString;
      record->stringValue = boost::get<StringCollector>(f.function)(f.context);
      break;
    case MevDataTypeBoolean:
      record->type = MevDataTypeBoolean;
      record->boolValue = boost::get<BooleanCollector>(f.function)(f.context);
      break;
    case MevDataTypeMessage: {
      auto message = boost::get<MessageCollector>(f.function)(f.context);
      if (!message) {
        KOVA_MEV_LOG(log_level::kDebug)
            .put("MevPmClient::MetricCollection: key %s: no message, nothing sent", registration->key.c_str());
        return;
      }
      record->type = MevDataTypeMessage;
      record->message = message;
      record->options = boost::make_shared<MetricOptions>();
      record->options->hasFlag = 1;
      record->options->flag = 1;
      record->options->passFlag = 1;
      record->op = MevPmClientOpSend;
      break;
    }
    case MevDataTypeMpTsdbMessage: {
      auto message = boost::get<MpTsdbCollector>(f.function)(f.context);
      KOVA_MEV_LOG(log_level::kDebug)
          .put("MevPmClient::MetricCollection: reference count %ld", static_cast<long>(message.use_count()));
      // The count logged above is 0 for an empty pointer, so reading it before this test is fine.
      if (!message) {
        KOVA_MEV_LOG(log_level::kDebug)
            .put("MevPmClient::MetricCollection: key %s: no message, nothing sent", registration->key.c_str());
        return;
      }
      record->type = MevDataTypeMpTsdbMessage;
      record->mpTsdbMessage = message;
      break;
    }
    default:
      KOVA_MEV_LOG(log_level::kWarning).put("MevPmClient::MetricCollection: invalid data type");
      return;
  }
  // Ownership of the record passes on here. The result is ignored: a failed send is not repeated
  // by this tick.
  SendMetric(registration->key, record.release());
}

}  // namespace mev
}  // namespace kova
