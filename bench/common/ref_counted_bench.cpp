// Copying and dropping boost::intrusive_ptr<SharedBuffer> against boost::shared_ptr of an equal
// object, on one thread and shared by eight.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "common/buffer.h"

namespace {

// This global keeps a reference throughout, so dropping a copy never frees the buffer: on one
// thread the count only goes from 1 to 2 and back.
const boost::intrusive_ptr<kova::SharedBuffer> g_intrusive(new kova::SharedBuffer(std::vector<uint8_t>(256, 1)));
const boost::shared_ptr<std::vector<uint8_t>> g_shared = boost::make_shared<std::vector<uint8_t>>(256, 1);

void BM_IntrusivePtrCopyDrop(benchmark::State& state) {
  for (auto _ : state) {
    boost::intrusive_ptr<kova::SharedBuffer> copy(g_intrusive);
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_IntrusivePtrCopyDrop);
// All eight threads copy the same global pointer and so contend for one reference count.
// Wall-clock time is used for the rate.
BENCHMARK(BM_IntrusivePtrCopyDrop)->Threads(8)->UseRealTime();

void BM_SharedPtrCopyDrop(benchmark::State& state) {
  for (auto _ : state) {
    // Copying shares the vector and does not duplicate its 256 bytes.
    boost::shared_ptr<std::vector<uint8_t>> copy(g_shared);
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_SharedPtrCopyDrop);
BENCHMARK(BM_SharedPtrCopyDrop)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
