// Counter updates, stopwatch scopes and handle construction against the plain forms they
// replace (a relaxed atomic, a mutex-guarded struct, a spin-locked increment, nested maps),
// with the heap allocations per operation beside every time. The shared cases say how many
// cores the threads had.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <benchmark/benchmark.h>
#include <boost/intrusive_ptr.hpp>

#include "bench/detail/allocation_counter.h"
#include "common/spin_lock.h"
#include "metrics/metric.h"

// Times each operation in a loop and sets it beside a plainer equivalent run the same way. Each
// case opens an AllocationScope just before its loop and reports it just after, so objects built
// earlier stay out of the allocation figures. The shared cases work on file-level or static
// objects that the threads of one run hit together. Where such an object has to be created, thread
// 0 does it before the loop and gives it up afterwards, relying on the benchmark library to hold
// the threads at a barrier at both ends of the loop.
KOVA_BENCH_COUNT_ALLOCATIONS();

namespace {

using kova::metrics::FrequencyCounter;
using kova::metrics::LatencyCounterT;
using kova::metrics::latency_aggregators;
using kova::metrics::Metric;
using kova::metrics::MetricKey;
using Unit = kova::metrics::UnitCounterT<uint64_t>;
using Latency = LatencyCounterT<latency_aggregators>;

// ---- uncontended updates -------------------------------------------------------------------

void BM_AtomicFetchAdd(benchmark::State& state) {
  std::atomic<uint64_t> value{0};
  uint64_t i = 0;
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) value.fetch_add(++i, std::memory_order_relaxed);
  allocations.Report();
  benchmark::DoNotOptimize(value.load());
}
BENCHMARK(BM_AtomicFetchAdd);

// The last/count/min/max fields of a counter window, updated by the caller under its lock.
struct MinMaxWindow {
  uint64_t last = 0, count = 0, min = 0, max = 0;
  void record(uint64_t v) {
    last = v;
    // The first sample sets both bounds; starting from the initial zeros, min could never rise
    // above 0. Samples 5, 3, 9 give min = max = 5, then min 3, then max 9, with count 3 and last
    // 9.
    if (++count == 1) {
      min = max = v;
    } else {
      if (v < min) min = v;
      if (v > max) max = v;
    }
  }
};

struct MutexUnit : MinMaxWindow {  // the fields of a UnitCounterT window
  std::mutex mutex;
  void update(uint64_t v) {
    std::lock_guard<std::mutex> guard(mutex);
    record(v);
  }
};

struct MutexLatency : MinMaxWindow {  // the fields of a LatencyCounterT window
  std::mutex mutex;
  double sum = 0;
  void update(uint64_t v) {
    std::lock_guard<std::mutex> guard(mutex);
    record(v);
    // Stays under the same lock as record(), so sum and count agree for a reader holding the
    // mutex. This addition is the only work beyond MutexUnit's.
    sum += static_cast<double>(v);
  }
};

// C needs a default constructor, an update() taking an integer, and the reference counting that
// intrusive_ptr calls.
template <class C>
void BM_Update(benchmark::State& state) {
  boost::intrusive_ptr<C> counter(new C());
  uint64_t i = 0;
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) counter->update(++i);
  allocations.Report();
  benchmark::DoNotOptimize(counter.get());
}
BENCHMARK_TEMPLATE(BM_Update, Unit);
BENCHMARK_TEMPLATE(BM_Update, Latency);
BENCHMARK_TEMPLATE(BM_Update, FrequencyCounter);

// S needs update(uint64_t) and a count field, which is read at the end so that the updates have a
// visible result.
template <class S>
void BM_MutexStruct(benchmark::State& state) {
  S s;
  uint64_t i = 0;
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) s.update(++i);
  allocations.Report();
  benchmark::DoNotOptimize(s.count);
}
BENCHMARK_TEMPLATE(BM_MutexStruct, MutexUnit);
BENCHMARK_TEMPLATE(BM_MutexStruct, MutexLatency);

// ---- one counter shared by 2, 4 and 8 threads ----------------------------------------------

// Whether the threads had a core each (on a shared machine other work may still time-share).
void LabelCores(benchmark::State& state) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Pid 0 asks about the calling thread. If the call fails, hardware_concurrency() stands in; it
  // may return 0, and the label then says time-shared. Eight threads on a mask of four cores read
  // "8 threads on 4 cores (time-shared)".
  const unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? unsigned(CPU_COUNT(&allowed))
                                                                              : std::thread::hardware_concurrency();
  // The cores this process may run on (taskset narrows them), not the machine's.
  state.SetLabel(std::to_string(state.threads()) + " threads on " + std::to_string(cores) + " cores" +
                 (cores < unsigned(state.threads()) ? " (time-shared)" : ""));
}

// A raw pointer, so the reference is counted by hand: thread 0 takes it with AddRef and returns it
// with Release, and the pointer is usable only between the two.
Unit* shared_unit = nullptr;
kova::SpinLock shared_spin;
std::mutex shared_mutex;
// Guarded by shared_spin in one benchmark and by shared_mutex in another. That works only because
// benchmarks run one after another. The value carries over between runs, as only the cost of the
// increment matters.
uint64_t shared_plain = 0;

void BM_SharedUnitUpdate(benchmark::State& state) {
  if (state.thread_index() == 0) LabelCores(state);
  // Other threads may pass this point before the counter exists, so they must not touch
  // shared_unit until the loop, whose start waits for every thread.
  if (state.thread_index() == 0) {
    shared_unit = new Unit();
    shared_unit->AddRef();
  }
  uint64_t i = 0;
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) shared_unit->update(++i);
  if (state.thread_index() == 0) allocations.Report();  // the whole process, once
  // All threads have left the loop by now, so none is still updating when the reference goes.
  if (state.thread_index() == 0) shared_unit->Release();
}
// Wall time, because a thread asleep on a lock uses no CPU time and its wait would drop out of the
// figure.
BENCHMARK(BM_SharedUnitUpdate)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

std::atomic<uint64_t> shared_atomic{0};

void BM_SharedAtomicFetchAdd(benchmark::State& state) {
  if (state.thread_index() == 0) LabelCores(state);
  kova::bench::AllocationScope allocations(state);
  uint64_t i = 0;
  for (auto _ : state) shared_atomic.fetch_add(++i, std::memory_order_relaxed);
  if (state.thread_index() == 0) allocations.Report();  // the whole process, once
}
BENCHMARK(BM_SharedAtomicFetchAdd)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_SharedMutexStruct(benchmark::State& state) {
  // Static, so that every thread calling this function sees one object. It is null again after
  // each run, and the next thread count builds its own.
  static MutexUnit* shared = nullptr;
  if (state.thread_index() == 0) {
    LabelCores(state);
    shared = new MutexUnit();
  }
  kova::bench::AllocationScope allocations(state);
  uint64_t i = 0;
  for (auto _ : state) shared->update(++i);
  if (state.thread_index() == 0) allocations.Report();  // the whole process, once
  if (state.thread_index() == 0) {
    delete shared;
    shared = nullptr;
  }
}
BENCHMARK(BM_SharedMutexStruct)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_SharedSpinLockIncrement(benchmark::State& state) {
  if (state.thread_index() == 0) LabelCores(state);
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    std::lock_guard<kova::SpinLock> guard(shared_spin);
    ++shared_plain;
  }
  if (state.thread_index() == 0) allocations.Report();  // the whole process, once
}
BENCHMARK(BM_SharedSpinLockIncrement)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_SharedMutexIncrement(benchmark::State& state) {
  if (state.thread_index() == 0) LabelCores(state);
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    std::lock_guard<std::mutex> guard(shared_mutex);
    ++shared_plain;
  }
  if (state.thread_index() == 0) allocations.Report();  // the whole process, once
}
BENCHMARK(BM_SharedMutexIncrement)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// ---- stopwatch scope -----------------------------------------------------------------------

void BM_LatencyStopwatchScope(benchmark::State& state) {
  boost::intrusive_ptr<Latency> counter(new Latency());
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    // Lives for one iteration with nothing else in the body, so the figure is the cost of
    // constructing and destroying the watch.
    kova::metrics::LatencyStopwatchT<Latency> watch(*counter);
  }
  allocations.Report();
  benchmark::DoNotOptimize(counter.get());
}
BENCHMARK(BM_LatencyStopwatchScope);

void BM_TwoClockReadsAndFetchAdd(benchmark::State& state) {
  std::atomic<uint64_t> total{0};
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto end = std::chrono::steady_clock::now();
    // Integer division drops the remainder: with a nanosecond clock, 1999 ns adds 1 and anything
    // under 1000 ns adds 0. The division and the atomic add are paid for either way.
    total.fetch_add(static_cast<uint64_t>((end - start).count()) / 1000, std::memory_order_relaxed);
  }
  allocations.Report();
  benchmark::DoNotOptimize(total.load());
}
BENCHMARK(BM_TwoClockReadsAndFetchAdd);

// ---- handle construction on an existing depth-5 path ---------------------------------------

void BM_MetricOnDepth5Path(benchmark::State& state) {
  boost::intrusive_ptr<MetricKey> root(new MetricKey("/"));
  const std::string path = "kova/rpc/connection/queue/size";
  // Opened before the allocation scope and held throughout, so creating the path is not counted
  // and the loop opens further handles on it.
  Metric<Unit> keep(root->key(path));
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    Metric<Unit> handle(root->key(path));
    benchmark::DoNotOptimize(handle.counter());
  }
  allocations.Report();
}
BENCHMARK(BM_MetricOnDepth5Path);

// Each node locks only its own map. Nodes are never erased and sit on the heap behind unique_ptr,
// so a pointer from child() outlives the lock and any rehash for as long as the root lives.
struct MapNode {
  std::mutex mutex;
  std::unordered_map<std::string, std::unique_ptr<MapNode>> children;
  MapNode* child(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex);
    // Inserts an empty slot for a new name. Finding and filling it under one lock keeps two
    // threads from both creating the node.
    auto& slot = children[name];
    if (!slot) slot.reset(new MapNode());
    return slot.get();
  }
};

void BM_NestedMapWalkDepth5(benchmark::State& state) {
  MapNode root;
  const std::string names[] = {"kova", "rpc", "connection", "queue", "size"};
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    MapNode* node = &root;
    // The first pass creates the five nodes; later passes only find them, at one lock and one
    // lookup per level.
    for (const std::string& name : names) node = node->child(name);
    benchmark::DoNotOptimize(node);
  }
  allocations.Report();
}
BENCHMARK(BM_NestedMapWalkDepth5);

}  // namespace

BENCHMARK_MAIN();
