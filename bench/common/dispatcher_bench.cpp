// AsioDispatcher against the raw event loop it wraps: Post throughput with one poster and one
// runner, inline Dispatch from a running callback, and eight posters into eight runners. Each raw
// case is measured with a lambda and with the boost::function<void()> that the dispatcher's
// interface carries, to tell the dispatcher's own cost from that of the type-erased callback.
// Every case reports its heap allocations per callback (allocs/op). The eight-thread cases run
// 16 threads; with fewer cores than that they time-share, and their label says so.
#include <sched.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/function.hpp>

#include "common/dispatcher.h"
#include "bench/detail/allocation_counter.h"
#include "common/log.h"

KOVA_BENCH_COUNT_ALLOCATIONS();

namespace {

constexpr int64_t kPosts = 10000000;

// The dispatcher logs its run and stop steps at info level; keep them out of the figures.
struct QuietLogs {
  QuietLogs() { kova::core::library_log_level = kova::log_level::kWarning; }
} quiet_logs;

// Allocations per callback from construction to Report, over `per_iteration` callbacks in each
// iteration.
class CallbackAllocations {
 public:
  CallbackAllocations(benchmark::State& state, int64_t per_iteration)
      : state_(state), per_iteration_(per_iteration), start_(kova::bench::ProcessAllocations()) {}
  void Report() {
    const double total = static_cast<double>(kova::bench::ProcessAllocations() - start_);
    state_.counters["allocs/op"] = total / (static_cast<double>(state_.iterations()) * per_iteration_);
  }

 private:
  benchmark::State& state_;
  int64_t per_iteration_;
  uint64_t start_;
};

// The cases with 16 threads say whether they had a core each.
void LabelThreads(benchmark::State& state, int threads) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? unsigned(CPU_COUNT(&allowed))
                                                                              : std::thread::hardware_concurrency();
  // The cores this process may run on (taskset narrows them), not the machine's.
  state.SetLabel(std::to_string(threads) + " threads on " + std::to_string(cores) + " cores" +
                 (cores < unsigned(threads) ? " (time-shared)" : ""));
}

void BM_DispatcherPost(benchmark::State& state) {
  CallbackAllocations allocations(state, kPosts);
  for (auto _ : state) {
    kova::AsioDispatcher dispatcher;
    dispatcher.RunAsync(1);
    std::promise<void> done;
    for (int64_t i = 0; i < kPosts; ++i) dispatcher.Post([] {});
    // One runner runs in order: the marker runs after every empty callback.
    dispatcher.Post([&done] { done.set_value(); });
    done.get_future().wait();
    dispatcher.StopAndWait(false);
  }
  allocations.Report();
  state.SetItemsProcessed(state.iterations() * kPosts);
}
BENCHMARK(BM_DispatcherPost)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A raw event loop kept running by a work guard on `threads` threads of its own.
struct RawLoop {
  explicit RawLoop(int threads) {
    for (int t = 0; t < threads; ++t) runners.emplace_back([this] { io.run(); });
  }
  // Lets the loop drain, then joins its threads.
  void DrainAndJoin() {
    guard.reset();
    for (auto& runner : runners) runner.join();
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> runners;
};

template <class MakeCallback>
void RawAsioPost(benchmark::State& state, MakeCallback make_callback) {
  CallbackAllocations allocations(state, kPosts);
  for (auto _ : state) {
    RawLoop loop(1);
    std::promise<void> done;
    for (int64_t i = 0; i < kPosts; ++i) boost::asio::post(loop.io, make_callback());
    boost::asio::post(loop.io, [&done] { done.set_value(); });
    done.get_future().wait();
    loop.DrainAndJoin();
  }
  allocations.Report();
  state.SetItemsProcessed(state.iterations() * kPosts);
}

void BM_RawAsioPost(benchmark::State& state) {
  RawAsioPost(state, [] { return [] {}; });
}
BENCHMARK(BM_RawAsioPost)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawAsioPostFunction(benchmark::State& state) {
  RawAsioPost(state, [] { return boost::function<void()>([] {}); });
}
BENCHMARK(BM_RawAsioPostFunction)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DispatcherDispatchInline(benchmark::State& state) {
  CallbackAllocations allocations(state, 1);
  kova::AsioDispatcher dispatcher;
  dispatcher.Post([&] {
    for (auto _ : state) dispatcher.Dispatch([] {});
    dispatcher.Stop(false);
  });
  dispatcher.Run(1);
  allocations.Report();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatcherDispatchInline);

void BM_RawAsioDispatchInline(benchmark::State& state) {
  CallbackAllocations allocations(state, 1);
  boost::asio::io_context io;
  boost::asio::post(io, [&] {
    for (auto _ : state) boost::asio::dispatch(io, [] {});
  });
  io.run();
  allocations.Report();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawAsioDispatchInline);

void BM_RawAsioDispatchInlineFunction(benchmark::State& state) {
  CallbackAllocations allocations(state, 1);
  boost::asio::io_context io;
  boost::asio::post(io, [&] {
    for (auto _ : state) boost::asio::dispatch(io, boost::function<void()>([] {}));
  });
  io.run();
  allocations.Report();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawAsioDispatchInlineFunction);

// A callback that keeps an object alive and carries two arguments, too large for
// boost::function's inline buffer (as a member call bound to a shared pointer and arguments
// is), dispatched from the caller's own copy: both sides copy it for the call.
boost::function<void()> HeapCallback() {
  auto target = std::make_shared<int64_t>(0);
  const int64_t a = 1;
  const int64_t b = 2;
  return [target, a, b] { *target += a + b; };
}

void BM_DispatcherDispatchInlineHeapCallback(benchmark::State& state) {
  CallbackAllocations allocations(state, 1);
  kova::AsioDispatcher dispatcher;
  const boost::function<void()> callback = HeapCallback();
  dispatcher.Post([&] {
    for (auto _ : state) dispatcher.Dispatch(callback);
    dispatcher.Stop(false);
  });
  dispatcher.Run(1);
  allocations.Report();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatcherDispatchInlineHeapCallback);

void BM_RawAsioDispatchInlineHeapCallback(benchmark::State& state) {
  CallbackAllocations allocations(state, 1);
  boost::asio::io_context io;
  const boost::function<void()> callback = HeapCallback();
  boost::asio::post(io, [&] {
    for (auto _ : state) boost::asio::dispatch(io, callback);
  });
  io.run();
  allocations.Report();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawAsioDispatchInlineHeapCallback);

constexpr int kThreads = 8;
constexpr int64_t kPostsPerPoster = 250000;

void PostFromEightThreads(const std::function<void()>& post_all) {
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) posters.emplace_back(post_all);
  for (auto& poster : posters) poster.join();
}

void BM_DispatcherEightPostersEightRunners(benchmark::State& state) {
  CallbackAllocations allocations(state, kThreads * kPostsPerPoster);
  LabelThreads(state, 2 * kThreads);
  for (auto _ : state) {
    kova::AsioDispatcher dispatcher;
    dispatcher.RunAsync(kThreads);
    PostFromEightThreads([&] {
      for (int64_t i = 0; i < kPostsPerPoster; ++i) dispatcher.Post([] {});
    });
    dispatcher.StopAndWait(false);  // drains the queue, then joins
  }
  allocations.Report();
  state.SetItemsProcessed(state.iterations() * kThreads * kPostsPerPoster);
}
BENCHMARK(BM_DispatcherEightPostersEightRunners)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

template <class MakeCallback>
void RawAsioEightPosters(benchmark::State& state, MakeCallback make_callback) {
  CallbackAllocations allocations(state, kThreads * kPostsPerPoster);
  LabelThreads(state, 2 * kThreads);
  for (auto _ : state) {
    RawLoop loop(kThreads);
    PostFromEightThreads([&] {
      for (int64_t i = 0; i < kPostsPerPoster; ++i) boost::asio::post(loop.io, make_callback());
    });
    loop.DrainAndJoin();
  }
  allocations.Report();
  state.SetItemsProcessed(state.iterations() * kThreads * kPostsPerPoster);
}

void BM_RawAsioEightPostersEightRunners(benchmark::State& state) {
  RawAsioEightPosters(state, [] { return [] {}; });
}
BENCHMARK(BM_RawAsioEightPostersEightRunners)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawAsioEightPostersEightRunnersFunction(benchmark::State& state) {
  RawAsioEightPosters(state, [] { return boost::function<void()>([] {}); });
}
BENCHMARK(BM_RawAsioEightPostersEightRunnersFunction)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
