// DataQueuePushResult::ToString against snprintf of the same format into a stack buffer.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "queue/data_queue_push_result.h"

namespace {

// A non-zero status selects "full" in the snprintf baseline, the longer of its two words.
const kova::queue::DataQueuePushResult kResult{1, 4242, 1048576};

void BM_PushResultToString(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = kResult.ToString();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_PushResultToString);

void BM_SnprintfStackBuffer(benchmark::State& state) {
  for (auto _ : state) {
    // 96 bytes are enough: with "full" and two 20-digit numbers the text is 68 characters, plus
    // the terminator.
    char buffer[96];
    benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, "{%s, length: %zu, datasize: %lu}",
                                           kResult.status == 0 ? "ok" : "full", kResult.length, kResult.datasize));
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_SnprintfStackBuffer);

}  // namespace

BENCHMARK_MAIN();
