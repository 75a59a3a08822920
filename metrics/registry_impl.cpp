/*
 * Runs the metrics cycle: update the monitors, collect the keys of the tree, publish them. init()
 * sets up the registry's own counters, the monitors and a repeating timer, whose callback goes
 * through ReportHandler to Report(). Shutdown() stops the timer and, if configured, runs one last
 * cycle. One mutex guards state, lists and timer: init(), add(), Report() and Shutdown() take it,
 * while the steps they call expect it to be held. Report() and Shutdown() act only in the running
 * state that init() sets.
 */
#include "metrics/detail/registry_impl.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include "metrics/detail/key_traversal.h"
#include "metrics/detail/root_key.h"
#include "metrics/log.h"
#include "metrics/serializer.h"

namespace kova {
namespace metrics {

namespace impl {

RootKey::RootKey() : MetricKey("/") {}

RootKey::~RootKey() = default;

// Closes one key's window and counts it. Collect() also calls this directly, outside the walk, for
// the registry's own counters.
void RootKey::collector::operator()(MetricKey& key) {
  KOVA_METRICS_LOG(kova::log_level::kTrace).put("Metrics: collecting '%s'", key.name().c_str());
  key.collect(collect_token());
  ++*count_;
}

// One path and one record shared by all levels of a walk, so their string storage is reused. The
// top proxy owns them through own_; the proxies below only point to them through walk_.
struct RootKey::reporter_proxy::walk_buffers {
  std::string path;
  BasicSerializer serializer;
};

// mark_ takes the path's length here, before the body moves the path into the shared buffers.
RootKey::reporter_proxy::reporter_proxy(std::vector<Reporter*> reporters, uint64_t* count, std::string path)
    : reporters_(std::move(reporters)), count_(count), own_(new walk_buffers()), walk_(own_.get()),
      mark_(path.size()) {
  own_->path = std::move(path);
}

// Unusable until child() has filled it in, as walk_ is still null.
RootKey::reporter_proxy::reporter_proxy() : count_(nullptr), walk_(nullptr) {}

RootKey::reporter_proxy::~reporter_proxy() = default;

// walk_ stays valid after a move: it points to the heap object that own_ hands over, not into the
// proxy itself.
RootKey::reporter_proxy::reporter_proxy(reporter_proxy&& other) noexcept = default;

RootKey::reporter_proxy& RootKey::reporter_proxy::operator=(reporter_proxy&& other) noexcept = default;

// Extends the shared path by this key's name, "/kova" to "/kova/proc" for example. The root adds
// nothing, so its path stays "", and an instance is reported under its parent's path.
void RootKey::reporter_proxy::operator()(MetricKey& key) {
  if (key.name() != "/" && !key.is_instance()) {
    walk_->path += '/';
    walk_->path += key.name();
  }
  report(key);
}

void RootKey::reporter_proxy::instance(MetricKey& key) { report(key); }

// Prepares the proxy for one child. clear() keeps the vector's storage when the same proxy is used
// again. mark_ records the path length before the child adds its name: under "/kova" it is 5, the
// child makes the path "/kova/proc" with length 10, and the child's done() cuts it back to 5.
void RootKey::reporter_proxy::child(const std::string& name, reporter_proxy* below) {
  KOVA_METRICS_LOG(kova::log_level::kTrace).put("Metrics: reporter for subkey '%s'", name.c_str());
  below->reporters_.clear();
  for (Reporter* reporter : reporters_) below->reporters_.push_back(reporter->subkey(name));
  below->count_ = count_;
  below->walk_ = walk_;
  below->mark_ = walk_->path.size();
}

void RootKey::reporter_proxy::done() {
  KOVA_METRICS_LOG(kova::log_level::kTrace).put("Metrics: done");
  for (Reporter* reporter : reporters_) reporter->done();
  // The path is longer than the mark only if this level added a name, which the root does not.
  if (walk_->path.size() > mark_) walk_->path.resize(mark_);
}

// Serializes the key once and shows the same record to all reporters. Path and record are reused
// for the next key, so a reporter may rely on the references only during its call. The count goes
// up by one per key, however many reporters there are.
void RootKey::reporter_proxy::report(const MetricKey& key) {
  const std::string& path = walk_->path;
  KOVA_METRICS_LOG(kova::log_level::kTrace).put("Metrics: reporting '%s'", path.c_str());
  // The window closed by the last collection, not the live one.
  BasicSerializer& serializer = walk_->serializer;
  serializer.clear();
  key.serialize(serializer, false);
  for (Reporter* reporter : reporters_) (*reporter)(path, key, serializer.data());
  ++*count_;
}

}  // namespace impl

namespace {

using steady = std::chrono::steady_clock;

// Longest period the timer arithmetic takes safely in nanoseconds (about 68 years).
constexpr int64_t kMaxIntervalSec = std::numeric_limits<int32_t>::max();
// Negative periods are bounded as well, since their nanoseconds could overflow just the same.
constexpr int64_t kMinIntervalSec = std::numeric_limits<int32_t>::min();

long ElapsedMs(steady::time_point start, steady::time_point end) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

// The counters are unsigned, so a difference that is not positive gives 0.
uint64_t ElapsedUs(steady::time_point start, steady::time_point end) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
  return us > 0 ? static_cast<uint64_t>(us) : 0;
}

}  // namespace

MetricRegistry::impl_s::impl_s() : root_key(new impl::RootKey()) {
  KOVA_METRICS_LOG(kova::log_level::kTrace).put("MetricRegistry: is created");
}

// An exception must not leave a destructor, so a failure during teardown is logged and ends the
// process.
MetricRegistry::impl_s::~impl_s() {
  try {
    KOVA_METRICS_LOG(kova::log_level::kTrace).put("MetricRegistry: is being destroyed");
    // Locks the same non-recursive mutex, so it has to finish before the guard below is taken.
    Shutdown();
    boost::lock_guard<boost::mutex> guard(mutex);
    timer.reset();
    publishers.clear();
    monitors.clear();
    // The registry's own counters hold keys of the tree. They go first, so that the sweep can drop
    // those keys, and the root goes last.
    report_time.reset();
    report_keys.reset();
    collect_time.reset();
    collect_keys.reset();
    main_key.reset();
    root_key->sweep_released_subkeys();
    root_key.reset();
    KOVA_METRICS_LOG(kova::log_level::kTrace).put("MetricRegistry: is destroyed");
  } catch (const std::exception& e) {
    KOVA_METRICS_LOG(kova::log_level::kFatal)
        .tag("errorCode:MXLIB9999")
        .put("Exception in %s: %s", "~impl_s", e.what());
    std::abort();
  } catch (...) {
    KOVA_METRICS_LOG(kova::log_level::kFatal).tag("errorCode:MXLIB9999").put("Exception in %s", "~impl_s");
    std::abort();
  }
}

void MetricRegistry::impl_s::DropTimer() {
  // A refused period leaves no timer at all.
  if (timer) {
    timer->Cancel();
    timer.reset();
  }
}

bool MetricRegistry::impl_s::init(TimerFactory& timers, const MetricRegistryOptions& new_options,
                                  owner<boost::ptr_vector<Publisher>&> given, const std::vector<std::string>& entries) {
  boost::lock_guard<boost::mutex> guard(mutex);
  options = new_options;
  // A swap, so the caller's vector receives whatever publishers were held before.
  publishers.swap(given.get());
  KOVA_METRICS_LOG(kova::log_level::kInfo).put("Metrics: root namespace: '%s'", options.root_namespace.c_str());
  main_key = root_key->key(options.root_namespace);

  // The old counter goes before the new one is built; reset(new ...) alone would have both alive
  // on the same key for a moment.
  collect_keys.reset();
  collect_keys.reset(new Metric<UnitCounterT<uint64_t>>(root_key->key("kova/metrics/collect/keys")));
  collect_time.reset();
  collect_time.reset(new Metric<LatencyCounterT<latency_aggregators>>(root_key->key("kova/metrics/collect/time")));
  report_keys.reset();
  report_keys.reset(new Metric<UnitCounterT<uint64_t>>(root_key->key("kova/metrics/report/keys")));
  report_time.reset();
  report_time.reset(new Metric<LatencyCounterT<latency_aggregators>>(root_key->key("kova/metrics/report/time")));

  if (options.report_interval_sec == 0) {
    options.report_interval_sec = 60;
    KOVA_METRICS_LOG(kova::log_level::kWarning).put("Metrics: setting reporting interval to the default value");
  } else if (options.report_interval_sec > kMaxIntervalSec || options.report_interval_sec < kMinIntervalSec) {
    // In nanoseconds the period must stay far from the 64-bit limit, also for the timer's
    // expiry arithmetic.
    int64_t clamped = options.report_interval_sec > 0 ? kMaxIntervalSec : kMinIntervalSec;
    KOVA_METRICS_LOG(kova::log_level::kWarning)
        .put("Metrics: reporting interval %ld seconds is out of range - using %ld seconds",
             static_cast<long>(options.report_interval_sec), static_cast<long>(clamped));
    // Changes the registry's own copy of the options. 3000000000 seconds becomes 2147483647, about
    // 2.1e18 ns against a 64-bit limit of about 9.2e18.
    options.report_interval_sec = clamped;
  }

  CreateMonitors(entries);

  // Only a warning: the timer is still set up, and a publisher passed to add() later takes part
  // from the next cycle.
  if (publishers.empty()) {
    KOVA_METRICS_LOG(kova::log_level::kWarning).put("Metrics: reporting is disabled - no publishers set");
  } else {
    std::string names;
    for (const Publisher& publisher : publishers) {
      if (!names.empty()) names += ", ";
      names += publisher.name();
    }
    KOVA_METRICS_LOG(kova::log_level::kInfo).put("Metrics: configured to report to %s", names.c_str());
  }
  KOVA_METRICS_LOG(kova::log_level::kInfo)
      .put("Metrics: scheduling periodic collection every %ld seconds, aligned=%s",
           static_cast<long>(options.report_interval_sec), options.use_aligned_timers ? "true" : "false");

  // Dropped before the new one is requested, so that no timer with the old period keeps running if
  // ScheduleRepeated throws.
  DropTimer();
  TimerOptions timer_options;
  timer_options.aligned = options.use_aligned_timers;
  // The registry owns the timer, so a shared_ptr in its callback would form a cycle and keep the
  // registry alive. shared_from_this() also means that init() needs an object already held by a
  // shared_ptr.
  boost::weak_ptr<impl_s> self = shared_from_this();
  timer = timers.ScheduleRepeated(std::chrono::seconds(options.report_interval_sec),
                                  boost::bind(&impl_s::ReportHandler, self), timer_options);
  // A callback that fires before this line waits for the mutex and then finds the state set.
  state = kRunning;
  return true;
}

void MetricRegistry::impl_s::CreateMonitors(const std::vector<std::string>& entries) {
  static const std::string kFileSystem = "file-system:";
  for (const std::string& entry : entries) {
    if (entry == "system-info") {
      monitors.push_back(boost::make_shared<SystemInfoMonitor>(*root_key, tags()));
    } else if (entry.compare(0, kFileSystem.size(), kFileSystem) == 0) {
      // "file-system:/:/var" starts at index 12 and yields "/" and "/var". A path containing a
      // colon cannot be written this way, and a bare "file-system:" yields one empty path.
      std::vector<std::string> paths;
      size_t begin = kFileSystem.size();
      while (true) {
        size_t colon = entry.find(':', begin);
        paths.push_back(entry.substr(begin, colon == std::string::npos ? std::string::npos : colon - begin));
        if (colon == std::string::npos) break;
        begin = colon + 1;
      }
      monitors.push_back(boost::make_shared<FileSystemMonitor>(paths, *root_key, tags()));
    } else {
      KOVA_METRICS_LOG(kova::log_level::kWarning)
          .put("Metrics: unsupported monitors '%s' in configuration", entry.c_str());
    }
  }
}

void MetricRegistry::impl_s::add(owner<Publisher*> publisher) {
  boost::lock_guard<boost::mutex> guard(mutex);
  Publisher* added = publisher.get();
  publishers.push_back(added);  // null: boost::bad_pointer, nothing appended
  KOVA_METRICS_LOG(kova::log_level::kInfo).put("Metrics: configured to report to %s", added->name().c_str());
}

// The order matters: monitors write into the live window, Collect() closes it and Publish() sends
// the closed one. The state is tested under the mutex, so a timer callback that comes after
// Shutdown() does nothing. The mutex is held throughout, so a monitor or publisher must not call
// back into the registry's locking methods.
void MetricRegistry::impl_s::Report() {
  KOVA_METRICS_LOG(kova::log_level::kDebug).put("MetricRegistry::Report");
  boost::lock_guard<boost::mutex> guard(mutex);
  if (state != kRunning) return;
  UpdateMonitors();
  Collect();
  Publish();
}

void MetricRegistry::impl_s::ReportHandler(const boost::weak_ptr<impl_s>& self) {
  // Keeps the registry alive during the cycle. If the other owners let go meanwhile, it is
  // destroyed at the end of this function, after Report() has released the mutex.
  boost::shared_ptr<impl_s> registry = self.lock();
  if (!registry) {
    KOVA_METRICS_LOG(kova::log_level::kDebug).put("MetricRegistry: ignoring report callback - is already released");
    return;
  }
  registry->Report();
}

void MetricRegistry::impl_s::UpdateMonitors() {
  KOVA_METRICS_LOG(kova::log_level::kDebug).put("Metrics: updating monitors...");
  for (const boost::shared_ptr<MetricMonitor>& monitor : monitors) monitor->Update();
}

void MetricRegistry::impl_s::Collect() {
  KOVA_METRICS_LOG(kova::log_level::kDebug).put("Metrics: collecting values...");
  uint64_t count = 0;
  impl::RootKey::collector collector(&count);
  steady::time_point start = steady::now();
  detail::traverse(*root_key, collector);
  steady::time_point end = steady::now();
  // Then close the windows just written, so that this cycle's publication carries them.
  if (collect_time) (*collect_time)->update(ElapsedUs(start, end));
  // The counter gets the number of keys the walk visited. The two collector calls below raise
  // count afterwards, so a walk over 40 keys records 40 and logs 42.
  if (collect_keys) {
    (*collect_keys)->update(count);
    collector(*collect_keys->key());
  }
  if (collect_time) collector(*collect_time->key());
  KOVA_METRICS_LOG(kova::log_level::kDebug)
      .put("Metrics: collected %zu values in %ld ms", static_cast<size_t>(count), ElapsedMs(start, end));
}

void MetricRegistry::impl_s::Publish() {
  KOVA_METRICS_LOG(kova::log_level::kDebug).put("Metrics: publishing values...");
  std::vector<Reporter*> reporters;
  reporters.reserve(publishers.size());
  // Reporters are asked for anew on each pass, before the clock starts. With no publishers the
  // walk still runs and counts the keys.
  for (Publisher& publisher : publishers) reporters.push_back(publisher.Report());
  uint64_t count = 0;
  steady::time_point start = steady::now();
  impl::RootKey::reporter_proxy proxy(std::move(reporters), &count, std::string());
  detail::traverse_hierarchical(*root_key, proxy);
  // Keys released by their users leave the tree here, after their last publication.
  root_key->sweep_released_subkeys();
  steady::time_point end = steady::now();
  // Written after this cycle's windows were closed, so these two values go out with the next
  // cycle.
  if (report_time) (*report_time)->update(ElapsedUs(start, end));
  if (report_keys) (*report_keys)->update(count);
  KOVA_METRICS_LOG(kova::log_level::kDebug)
      .put("Metrics: published %zu values in %ld ms", static_cast<size_t>(count), ElapsedMs(start, end));
}

void MetricRegistry::impl_s::Shutdown() {
  boost::lock_guard<boost::mutex> guard(mutex);
  if (state != kRunning) return;
  KOVA_METRICS_LOG(kova::log_level::kDebug).put("Metrics: Shutdown");
  // Set before anything else, so a second call, such as the one from the destructor, returns at
  // once.
  state = kShutDown;
  DropTimer();
  // Declared after the guard and therefore destroyed before it: the lists are cleared with the
  // mutex still held.
  struct Release {
    impl_s* self;
    // Also when the last cycle throws: a shut-down registry holds no monitors or publishers.
    ~Release() {
      self->monitors.clear();
      self->publishers.clear();
    }
  } release{this};
  // The steps are called directly because Report() would lock the mutex again and refuse the new
  // state.
  if (options.report_at_shutdown) {
    UpdateMonitors();
    Collect();
    Publish();
  }
}

}  // namespace metrics
}  // namespace kova
