// Timers against raw asio steady_timers on the same kind of loop: the cost of a schedule and
// cancel, of arming many one-shot timers, of one expiry of a repeated timer, and how far a
// fixed-rate timer strays from its grid compared with a timer re-armed after each callback.
// Every timing has the heap allocations per iteration beside it (allocs/op).
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bench/detail/allocation_counter.h"
#include "common/timer.h"

KOVA_BENCH_COUNT_ALLOCATIONS();

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kManyTimers = 10000;

// Schedule and cancel in a loop; the aborted completions are run in batches (both sides), not
// by one io_context::run per iteration.
constexpr int64_t kCancelBatch = 1024;

void BM_ScheduleCancel_Kova(benchmark::State& state) {
  boost::asio::io_context io;
  kova::AsioTimerFactory factory(io);
  kova::bench::AllocationScope allocations(state);
  int64_t n = 0;
  for (auto _ : state) {
    auto timer = factory.Schedule(std::chrono::hours(1), [] {});
    timer->Cancel();
    if (++n % kCancelBatch == 0) io.poll();
  }
  io.poll();
  allocations.Report();
}
BENCHMARK(BM_ScheduleCancel_Kova);

void BM_ScheduleCancel_RawAsio(benchmark::State& state) {
  boost::asio::io_context io;
  kova::bench::AllocationScope allocations(state);
  int64_t n = 0;
  for (auto _ : state) {
    boost::asio::steady_timer timer(io);
    timer.expires_after(std::chrono::hours(1));
    timer.async_wait([](const boost::system::error_code&) {});
    timer.cancel();
    if (++n % kCancelBatch == 0) io.poll();
  }
  io.poll();
  allocations.Report();
}
BENCHMARK(BM_ScheduleCancel_RawAsio);

void BM_Arm10kOneShot_Kova(benchmark::State& state) {
  boost::asio::io_context io;
  kova::AsioTimerFactory factory(io);
  std::vector<boost::shared_ptr<kova::Timer>> timers;
  timers.reserve(kManyTimers);
  int fired = 0;
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    for (int i = 0; i < kManyTimers; ++i) timers.push_back(factory.Schedule(milliseconds(1), [&fired] { ++fired; }));
    io.run();
    io.restart();
    timers.clear();
  }
  allocations.Report();
  state.counters["allocs/op"].value /= kManyTimers;  // per timer
  if (fired != kManyTimers * static_cast<int>(state.iterations())) state.SkipWithError("not every timer fired");
}
BENCHMARK(BM_Arm10kOneShot_Kova)->Unit(benchmark::kMillisecond);

void BM_Arm10kOneShot_RawAsio(benchmark::State& state) {
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
  timers.reserve(kManyTimers);
  int fired = 0;
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    for (int i = 0; i < kManyTimers; ++i) {
      timers.push_back(std::make_unique<boost::asio::steady_timer>(io));
      timers.back()->expires_after(milliseconds(1));
      timers.back()->async_wait([&fired](const boost::system::error_code& ec) {
        if (!ec) ++fired;
      });
    }
    io.run();
    io.restart();
    timers.clear();
  }
  allocations.Report();
  state.counters["allocs/op"].value /= kManyTimers;  // per timer
  if (fired != kManyTimers * static_cast<int>(state.iterations())) state.SkipWithError("not every timer fired");
}
BENCHMARK(BM_Arm10kOneShot_RawAsio)->Unit(benchmark::kMillisecond);

// One iteration is one expiry of a 1 ms repeated timer; the CPU column is the cost.
void BM_RepeatedExpiry_Kova(benchmark::State& state) {
  boost::asio::io_context io;
  kova::AsioTimerFactory factory(io);
  auto timer = factory.ScheduleRepeated(
      milliseconds(1), [] {}, kova::TimerOptions::Default);
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) io.run_one();
  allocations.Report();
  timer->Cancel();
  io.run();
}
BENCHMARK(BM_RepeatedExpiry_Kova)->Unit(benchmark::kMicrosecond);

struct RawRepeat {
  boost::asio::steady_timer timer;
  void Arm() {
    timer.expires_at(timer.expiry() + milliseconds(1));
    timer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) Arm();
    });
  }
};

void BM_RepeatedExpiry_RawAsio(benchmark::State& state) {
  boost::asio::io_context io;
  RawRepeat raw{boost::asio::steady_timer(io)};
  raw.timer.expires_at(Clock::now());
  raw.Arm();
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) io.run_one();
  allocations.Report();
  raw.timer.cancel();
  io.run();
}
BENCHMARK(BM_RepeatedExpiry_RawAsio)->Unit(benchmark::kMicrosecond);

// 1 000 periods of 10 ms with a 3 ms callback. Counters in ms: how far the last start lies
// from its grid point (fixed rate) or from 1 000 periods after the start (re-armed after each
// callback, which drifts by the callback's time every period).
constexpr int kGridPeriods = 1000;
constexpr auto kGridPeriod = milliseconds(10);
constexpr auto kCallbackTime = milliseconds(3);

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_GridError_KovaFixedRate(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::io_context io;
    kova::AsioTimerFactory factory(io);
    int calls = 0;
    Clock::time_point last;
    const Clock::time_point start = Clock::now();
    boost::shared_ptr<kova::Timer> timer;
    timer = factory.ScheduleRepeated(
        kGridPeriod,
        [&] {
          last = Clock::now();
          std::this_thread::sleep_for(kCallbackTime);
          if (++calls == kGridPeriods) timer->Cancel();
        },
        kova::TimerOptions::Default);
    io.run();
    const auto since = last - start;
    const auto periods = since / kGridPeriod;  // grid index of the last start
    state.counters["grid_offset_ms"] = Ms(since - periods * kGridPeriod);
    state.counters["skipped"] = static_cast<double>(periods - kGridPeriods);
  }
}
BENCHMARK(BM_GridError_KovaFixedRate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GridError_NaiveRearm(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::io_context io;
    boost::asio::steady_timer timer(io);
    int calls = 0;
    Clock::time_point last;
    const Clock::time_point start = Clock::now();
    std::function<void(const boost::system::error_code&)> tick = [&](const boost::system::error_code&) {
      last = Clock::now();
      std::this_thread::sleep_for(kCallbackTime);
      if (++calls == kGridPeriods) return;
      timer.expires_after(kGridPeriod);
      timer.async_wait(tick);
    };
    timer.expires_after(kGridPeriod);
    timer.async_wait(tick);
    io.run();
    state.counters["drift_ms"] = Ms(last - start) - Ms(kGridPeriods * kGridPeriod);
  }
}
BENCHMARK(BM_GridError_NaiveRearm)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
