// Heap allocation counts for benchmarks: how many times operator new ran per operation, shown
// as a counter beside the time. One source file of each benchmark binary that uses it says
// KOVA_BENCH_COUNT_ALLOCATIONS() at namespace scope; that replaces the global operator new and
// delete for the whole binary (the counting itself is testing/common/allocation_counter.h).
//
// Threads: the counts may be read from any thread. ThreadAllocations() counts the calling
// thread's allocations; ProcessAllocations() every thread's (a loop thread serving the
// benchmark included).
#pragma once

#include <cstdint>

#include <benchmark/benchmark.h>

#include "testing/common/allocation_counter.h"

namespace kova {
namespace bench {

using ::kova::testing::ProcessAllocations;
using ::kova::testing::ThreadAllocations;

// Counts the process's allocations from construction to Report(), which sets "allocs/op"
// (allocations divided by the benchmark's iterations) on the state.
class AllocationScope {
 public:
  explicit AllocationScope(benchmark::State& state) : state_(state), start_(ProcessAllocations()) {}
  void Report() {
    state_.counters["allocs/op"] = benchmark::Counter(
        static_cast<double>(ProcessAllocations() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  std::uint64_t start_;
};

}  // namespace bench
}  // namespace kova

#define KOVA_BENCH_COUNT_ALLOCATIONS() KOVA_COUNT_ALLOCATIONS()
