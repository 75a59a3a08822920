// SpinLock against std::mutex, uncontended and with eight threads on a short critical section.
#include <benchmark/benchmark.h>

#include <mutex>

#include "common/spin_lock.h"

namespace {

template <class Lock>
struct Guarded {
  Lock lock;
  long counter = 0;
};

template <class Lock>
void BM_LockUnlock(benchmark::State& state) {
  static Guarded<Lock> guarded;
  for (auto _ : state) {
    guarded.lock.lock();
    ++guarded.counter;  // the short critical section
    guarded.lock.unlock();
  }
  benchmark::DoNotOptimize(guarded.counter);
}
BENCHMARK_TEMPLATE(BM_LockUnlock, kova::SpinLock);
BENCHMARK_TEMPLATE(BM_LockUnlock, std::mutex);
BENCHMARK_TEMPLATE(BM_LockUnlock, kova::SpinLock)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_LockUnlock, std::mutex)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
