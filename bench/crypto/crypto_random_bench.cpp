// fips_random_device 4-byte draws against RAND_bytes of 4 bytes per call, with one bulk
// RAND_bytes of the same total beside them.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <cstdint>
#include <vector>

#include "crypto/random.h"

namespace {

// Draws per iteration in all three benchmarks; at 4 bytes each, an iteration produces 4096 bytes.
constexpr int kDraws = 1024;

void BM_FipsRandomDevice4Bytes(benchmark::State& state) {
  kova::crypto::fips_random_device device;
  boost::system::error_code ec;
  for (auto _ : state) {
    for (int i = 0; i < kDraws; ++i) benchmark::DoNotOptimize(device(ec));
  }
  // Counts draws, not iterations, so items per second is the rate of 4-byte values and compares
  // directly across the three rows.
  state.SetItemsProcessed(state.iterations() * kDraws);
}
BENCHMARK(BM_FipsRandomDevice4Bytes);

void BM_RandBytes4Bytes(benchmark::State& state) {
  uint32_t value = 0;
  for (auto _ : state) {
    for (int i = 0; i < kDraws; ++i) {
      RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(state.iterations() * kDraws);
}
BENCHMARK(BM_RandBytes4Bytes);

void BM_RandBytesBulkSameTotal(benchmark::State& state) {
  std::vector<unsigned char> buffer(kDraws * 4);
  for (auto _ : state) {
    // One call fills all 4096 bytes, which spreads the fixed cost of a call over 1024 draws, where
    // BM_RandBytes4Bytes pays it for every 4 bytes.
    RAND_bytes(buffer.data(), static_cast<int>(buffer.size()));
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations() * kDraws);
}
BENCHMARK(BM_RandBytesBulkSameTotal);

}  // namespace

BENCHMARK_MAIN();
