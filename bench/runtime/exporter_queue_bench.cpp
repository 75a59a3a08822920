// The exporter queue's push plus pop, against a bare std::deque push/pop with the same three
// counter updates made by hand, side by side in one run.
#include <chrono>
#include <deque>
#include <utility>

#include <benchmark/benchmark.h>
#include <boost/intrusive_ptr.hpp>

#include "common/buffer.h"
#include "metrics/counters.h"
#include "metrics/metric.h"
#include "metrics/metric_key.h"
#include "runtime/exporter_queue.h"

namespace {

using kova::metrics::FrequencyCounter;
using kova::metrics::LatencyCounterT;
using kova::metrics::Metric;
using kova::metrics::UnitCounterT;

// Each iteration puts one entry in and takes it straight out, so the depth here never passes one
// and no backlog is measured. The single empty buffer is made before the loop, which keeps its
// allocation out of the timing.
void BM_ExporterQueuePushPop(benchmark::State& state) {
  boost::intrusive_ptr<kova::metrics::MetricKey> root(new kova::metrics::MetricKey("/"));
  kova::metrics::ExporterQueueMetrics metrics(*root->key("queue"), kova::metrics::tags("type", "bench"));
  kova::metrics::ExporterQueue queue(metrics);
  boost::intrusive_ptr<kova::SharedBuffer> buffer(new kova::SharedBuffer());
  boost::intrusive_ptr<kova::SharedBuffer> out;
  for (auto _ : state) {
    queue.push(buffer);
    queue.pop(out);
    benchmark::DoNotOptimize(out.get());
  }
}

// Steady clock time in whole microseconds; the integer division drops the rest, so 2,999 ns gives
// 2.
uint64_t NowMicros() {
  return static_cast<uint64_t>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                 .count()) /
         1000;
}

void BM_DequeWithCountersByHand(benchmark::State& state) {
  boost::intrusive_ptr<kova::metrics::MetricKey> root(new kova::metrics::MetricKey("/"));
  Metric<UnitCounterT<uint64_t>> size(root->key("queue/size"));
  Metric<FrequencyCounter> ingress(root->key("queue/ingress"));
  Metric<FrequencyCounter> egress(root->key("queue/egress"));
  Metric<LatencyCounterT<kova::metrics::latency_aggregators>> duration(root->key("queue/duration"));
  std::deque<std::pair<boost::intrusive_ptr<kova::SharedBuffer>, uint64_t>> queue;
  boost::intrusive_ptr<kova::SharedBuffer> buffer(new kova::SharedBuffer());
  boost::intrusive_ptr<kova::SharedBuffer> out;
  for (auto _ : state) {
    queue.emplace_back(buffer, NowMicros());
    ++*size;
    ++*ingress;
    // The reference is moved out before pop_front destroys the pair, which also spares a count up
    // and down. The enqueue time has to be copied before the pop for the same reason.
    out = std::move(queue.front().first);
    const uint64_t enqueued = queue.front().second;
    queue.pop_front();
    // The steady clock does not run backwards, so this unsigned difference cannot wrap. Truncation
    // makes it coarse: 7,200 ns and 7,900 ns both read as 7 and record 0, while 7,900 ns and 8,050
    // ns record 1.
    duration->update(NowMicros() - enqueued);
    ++*egress;
    *size -= 1;
    benchmark::DoNotOptimize(out.get());
  }
}

BENCHMARK(BM_ExporterQueuePushPop);
BENCHMARK(BM_DequeWithCountersByHand);

}  // namespace

BENCHMARK_MAIN();
