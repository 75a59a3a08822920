// A disabled log statement against an empty loop; an enabled message written by the stderr
// sink to /dev/null against snprintf plus a write(2) to /dev/null; and, for the formatting
// alone, an enabled message to a null sink beside snprintf into a stack buffer. Allocations
// per message beside every time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "bench/detail/allocation_counter.h"
#include "bench/detail/null_log_sink.h"
#include "platform/logging/logger.h"

KOVA_BENCH_COUNT_ALLOCATIONS();

namespace {

int bench_library_level = 4;

void BM_EmptyLoop(benchmark::State& state) {
  int i = 0;
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) benchmark::DoNotOptimize(++i);
  allocations.Report();
}
BENCHMARK(BM_EmptyLoop);

void BM_DisabledLog(benchmark::State& state) {
  int i = 0;
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(++i);
    KOVA_LOG(bench_library_level, kova::log_level::kDebug, "kova-bench").put("value %d", i);
  }
  allocations.Report();
}
BENCHMARK(BM_DisabledLog);

void BM_SnprintfStackBuffer(benchmark::State& state) {
  int i = 0;
  char buf[256];
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    snprintf(buf, sizeof buf, "connection %d closed by %s after %u bytes", ++i, "peer", 1234u);
    benchmark::DoNotOptimize(buf);
  }
  allocations.Report();
}
BENCHMARK(BM_SnprintfStackBuffer);

void BM_EnabledLogNullSink(benchmark::State& state) {
  auto previous = kova::Logger::SetSink(std::make_shared<kova::bench::NullLogSink>());
  int i = 0;
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    KOVA_LOG(bench_library_level, kova::log_level::kInfo, "kova-bench")
        .put("connection %d closed by %s after %u bytes", ++i, "peer", 1234u);
  }
  allocations.Report();
  kova::Logger::SetSink(previous);
}
BENCHMARK(BM_EnabledLogNullSink);

// The stderr sink's one write(2) per line goes to /dev/null while the loop runs.
void BM_EnabledLogStderrSinkToDevNull(benchmark::State& state) {
  auto previous = kova::Logger::SetSink(std::make_shared<kova::StderrLogSink>());
  const int saved = dup(STDERR_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null_fd, STDERR_FILENO);
  int i = 0;
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    KOVA_LOG(bench_library_level, kova::log_level::kInfo, "kova-bench")
        .put("connection %d closed by %s after %u bytes", ++i, "peer", 1234u);
  }
  allocations.Report();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(null_fd);
  kova::Logger::SetSink(previous);
}
BENCHMARK(BM_EnabledLogStderrSinkToDevNull);

void BM_SnprintfWriteToDevNull(benchmark::State& state) {
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int i = 0;
  char buf[256];
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    const int n = snprintf(buf, sizeof buf, "connection %d closed by %s after %u bytes\n", ++i, "peer", 1234u);
    benchmark::DoNotOptimize(write(null_fd, buf, static_cast<size_t>(n)));
  }
  allocations.Report();
  close(null_fd);
}
BENCHMARK(BM_SnprintfWriteToDevNull);

}  // namespace

BENCHMARK_MAIN();
