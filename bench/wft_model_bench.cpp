// The tracing model's per-scope costs against the plain forms they stand on: a child span
// started and finished under one open frame against a bare list push and pop of a frame, a
// sampler decision against one relaxed fetch_add (1 and 16 threads sharing it), and the context
// search over 16 frames against a plain walk of 16 lists comparing the same fields.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "wft/log.h"
#include "wft/workflow_sampler.h"
#include "wft/workflow_trace.h"

namespace {

using kova::wft::TraceInfo;
using kova::wft::WorkflowSampler;
using kova::wft::WorkflowSpan;
using kova::wft::WorkflowTrace;

// ---- child span start and finish --------------------------------------------------------------

// A span built in storage the tracer made beforehand: destroying it gives nothing back.
class PremadeSpan : public WorkflowSpan {
 public:
  // Deleting through a base pointer with a virtual destructor picks the operator delete of the
  // dynamic type, so this one runs. The memory belongs to the tracer's arrays, and the global
  // delete must not see it.
  static void operator delete(void*) {}
};

class PremadeTracer : public WorkflowTrace {
 public:
  WorkflowSpan* StartSpan_(TraceInfo, const std::string&) override {
    // The first span takes root_ and every later one takes child_. That holds only while at most
    // one child is alive: a second open child would be constructed over the first.
    void* slot = root_made_ ? static_cast<void*>(&child_) : static_cast<void*>(&root_);
    root_made_ = true;
    return new (slot) PremadeSpan();
  }

 private:
  bool root_made_ = false;
  alignas(PremadeSpan) unsigned char root_[sizeof(PremadeSpan)];
  alignas(PremadeSpan) unsigned char child_[sizeof(PremadeSpan)];
};

void BM_StartChildFinish(benchmark::State& state) {
  kova::wft::library_log_level = kova::log_level::kInfo;
  PremadeTracer tracer;
  // This frame stays open through the loop, so each child starts under a parent and root_ is
  // already taken.
  tracer.StartRootSpan("outer");
  const std::string name = "child";
  for (auto _ : state) {
    tracer.StartChildSpan(name);
    tracer.FinishSpan();
  }
  // Ends the outer span while the storage it lives in still exists.
  tracer.FinishSpan();
}
BENCHMARK(BM_StartChildFinish);

void BM_ListPushPopFrame(benchmark::State& state) {
  using Frame = std::list<std::shared_ptr<WorkflowSpan>>;
  std::list<Frame> stack;
  auto span = std::make_shared<WorkflowSpan>();
  stack.push_back(Frame{span});
  for (auto _ : state) {
    // Each push allocates a node for the frame and a node inside it for the span, and copies the
    // shared_ptr, which costs a reference count increment and later a decrement.
    stack.push_back(Frame{span});
    benchmark::DoNotOptimize(stack.back().front().get());
    stack.pop_back();
  }
}
BENCHMARK(BM_ListPushPopFrame);

// ---- sampler decision ---------------------------------------------------------------------------

void BM_SamplerBitmap(benchmark::State& state) {
  // One thread configures the process-wide sampler. The others wait at the barrier where the timed
  // loop begins, so no decision is timed before the setup is done.
  if (state.thread_index() == 0) {
    kova::wft::library_log_level = kova::log_level::kWarning;
    WorkflowSampler::InitSampler(kova::wft::PROBABILISTIC, 0.5);
  }
  for (auto _ : state) benchmark::DoNotOptimize(WorkflowSampler::IsSampled());
}
BENCHMARK(BM_SamplerBitmap)->Threads(1)->Threads(16)->UseRealTime();

void BM_SamplerRate(benchmark::State& state) {
  if (state.thread_index() == 0) {
    kova::wft::library_log_level = kova::log_level::kWarning;
    WorkflowSampler::InitSampler(kova::wft::RATE_LIMITING, 100);
  }
  for (auto _ : state) benchmark::DoNotOptimize(WorkflowSampler::IsSampled());
}
BENCHMARK(BM_SamplerRate)->Threads(1)->Threads(16)->UseRealTime();

std::atomic<uint64_t> shared_counter{0};

void BM_RelaxedFetchAdd(benchmark::State& state) {
  // All threads hit the same counter, so the 16-thread run includes contention for its cache line.
  // The value is never reset, since only the cost of the addition matters.
  for (auto _ : state) benchmark::DoNotOptimize(shared_counter.fetch_add(1, std::memory_order_relaxed));
}
BENCHMARK(BM_RelaxedFetchAdd)->Threads(1)->Threads(16)->UseRealTime();

// Reference: the one steady-clock read each rate decision makes.
void BM_SteadyClockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_SteadyClockNow)->Threads(1)->Threads(16)->UseRealTime();

// ---- current span of a context ------------------------------------------------------------------

class NumberedSpan : public WorkflowSpan {
 public:
  explicit NumberedSpan(uint64_t id) : id_(id) {}
  uint64_t GetSpanID_() const override { return id_; }

 private:
  uint64_t id_;
};

class NumberingTracer : public WorkflowTrace {
 public:
  WorkflowSpan* StartSpan_(TraceInfo, const std::string&) override { return new NumberedSpan(next_++); }

 private:
  // Ids run upwards from 100 in the order spans start, the same numbers the plain walk gives its
  // records.
  uint64_t next_ = 100;
};

constexpr int kFrames = 16;

TraceInfo Context(uint64_t span_id) {
  TraceInfo info;
  info.trace_id_high = 7;
  info.trace_id_low = 9;
  info.span_id = span_id;
  return info;
}

void BM_GetCurSpanOfContext(benchmark::State& state) {
  kova::wft::library_log_level = kova::log_level::kInfo;
  NumberingTracer tracer;
  tracer.StartSpan(Context(1), "outer");
  // Starts at 1 because the outer span is already the first frame: 15 children make kFrames in
  // total, with ids 100 to 115.
  for (int i = 1; i < kFrames; ++i) tracer.StartChildSpan("nested");
  // Names span 1, the parent given to the outer span and not one of the tracer's own ids, so the
  // search has to begin from the outermost frame.
  const TraceInfo query = Context(1);
  for (auto _ : state) benchmark::DoNotOptimize(tracer.GetCurSpan(query).get());
  for (int i = 0; i < kFrames; ++i) tracer.FinishSpan();
}
BENCHMARK(BM_GetCurSpanOfContext);

struct PlainContext {
  uint64_t trace_id_high, trace_id_low, span_id, parent_span_id;
};

void BM_PlainWalkOfLists(benchmark::State& state) {
  std::list<std::list<PlainContext>> frames;
  for (int i = 0; i < kFrames; ++i) {
    // Builds a parent chain: record 0 is span 100 under parent 1, record 1 is span 101 under 100,
    // and record 15 is span 115 under 114.
    frames.push_back({PlainContext{7, 9, uint64_t(100 + i), uint64_t(i == 0 ? 1 : 99 + i)}});
  }
  for (auto _ : state) {
    const PlainContext* result = nullptr;
    uint64_t target = 1;
    for (const auto& frame : frames) {
      for (const auto& c : frame) {
        if (c.trace_id_high == 7 && c.trace_id_low == 9 && c.parent_span_id == target) {
          result = &c;
          // Each match becomes the parent to look for next, so the target moves from 1 to 100, 101
          // and on to 115, and result ends at the innermost record. One pass is enough because
          // every parent comes before its child in the list.
          target = c.span_id;
        }
      }
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_PlainWalkOfLists);

}  // namespace

BENCHMARK_MAIN();
