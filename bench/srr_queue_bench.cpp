// The transmit-queue path of an RPC connection measured beside its plain baselines:
//   - SrrQueue push + pop against a std::deque under a std::mutex;
//   - the same SrrQueue with a connection's queue metrics (total, priority, endpoint) attached;
//   - one update of the queue latency counter (full reservoir) against the plain latency counter;
//   - deriving p95/p99 from a full reservoir at collection against std::sort of 512 copies.
// Items are intrusive pointers to shared buffers, which is what a frame pointer costs to copy.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/intrusive_ptr.hpp>

#include "common/buffer.h"
#include "metrics/counters.h"
#include "metrics/metric_registry.h"
#include "rpc/rpc_counters.h"
#include "rpc/rpc_metrics.h"
#include "rpc/srr_queue.h"

namespace {

using Frame = boost::intrusive_ptr<kova::SharedBuffer>;
using TransmitQueue = kova::sched::SrrQueue<Frame, 4>;
using QueueLatency = kova::metrics::LatencyCounterT<kova::queue::detail::queue_latency_stats_aggregators>;
using PlainLatency = kova::metrics::LatencyCounterT<kova::metrics::latency_aggregators>;

constexpr uint32_t kPriorities[] = {127, 96, 64, 32};
constexpr int kBacklog = 64;  // frames already queued, so pops do not always find one alone

std::array<TransmitQueue::QueueConfig, 4> Config(kova::rpc::ConnectionMetrics* metrics) {
  auto m = [metrics](kova::rpc::RpcStreamPriority p) -> kova::queue::QueueMetrics* {
    return metrics ? &metrics->GetStreamQueueMetrics(p) : nullptr;
  };
  return {{{127, 10, m(kova::rpc::RPC_STREAM_PRIORITY_QUILLON)},
           {96, 5, m(kova::rpc::RPC_STREAM_PRIORITY_HIGH)},
           {64, 2, m(kova::rpc::RPC_STREAM_PRIORITY_NORMAL)},
           {32, 1, m(kova::rpc::RPC_STREAM_PRIORITY_LOW)}}};
}

// Argument: how many priorities the pushes rotate over (1: all at 64, as one busy stream; 4:
// 127, 96, 64, 32 in turn, as a connection carrying every kind of stream).
void PushPop(benchmark::State& state, TransmitQueue& queue) {
  const uint64_t mix = static_cast<uint64_t>(state.range(0));
  auto priority = [mix](uint64_t i) { return mix == 1 ? 64u : kPriorities[i % 4]; };
  Frame frame(new kova::SharedBuffer());
  for (int i = 0; i < kBacklog; ++i) queue.push(frame, priority(i), nullptr);
  uint64_t i = 0;
  Frame out;
  for (auto _ : state) {
    queue.push(frame, priority(i++), nullptr);
    benchmark::DoNotOptimize(queue.pop(&out));
  }
}

void BM_MutexDequePushPop(benchmark::State& state) {
  std::mutex mutex;
  std::deque<Frame> deque;
  Frame frame(new kova::SharedBuffer());
  for (int i = 0; i < kBacklog; ++i) deque.push_back(frame);
  Frame out;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      deque.push_back(frame);
    }
    {
      std::lock_guard<std::mutex> guard(mutex);
      out = std::move(deque.front());
      deque.pop_front();
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MutexDequePushPop);

void BM_SrrQueuePushPop(benchmark::State& state) {
  TransmitQueue queue(Config(nullptr));
  PushPop(state, queue);
}
BENCHMARK(BM_SrrQueuePushPop)->Arg(1)->Arg(4);

void BM_SrrQueuePushPopWithMetrics(benchmark::State& state) {
  kova::metrics::MetricRegistry registry;
  kova::rpc::RpcMetrics rpc_metrics(registry, kova::rpc::RpcMetrics::Options{true});
  auto connection = rpc_metrics.connection_metrics.Get(kova::net::Endpoint("tcp://127.0.0.1:7000"));
  TransmitQueue queue(Config(connection.get()));
  PushPop(state, queue);
}
BENCHMARK(BM_SrrQueuePushPopWithMetrics)->Arg(1)->Arg(4);

std::vector<uint64_t> RandomSamples(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<uint64_t> draw(0, 1000000);
  std::vector<uint64_t> out(n);
  for (uint64_t& v : out) v = draw(gen);
  return out;
}

void BM_PlainLatencyUpdate(benchmark::State& state) {
  PlainLatency counter;
  std::vector<uint64_t> samples = RandomSamples(4096, 1);
  size_t i = 0;
  for (auto _ : state) counter.update(samples[i++ & 4095]);
}
BENCHMARK(BM_PlainLatencyUpdate);

void BM_QueueLatencyUpdateFullReservoir(benchmark::State& state) {
  QueueLatency counter;
  std::vector<uint64_t> samples = RandomSamples(4096, 1);
  for (int i = 0; i < 1024; ++i) counter.update(samples[i]);  // the reservoir is full from here
  size_t i = 0;
  for (auto _ : state) counter.update(samples[i++ & 4095]);
}
BENCHMARK(BM_QueueLatencyUpdateFullReservoir);

// The two below time only the measured step (manual time): refilling between steps is left out.
using bench_clock = std::chrono::steady_clock;

void BM_SortOf512Copies(benchmark::State& state) {
  std::vector<uint64_t> source = RandomSamples(512, 2);
  std::vector<uint64_t> copy;
  copy.reserve(512);
  std::mt19937 shuffle(3);
  for (auto _ : state) {
    std::shuffle(source.begin(), source.end(), shuffle);
    auto start = bench_clock::now();
    copy.assign(source.begin(), source.end());
    std::sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
    state.SetIterationTime(std::chrono::duration<double>(bench_clock::now() - start).count());
  }
}
BENCHMARK(BM_SortOf512Copies)->UseManualTime();

void BM_QueueLatencyCollectFullReservoir(benchmark::State& state) {
  boost::intrusive_ptr<QueueLatency> counter(new QueueLatency());
  std::vector<uint64_t> source = RandomSamples(512, 2);
  std::mt19937 shuffle(3);
  for (auto _ : state) {
    std::shuffle(source.begin(), source.end(), shuffle);
    for (uint64_t v : source) counter->update(v);
    auto start = bench_clock::now();
    counter->collect();
    state.SetIterationTime(std::chrono::duration<double>(bench_clock::now() - start).count());
  }
}
BENCHMARK(BM_QueueLatencyCollectFullReservoir)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
