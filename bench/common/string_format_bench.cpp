// string_format of a short log-sized line against snprintf into a stack buffer plus a string
// copy, with std::ostringstream beside them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "common/string_format.h"

namespace {

// About 60 characters, three arguments.
const char kFormat[] = "StreamConnection[%u %s to %s]: connected";
const unsigned kId = 17;
const char kState[] = "Connected";
const char kPeer[] = "tcp://10.1.2.3:1234";

void BM_StringFormat(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = kova::string_format(kFormat, kId, kState, kPeer);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_StringFormat);

void BM_SnprintfToString(benchmark::State& state) {
  for (auto _ : state) {
    char buffer[1024];
    const int n = std::snprintf(buffer, sizeof buffer, kFormat, kId, kState, kPeer);
    std::string text(buffer, static_cast<size_t>(n));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_SnprintfToString);

void BM_Ostringstream(benchmark::State& state) {
  for (auto _ : state) {
    std::ostringstream out;
    out << "StreamConnection[" << kId << ' ' << kState << " to " << kPeer << "]: connected";
    std::string text = out.str();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_Ostringstream);

}  // namespace

BENCHMARK_MAIN();
