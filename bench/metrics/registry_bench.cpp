// The registry's reporting cycle over trees of UnitCounterT keys (noop and text publishers),
// per key, cross-checked with the registry's own collect and report times, with the heap
// allocations of a cycle per key; and the latency of counter updates while cycles run, against
// the same updates without cycles.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include "bench/detail/allocation_counter.h"
#include "common/timer.h"
#include "platform/logging/logger.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "metrics/serializer.h"
#include "metrics/text_publisher.h"

KOVA_BENCH_COUNT_ALLOCATIONS();

namespace {

using kova::metrics::BasicSerializer;
using kova::metrics::Metric;
using kova::metrics::MetricKey;
using kova::metrics::MetricRegistry;
using kova::metrics::MetricRegistryOptions;
using kova::metrics::Publisher;
using Unit = Metric<kova::metrics::UnitCounterT<uint64_t>>;

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/kova-registry-bench-XXXXXX";
    path_ = mkdtemp(name) ? name : "";
  }
  ~TempDir() {
    boost::system::error_code ec;
    if (!path_.empty()) boost::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A running registry (no timer that fires, no monitors) with `keys` counters in groups of 100.
struct BenchRegistry {
  BenchRegistry(size_t keys, Publisher* publisher) {
    MetricRegistryOptions options;
    boost::ptr_vector<Publisher> publishers;
    publishers.push_back(publisher);
    registry.init(timers, options, publishers, {});
    handles.reserve(keys);
    for (size_t i = 0; i < keys; ++i) {
      handles.emplace_back(new Unit(registry.key("bench/g" + std::to_string(i / 100) + "/k" + std::to_string(i % 100))));
      (*handles.back())->update(i);
    }
  }
  ~BenchRegistry() { registry.Shutdown(); }

  // The last sample of a latency key, from the closed or the live window.
  uint64_t LastSample(const std::string& path, bool live) {
    BasicSerializer serializer;
    registry.key(path)->serialize(serializer, live);
    return serializer.data().sample_last.value_or(0);
  }

  kova::NoopTimerFactory timers;
  MetricRegistry registry;
  std::vector<std::unique_ptr<Unit>> handles;
};

Publisher* TextPublisherIn(const std::string& dir) {
  boost::property_tree::ptree tree;
  tree.put("store.path", dir);
  tree.put("store.min_free_space", "0 b");
  tree.put("store.max_size", "256 mib");
  tree.put("file.filename", "metrics.txt");
  tree.put("file.rotation_policy.max_size", "64 mib");
  return new kova::metrics::TextPublisher(kova::filesystem::FileRotation::Options(tree));
}

void RunCycles(benchmark::State& state, BenchRegistry& bench) {
  const double keys = static_cast<double>(bench.handles.size());
  double cycle_us = 0, collect_us = 0, report_us = 0, allocations = 0;
  for (auto _ : state) {
    const uint64_t allocations_before = kova::bench::ProcessAllocations();
    auto start = std::chrono::steady_clock::now();
    bench.registry.Report();
    cycle_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    allocations += static_cast<double>(kova::bench::ProcessAllocations() - allocations_before);
    // This cycle's collection is in the closed window, its publication in the live one.
    collect_us += static_cast<double>(bench.LastSample("/kova/metrics/collect/time", false));
    report_us += static_cast<double>(bench.LastSample("/kova/metrics/report/time", true));
  }
  const double per_key = static_cast<double>(state.iterations()) * keys;
  state.counters["keys"] = keys;
  state.counters["us_per_key"] = cycle_us / per_key;
  state.counters["allocs_per_key"] = allocations / per_key;
  state.counters["self_collect_us_per_key"] = collect_us / per_key;
  state.counters["self_report_us_per_key"] = report_us / per_key;
}

void BM_CycleNoop(benchmark::State& state) {
  BenchRegistry bench(static_cast<size_t>(state.range(0)), new kova::metrics::NoopPublisher());
  RunCycles(state, bench);
}
BENCHMARK(BM_CycleNoop)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CycleText(benchmark::State& state) {
  TempDir dir;
  BenchRegistry bench(static_cast<size_t>(state.range(0)), TextPublisherIn(dir.path()));
  RunCycles(state, bench);
}
BENCHMARK(BM_CycleText)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four threads update their own counter inside a 100k-key tree for a second, each call timed
// into a histogram of nanoseconds; with state.range(0) a fifth thread runs cycles back to back
// meanwhile.
void BM_UpdateLatency(benchmark::State& state) {
  constexpr int kThreads = 4;
  constexpr size_t kBuckets = 100000;  // 1 ns each; the last one holds everything longer
  const bool cycles = state.range(0) != 0;
  BenchRegistry bench(100000, new kova::metrics::NoopPublisher());
  std::vector<uint64_t> histogram(kBuckets, 0);
  uint64_t updates = 0;
  int cycles_run = 0;
  for (auto _ : state) {
    std::vector<std::vector<uint64_t>> per_thread(kThreads, std::vector<uint64_t>(kBuckets, 0));
    std::atomic<int> running{kThreads};
    std::thread cycler;
    if (cycles) {
      cycler = std::thread([&] {
        while (running.load() > 0) {
          bench.registry.Report();
          ++cycles_run;
        }
      });
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Unit& counter = *bench.handles[static_cast<size_t>(t) * 25000 + 7];
        std::vector<uint64_t>& out = per_thread[static_cast<size_t>(t)];
        const auto end_at = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (uint64_t i = 0;; ++i) {
          auto start = std::chrono::steady_clock::now();
          if (start >= end_at) break;
          counter->update(i);
          auto end = std::chrono::steady_clock::now();
          uint64_t ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
          ++out[std::min<uint64_t>(ns, kBuckets - 1)];
        }
        --running;
      });
    }
    for (std::thread& thread : threads) thread.join();
    if (cycler.joinable()) cycler.join();
    for (const auto& samples : per_thread) {
      for (size_t i = 0; i < kBuckets; ++i) {
        histogram[i] += samples[i];
        updates += samples[i];
      }
    }
  }
  auto percentile = [&](double p) {
    const uint64_t rank = static_cast<uint64_t>(p * static_cast<double>(updates));
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
      seen += histogram[i];
      if (seen > rank) return static_cast<double>(i);
    }
    return static_cast<double>(kBuckets - 1);
  };
  state.counters["p50_ns"] = percentile(0.50);
  state.counters["p99_ns"] = percentile(0.99);
  state.counters["p999_ns"] = percentile(0.999);
  state.counters["updates"] = static_cast<double>(updates);
  state.counters["cycles"] = cycles_run;
}
BENCHMARK(BM_UpdateLatency)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kova::Logger::logLevel = kova::log_level::kWarning;  // no life-cycle lines between the figures
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
