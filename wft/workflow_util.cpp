/*
 * Turns tracing on and off for the process and opens and closes one span frame per scope object.
 * Each constructor fetches the current tracer, applies its own checks, counts the outcome and
 * starts spans on the calling thread's stack; the destructor finishes that frame, so scopes must
 * end on the thread that opened them, innermost first. Configuration flows through Init to
 * InitTracer_ or Destroy, and a tracer that throws while being set up is retried from a timer.
 * Tracer, settings and retry state are shared under rwLock_, with a generation number that
 * invalidates outdated retries.
 */
#include "wft/workflow_util.h"

#include <chrono>
#include <exception>
#include <mutex>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "common/dispatcher.h"
#include "common/timer.h"
#include "wft/detail/facade_hooks.h"
#include "wft/log.h"
#include "wft/otel_trace.h"
#include "wft/workflow_sampler.h"

namespace kova {
namespace wft {

namespace {

// The wait is the same before every retry; it does not grow with repeated failures.
constexpr std::chrono::seconds kRetryDelay{5};

using ExclusiveLock = boost::unique_lock<boost::shared_mutex>;
using SharedLock = boost::shared_lock<boost::shared_mutex>;

// Relaxed order is enough because no other data is published through these counters.
void Count(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// Definition order is the reverse of the release order at exit.
std::atomic<TraceLevel> WorkflowUtil::trace_lvl_{INFO};
boost::shared_ptr<WorkflowTrace> WorkflowUtil::tracer_;
boost::shared_ptr<WorkflowTarkdb> WorkflowUtil::client_;
boost::shared_mutex WorkflowUtil::rwLock_;
TraceConfig WorkflowUtil::trace_config_;
boost::shared_ptr<TimerFactory> WorkflowUtil::timer_factory_;
boost::shared_ptr<AsioDispatcher> WorkflowUtil::dispatcher_;
boost::shared_ptr<Timer> WorkflowUtil::timer_;
// Guarded by rwLock_. A retry may act only while the number it was armed with still equals this
// one.
uint64_t WorkflowUtil::retry_generation_ = 0;

// Compares stack depths: going from 2 to 3 sets started_, while a child start on an empty stack
// stays at 0 and leaves it false.
template <class Start>
void WorkflowUtil::Start_(Start&& start) {
  // A start may push nothing (no span from the tracer, no enclosing frame): only a frame this
  // scope pushed is finished by its destructor.
  const size_t before = WorkflowTrace::ThreadStackDepth();
  start();
  started_ = WorkflowTrace::ThreadStackDepth() > before;
}

// A name missing from the granular map is allowed; only an entry set to false blocks it. With root
// false the request is counted and nothing else happens.
WorkflowUtil::WorkflowUtil(const std::string& name, bool root) {
  WorkflowStats& stats = WorkflowTrace::root_wf_stats_;
  Count(stats.total_req_num);
  boost::shared_ptr<WorkflowTrace> tracer = GetTrace();
  if (!tracer || !root) return;
  if (name.empty()) {
    Count(stats.invalid_trace_ctx_err_num);
    return;
  }
  {
    SharedLock lock(rwLock_);
    auto it = trace_config_.granular.find(name);
    if (it != trace_config_.granular.end() && !it->second) {
      lock.unlock();
      KOVA_WFT_LOG(log_level::kDebug).put("Workflow is not enabled: %s", name.c_str());
      return;
    }
  }
  // Asked last, so a scope already refused for its name takes no sampling decision.
  if (!WorkflowSampler::IsSampled()) {
    Count(stats.sample_out_num);
    KOVA_WFT_LOG(log_level::kDebug).put("Workflow trace root span %s not sampled", name.c_str());
    return;
  }
  Start_([&] { tracer->StartRootSpan(name); });
}

// A level equal to the threshold passes and a greater one is dropped. The level is tested before
// the name, so an unnamed scope above the threshold counts only as low level.
WorkflowUtil::WorkflowUtil(const std::string& name, const TraceLevel& level) {
  WorkflowStats& stats = WorkflowTrace::child_wf_stats_;
  Count(stats.total_req_num);
  boost::shared_ptr<WorkflowTrace> tracer = GetTrace();
  if (!tracer) return;
  if (level > trace_lvl_.load(std::memory_order_relaxed)) {
    Count(stats.low_trace_lvl_num);
    return;
  }
  if (name.empty()) {
    Count(stats.invalid_trace_ctx_err_num);
    return;
  }
  Start_([&] { tracer->StartChildSpan(name); });
}

// Either half of the trace id being nonzero is enough here, and the trace level is not consulted.
WorkflowUtil::WorkflowUtil(const TraceInfo& info, const std::string& name) {
  WorkflowStats& stats = WorkflowTrace::child_wf_stats_;
  Count(stats.total_req_num);
  boost::shared_ptr<WorkflowTrace> tracer = GetTrace();
  if (!tracer) return;
  if ((info.trace_id_high == 0 && info.trace_id_low == 0) || name.empty()) {
    Count(stats.invalid_trace_ctx_err_num);
    return;
  }
  Start_([&] { tracer->StartSpan(info, name); });
}

// If no parent in the list is valid, the plain form pushes nothing, but the batch form still
// pushes a frame with an empty pointer, which the destructor then pops.
WorkflowUtil::WorkflowUtil(const std::list<TraceInfo>& infos, const std::string& name, bool batch) {
  WorkflowStats& stats = WorkflowTrace::child_wf_stats_;
  Count(stats.total_req_num);
  boost::shared_ptr<WorkflowTrace> tracer = GetTrace();
  if (!tracer) return;
  if (infos.empty() || name.empty()) {
    Count(stats.invalid_trace_ctx_err_num);
    KOVA_WFT_LOG(log_level::kDebug).put("No span context in batch %s", name.c_str());
    return;
  }
  Start_([&] { tracer->StartSpan(infos, name, batch); });
}

WorkflowUtil::~WorkflowUtil() {
  // The frame is finished even when tracing was switched off meanwhile: left on the stack it
  // would become the parent of later scopes and be popped by the wrong one.
  if (!started_) return;
  // An exception leaving a destructor would terminate the process. The frame is already popped
  // when FinishInnermostFrame rethrows, so the stack stays balanced.
  try {
    WorkflowTrace::FinishInnermostFrame();
  } catch (const std::exception& e) {
    KOVA_WFT_LOG(log_level::kError).put("WorkflowUtil: exception in destructor(%s)", e.what());
  }
}

// The returned copy shares ownership, so a scope can go on using its tracer while Destroy or a new
// configuration replaces it.
boost::shared_ptr<WorkflowTrace> WorkflowUtil::GetTrace() {
  SharedLock lock(rwLock_);
  if (trace_config_.enabled.load(std::memory_order_acquire)) return tracer_;
  return {};
}

void WorkflowUtil::Init(const TraceConfig& config, const std::string& service) {
  if (!config.IsValidConfig()) return;
  {
    ExclusiveLock lock(rwLock_);
    // Whatever this configuration leads to, an older configuration's retry must not follow it.
    CancelRetry_();
    if (!trace_config_.IsConfigChanged(config)) {
      KOVA_WFT_LOG(log_level::kDebug).put("Workflow tracer configuration doesn't change, updating granular setting");
      trace_config_ = config;
      return;
    }
  }
  // The lock is released by now because both branches take rwLock_ exclusively themselves, and it
  // is not recursive.
  if (config.enabled.load()) {
    InitTracerCB(config, service);
  } else {
    Destroy(service);
  }
}

void WorkflowUtil::InitTracerCB(const TraceConfig& config, const std::string& service) {
  InitTracer_(config, service, nullptr);
}

void WorkflowUtil::Retry_(const TraceConfig& config, const std::string& service, uint64_t generation) {
  // A timer callback must not throw; what InitTracer_ lets through is reported here.
  try {
    InitTracer_(config, service, &generation);
  } catch (const std::exception& e) {
    KOVA_WFT_LOG(log_level::kError).tag(kErrorTag).put("Workflow tracer retry failed: %s", e.what());
  }
}

// A null retry marks a direct call, which skips the generation test. For a retry armed as
// generation 7, any later cancel makes the current number 8, so it returns without touching the
// tracer.
void WorkflowUtil::InitTracer_(const TraceConfig& config, const std::string& service, const uint64_t* retry) {
  // Released after the lock: a tracer's destruction may wait for its exporter.
  boost::shared_ptr<WorkflowTrace> previous;
  // Declared outside the try so the handler still holds it, and after previous so that it is
  // unlocked before the old tracer is released.
  ExclusiveLock lock(rwLock_, boost::defer_lock);
  try {
    lock.lock();
    if (retry && *retry != retry_generation_) {
      // Fired before a newer configuration or Destroy dropped it, and waited for the lock.
      KOVA_WFT_LOG(log_level::kDebug).put("Skip stale workflow tracer retry for %s", service.c_str());
      return;
    }
    if (config.tracer_type < LOCAL || config.tracer_type > STDOUT) {
      KOVA_WFT_LOG(log_level::kError)
          .tag(kErrorTag)
          .put("%u Tracer config type error %s", config.tracer_type, service.c_str());
      return;
    }
    WorkflowTrace* created = CreateTracer(service, config);
    // Without this extra reference, the reset below could destroy the old tracer while the lock is
    // held.
    previous = tracer_;
    tracer_.reset(created);
    if (!tracer_) {
      KOVA_WFT_LOG(log_level::kError).tag(kErrorTag).put("%s Init tracer instance fault", service.c_str());
      return;
    }
    // After a successful retry this also drops the timer that has just fired.
    CancelRetry_();
    WorkflowSampler::InitSampler(static_cast<TraceSamplerType>(config.sampler_type), config.sampler_param);
    // Stored only once tracer and sampler are set up, so an exception before this point leaves the
    // earlier settings in place.
    trace_config_ = config;
    KOVA_WFT_LOG(log_level::kInfo)
        .put("Enable workflow tracing by config(type %s, Jaeger_IP %x, max_queue_size %u, sampling type %s, "
             "sampling param %lf)",
             TracerTypeName(trace_config_.tracer_type), trace_config_.jaeger_ip, trace_config_.max_queue_size,
             SamplerTypeName(trace_config_.sampler_type), trace_config_.sampler_param);
  } catch (const std::exception& e) {
    // The retry is armed under the same exclusive hold, so no Destroy or newer configuration
    // can come between the failure and its retry.
    if (!lock.owns_lock()) lock.lock();
    // A retry that throws again arms the next one, so attempts continue until one gets through or
    // a newer configuration or Destroy cancels them.
    ArmRetry_(config, service, e.what());
  }
}

// The caller must hold rwLock_ exclusively. The dispatcher and timer factory are built at the
// first failure and kept for later ones.
void WorkflowUtil::ArmRetry_(const TraceConfig& config, const std::string& service, const char* what) {
  if (!timer_factory_) {
    KOVA_WFT_LOG(log_level::kInfo).put("Do initialization for exception %s", what);
    boost::shared_ptr<AsioDispatcher> dispatcher = boost::make_shared<AsioDispatcher>();
    detail::RetryTimerFactoryHook hook = detail::GetRetryTimerFactoryHook();
    boost::shared_ptr<TimerFactory> factory =
        hook ? hook(*dispatcher) : boost::make_shared<AsioTimerFactory>(dispatcher->io_service());
    dispatcher->RunAsync(1);
    // Published only after the dispatcher has started; if that throws, timer_factory_ stays null
    // and the next failure builds both again.
    dispatcher_ = dispatcher;
    timer_factory_ = factory;
  }
  KOVA_WFT_LOG(log_level::kInfo).put("Start timer for exception %s", what);
  CancelRetry_();
  const uint64_t generation = ++retry_generation_;
  // The bind stores copies of the settings and service name, since the caller's references may be
  // gone when the timer fires.
  timer_ = timer_factory_->Schedule(kRetryDelay, boost::bind(&WorkflowUtil::Retry_, config, service, generation));
}

// Needs the exclusive lock. The number advances even without a timer, because a callback already
// waiting for the lock can be stopped only by the generation test.
void WorkflowUtil::CancelRetry_() {
  ++retry_generation_;
  if (!timer_) return;
  timer_->Cancel();
  timer_.reset();
}

void WorkflowUtil::Destroy(const std::string& service) {
  boost::shared_ptr<WorkflowTrace> previous;  // released after the lock
  ExclusiveLock lock(rwLock_);
  if (trace_config_.enabled.load()) {
    trace_config_.enabled.store(false);
    KOVA_WFT_LOG(log_level::kInfo).put("Destroy service %s workflow tracing", service.c_str());
  }
  // Also a retry already fired and waiting for the lock must not switch tracing back on.
  const bool pending = static_cast<bool>(timer_);
  // Clears timer_, which is why pending is read beforehand.
  CancelRetry_();
  if (pending) {
    KOVA_WFT_LOG(log_level::kInfo).put("Delete the timer to create global tracer");
  }
  previous.swap(tracer_);
  lock.unlock();
}

// The caller owns the result. An installed hook decides alone: even a null from it is returned,
// with no fallback to OTelTrace.
WorkflowTrace* WorkflowUtil::CreateTracer(const std::string& service, const TraceConfig& config) {
  detail::CreateTracerHook hook = detail::GetCreateTracerHook();
  if (hook) return hook(service, config);
  return new OTelTrace(service, config);
}

void WorkflowUtil::SetTraceLevel(const TraceLevel& level) {
  // Values 0 to 4 pass. The unsigned cast makes a negative value very large, so one comparison
  // rejects both ends.
  if (static_cast<uint32_t>(level) >= 5) {
    KOVA_WFT_LOG(log_level::kError)
        .tag(kErrorTag)
        .put("WorkflowTrace invalid trace level %u", static_cast<unsigned>(level));
    return;
  }
  const TraceLevel old = trace_lvl_.exchange(level);
  KOVA_WFT_LOG(log_level::kInfo)
      .put("WorkflowTrace set trace level: %s -> %s", TraceLevelName(old), TraceLevelName(level));
}

TraceLevel WorkflowUtil::GetTraceLevel() { return trace_lvl_.load(); }

// The records are copied one after the other while scopes may still be counting, so they are not a
// joint snapshot.
void WorkflowUtil::GetStats(WorkflowStats& child, WorkflowStats& root) {
  child = WorkflowTrace::child_wf_stats_;
  root = WorkflowTrace::root_wf_stats_;
}

}  // namespace wft
}  // namespace kova
