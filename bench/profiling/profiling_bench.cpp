// Process profiling against its baselines, side by side:
// - BM_CpuLoop/profiled: a fixed CPU-bound work unit while Profiling writes a CPU profile file
//   every second (real timers), against BM_CpuLoop/plain, the same unit unprofiled;
// - BM_DumpMemProfileHandler: one heap profile file of a 100 MiB heap sampled every 512 KiB
//   (temporary file, write, rename, clean-up scan of 0 or 288 earlier files), against
//   BM_GetHeapSample, the allocator's
//   heap sample fetched into a string alone.
// tcmalloc samples the heap only when TCMALLOC_SAMPLE_PARAMETER is set at start-up, so the
// program runs itself again with it set when it is missing.
#include <benchmark/benchmark.h>
#include <gperftools/malloc_extension.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "bench/detail/null_log_sink.h"
#include "common/timer.h"
#include "metrics/metric_registry.h"
#include "profiling/detail/profiling_impl.h"
#include "profiling/profiling.h"
#include "testing/common/manual_timer_factory.h"
#include "testing/loop_thread.h"
#include "testing/temp_dir_core.h"

namespace {

constexpr char kSampleEveryBytes[] = "524288";

// About a millisecond of arithmetic that the optimiser cannot drop.
double WorkUnit() {
  double x = 1;
  for (int i = 0; i < 400000; ++i) x = std::sqrt(x + 1.5);
  return x;
}

void CpuLoop(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(WorkUnit());
}

void BM_CpuLoopPlain(benchmark::State& state) { CpuLoop(state); }

void BM_CpuLoopProfiled(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  kova::testing::TempDir dir;
  kova::testing::LoopThread loop;
  kova::AsioTimerFactory timers(loop.io());
  kova::metrics::MetricRegistry registry;
  kova::ProfilerConfig config;
  config.profile_prefix = dir.File("bench");
  config.cpu_profile_interval = 1;
  kova::Profiling profiling(config, &registry);
  profiling.Start(timers);
  CpuLoop(state);
  profiling.Stop();
}

// 100 MiB held in 64 KiB blocks, so the sample has many entries.
std::vector<std::unique_ptr<char[]>> HoldHeap() {
  std::vector<std::unique_ptr<char[]>> held;
  constexpr size_t kBlock = 64 << 10;
  for (size_t i = 0; i < (size_t{100} << 20) / kBlock; ++i) {
    held.emplace_back(new char[kBlock]);
    held.back()[0] = 1;
  }
  return held;
}

// range(0): earlier profiles of the prefix already in the directory (the clean-up looks at each;
// 288 is a day of 5-minute profiles). The file each dump completes is removed untimed, so the
// directory keeps that size.
void BM_DumpMemProfileHandler(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  auto held = HoldHeap();
  kova::testing::TempDir dir;
  for (int64_t i = 0; i < state.range(0); ++i) {
    std::FILE* earlier = std::fopen(dir.File("bench-mem-profile.1." + std::to_string(i)).c_str(), "w");
    if (earlier != nullptr) std::fclose(earlier);
  }
  kova::testing::ManualTimerFactory timers;
  kova::metrics::MetricRegistry registry;
  kova::ProfilerConfig config;
  config.profile_prefix = dir.File("bench");
  config.heap_profile_interval = 3600;
  auto impl = boost::make_shared<kova::Profiling::impl>(config, &registry);
  impl->Start(timers);
  for (auto _ : state) {
    impl->DumpMemProfileHandler();
    state.PauseTiming();
    std::remove(impl->MProfName().c_str());
    state.ResumeTiming();
  }
  impl->Stop();
}

void BM_GetHeapSample(benchmark::State& state) {
  auto held = HoldHeap();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string sample;
    MallocExtension::instance()->GetHeapSample(&sample);
    bytes = sample.size();
    benchmark::DoNotOptimize(sample.data());
  }
  state.counters["sample_bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK(BM_CpuLoopPlain)->Name("BM_CpuLoop/plain")->MinTime(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuLoopProfiled)->Name("BM_CpuLoop/profiled")->MinTime(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpMemProfileHandler)->Arg(0)->Arg(288)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetHeapSample)->Iterations(200)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  if (std::getenv("TCMALLOC_SAMPLE_PARAMETER") == nullptr) {
    setenv("TCMALLOC_SAMPLE_PARAMETER", kSampleEveryBytes, 1);
    execv("/proc/self/exe", argv);
    std::perror("execv");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
