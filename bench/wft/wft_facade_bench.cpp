// Tracing facade costs against their floors, side by side:
// - a root scope opened and closed with tracing off, on 1 and 16 threads, against a bare
//   boost::shared_mutex lock_shared/unlock_shared pair (GetTrace takes that lock per scope);
// - the same scope with tracing on (CONST 1.0, LOCAL exporter: UDP to 127.0.0.1:6832, where
//   nobody listens here), against the tracer's own root span start and finish on the thread's
//   stack with the same configuration, and the span start and end figure of the export
//   benchmark (a disabled pipeline that discards);
// - SetCurSpanTag on a frame of one span against SetTag_ on the same OTelSpan.
#include <benchmark/benchmark.h>

#include <boost/thread/shared_mutex.hpp>

#include "wft/log.h"
#include "wft/otel_trace.h"
#include "wft/workflow_util.h"

namespace {

using namespace kova::wft;

TraceConfig LocalConfig(bool enabled) {
  TraceConfig config;
  config.enabled = enabled;
  config.tracer_type = LOCAL;
  config.max_queue_size = 1 << 16;
  config.sampler_type = CONST;
  config.sampler_param = 1.0;
  return config;
}

void TracingOff(const benchmark::State&) {
  library_log_level.store(1);  // queue-full warnings stay out of the timing
  WorkflowUtil::Destroy("bench");
}

void TracingOn(const benchmark::State&) {
  library_log_level.store(1);
  WorkflowUtil::Init(LocalConfig(true), "bench");
}

// ---- scope with tracing off -------------------------------------------------------------------

void BM_RootScopeOff(benchmark::State& state) {
  for (auto _ : state) {
    WorkflowUtil scope("bench.root", true);
    benchmark::DoNotOptimize(&scope);
  }
}
BENCHMARK(BM_RootScopeOff)->Setup(TracingOff)->Threads(1)->Threads(16)->UseRealTime();

boost::shared_mutex floor_mutex;

void BM_SharedMutexPair(benchmark::State& state) {
  for (auto _ : state) {
    floor_mutex.lock_shared();
    floor_mutex.unlock_shared();
  }
}
BENCHMARK(BM_SharedMutexPair)->Threads(1)->Threads(16)->UseRealTime();

// ---- scope with tracing on --------------------------------------------------------------------

void BM_RootScopeOn(benchmark::State& state) {
  for (auto _ : state) {
    WorkflowUtil scope("bench.root", true);
    benchmark::DoNotOptimize(&scope);
  }
}
BENCHMARK(BM_RootScopeOn)->Setup(TracingOn)->Teardown(TracingOff);

void BM_TracerRootSpanStartFinish(benchmark::State& state) {
  library_log_level.store(1);
  OTelTrace tracer("bench", LocalConfig(true));
  for (auto _ : state) {
    tracer.StartRootSpan("bench.root");
    tracer.FinishSpan();
  }
}
BENCHMARK(BM_TracerRootSpanStartFinish);

// The export benchmark's span start and end, repeated here so the figures share one run.
void BM_OTelSpanStartEnd(benchmark::State& state) {
  library_log_level.store(1);
  OTelTrace tracer("bench", LocalConfig(false));
  TraceInfo root;
  for (auto _ : state) {
    WorkflowSpan* span = tracer.StartSpan_(root, "span");
    span->End_();
    delete span;
  }
}
BENCHMARK(BM_OTelSpanStartEnd);

// ---- tags on the current span -----------------------------------------------------------------

void BM_SetCurSpanTag(benchmark::State& state) {
  WorkflowUtil scope("bench.root", true);
  if (WorkflowUtil::GetCurSpanID() == 0) {
    state.SkipWithError("no span");
    return;
  }
  const std::string key = "bench.key";
  for (auto _ : state) WorkflowUtil::SetCurSpanTag(key, AttributeValue(int64_t{42}));
}
BENCHMARK(BM_SetCurSpanTag)->Setup(TracingOn)->Teardown(TracingOff);

void BM_SetTagOnTheSpan(benchmark::State& state) {
  WorkflowUtil scope("bench.root", true);
  auto tracer = WorkflowUtil::GetTrace();
  auto span = tracer ? tracer->GetCurSpan() : nullptr;
  if (!span) {
    state.SkipWithError("no span");
    return;
  }
  const std::string key = "bench.key";
  for (auto _ : state) span->SetTag_(key, AttributeValue(int64_t{42}));
}
BENCHMARK(BM_SetTagOnTheSpan)->Setup(TracingOn)->Teardown(TracingOff);

}  // namespace

BENCHMARK_MAIN();
