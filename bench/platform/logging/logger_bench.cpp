// A disabled log statement against an empty loop, and an enabled message to a null sink
// against snprintf into a stack buffer.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/detail/null_log_sink.h"
#include "platform/logging/logger.h"

namespace {

int bench_library_level = 4;

void BM_EmptyLoop(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(++i);
}
BENCHMARK(BM_EmptyLoop);

void BM_DisabledLog(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(++i);
    KOVA_LOG(bench_library_level, kova::log_level::kDebug, "kova-bench").put("value %d", i);
  }
}
BENCHMARK(BM_DisabledLog);

void BM_SnprintfStackBuffer(benchmark::State& state) {
  int i = 0;
  char buf[256];
  for (auto _ : state) {
    snprintf(buf, sizeof buf, "connection %d closed by %s after %u bytes", ++i, "peer", 1234u);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_SnprintfStackBuffer);

void BM_EnabledLogNullSink(benchmark::State& state) {
  auto previous = kova::Logger::SetSink(std::make_shared<kova::bench::NullLogSink>());
  int i = 0;
  for (auto _ : state) {
    KOVA_LOG(bench_library_level, kova::log_level::kInfo, "kova-bench")
        .put("connection %d closed by %s after %u bytes", ++i, "peer", 1234u);
  }
  kova::Logger::SetSink(previous);
}
BENCHMARK(BM_EnabledLogNullSink);

}  // namespace

BENCHMARK_MAIN();
