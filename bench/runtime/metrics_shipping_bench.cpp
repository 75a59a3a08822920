// Shipping rate, side by side in one run over the same loopback TCP connection kind to a
// metrics collector: registry Report() in a loop through the RPC publisher (10k keys), against
// a loop that writes the same pre-built report with the writer's Next on a generated Report stub.
// Reports per second count reports delivered to the collector (a counting test exporter).
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/property_tree/ptree.hpp>

#include "bench/detail/null_log_sink.h"
#include "metrics/counters.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "ostrim/kova/metrics.kova.pb.h"
#include "ostrim/kova/metrics.pb.h"
#include "runtime/asio_kova_provider.h"
#include "runtime/metrics_collector.h"
#include "runtime/metrics_collector_test_exporters.h"
#include "runtime/rpc_publisher.h"
#include "runtime/rpc_publisher_impl.h"
#include "testing/outside_program.h"
#include "testing/rpc/provider_stack.h"
#include "testing/runtime/quiet_registry.h"
#include "testing/wait_until.h"

namespace {

using ostrim::kova::metrics::MetricsReportMsg;

// Shared by the exporter, which runs on the collector's side, and the benchmark thread that polls
// it, hence atomic. Both benchmarks use it, and each sets it back to zero before its loop.
std::atomic<uint64_t> delivered{0};

class CountingExporter : public kova::metrics::MetricsExporter {
 public:
  // Relaxed order is enough because only the number matters; no other data is published through
  // it.
  void Process(const MetricsReportMsg&) override { delivered.fetch_add(1, std::memory_order_relaxed); }

 protected:
  // Process() above counts without serialising, so there is no buffer to hand out.
  boost::intrusive_ptr<kova::SharedBuffer> serialize(const MetricsReportMsg&) override { return nullptr; }
};

kova::AsioKovaProvider::Options QuietOptions() {
  kova::AsioKovaProvider::Options options;
  options.stop_on_signals = false;
  options.livecore_on_block = false;
  options.io_context = nullptr;
  return options;
}

// The collector side: its own runtime provider and a collector with one counting exporter.
struct Collector {
  // The order matters: the exporter name is registered first, then the provider starts, and the
  // collector comes last because its configuration refers to that name.
  explicit Collector(const std::string& endpoint)
      : provider(QuietOptions(), boost::property_tree::ptree(), "bench-collector") {
    kova::metrics::TestExporterEntry entry;
    // Accepts any configuration and gives an empty JSON object as its text.
    entry.check = [](const boost::property_tree::ptree&, std::string& text) {
      text = "{}";
      return true;
    };
    entry.create = [](const boost::property_tree::ptree&, kova::AsioKovaProvider&, kova::metrics::MetricKey&,
                      const kova::metrics::tags&) {
      return boost::shared_ptr<kova::metrics::MetricsExporter>(new CountingExporter());
    };
    kova::metrics::RegisterTestExporter("count", entry);
    provider.RunAsync(1);
    boost::property_tree::ptree config;
    config.put("endpoint", endpoint);
    // The key under "exporters" is the name registered above, which is how the counting exporter
    // is selected.
    config.put("exporters.count", "");
    collector.reset(new kova::metrics::MetricsCollector(provider, config));
  }
  // Undoes the constructor in reverse: the collector goes while its provider still runs, then the
  // provider stops, and the name is freed last. Freeing it lets the next Scene register "count"
  // again, which happens whenever a benchmark function is entered anew.
  ~Collector() {
    collector.reset();
    provider.StopAndWait(true);
    kova::metrics::UnregisterTestExporter("count");
  }
  // Declared before the collector, which is built on it.
  kova::AsioKovaProvider provider;
  std::unique_ptr<kova::metrics::MetricsCollector> collector;
};

const int kKeys = 10000;

// Everything one shipping run needs: a listening collector, a client stack and a registry filled
// with kKeys counters. Each benchmark call builds its own, on a port picked at that moment.
struct Scene {
  Scene()
      : endpoint("tcp://127.0.0.1:" + std::to_string(kova::testing::FreeLoopbackPort())),
        collector(endpoint),
        registry(kova::testing::QuietRegistry(client.timers)) {
    for (int i = 0; i < kKeys; ++i) {
      handles.emplace_back(new kova::metrics::Metric<kova::metrics::UnitCounterT<uint64_t>>(
          registry->key("g" + std::to_string(i / 100) + "/k" + std::to_string(i % 100))));
      (*handles.back())->update(static_cast<uint64_t>(i));
    }
  }
  // The client is shut down and both its internal and user work are drained before the registry
  // goes, so drained callbacks still find the registry. The collector is destroyed after this
  // body, so it outlives the client.
  ~Scene() {
    client.provider->Shutdown();
    client.DrainInternal();
    client.DrainUser();
    registry.reset();
  }
  // Member order is part of the design: the collector is built from the endpoint, and the registry
  // from the client's timers.
  const std::string endpoint;
  Collector collector;
  kova::testing::ProviderStack client;
  std::unique_ptr<kova::metrics::MetricRegistry> registry;
  std::vector<std::unique_ptr<kova::metrics::Metric<kova::metrics::UnitCounterT<uint64_t>>>> handles;
};

// Polls until the collector has counted the target number of reports, for at most 120 seconds.
// Callers then read the counter itself, so the rate rests on what arrived and not on what was
// sent.
void WaitDelivered(uint64_t target) {
  kova::testing::WaitUntil([target] { return delivered.load() >= target; }, std::chrono::seconds(120));
}

void BM_PublisherShipping(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  Scene scene;
  boost::property_tree::ptree entry;
  entry.put("endpoint", scene.endpoint);
  entry.put("max_report_queue_size", 0);
  auto* publisher = new kova::metrics::RpcPublisher(scene.client.timers, *scene.client.provider,
                                                    kova::metrics::RpcPublisherOptions(entry, "/kova"));
  scene.registry->add(publisher);
  auto& impl = kova::metrics::RpcPublisherTestAccess::Impl(*publisher);
  // Waits for the publisher's call to the collector to exist, so that connecting is not part of
  // the measured loop.
  kova::testing::WaitUntil([&] { return impl.has_call(); }, std::chrono::seconds(60));
  delivered = 0;
  uint64_t sent = 0;
  for (auto _ : state) {
    scene.registry->Report();
    ++sent;
  }
  WaitDelivered(sent);
  // kIsRate divides the count by the measured time: 6,000 delivered reports over 3 seconds show as
  // 2,000 per second.
  state.counters["reports/s"] = benchmark::Counter(static_cast<double>(delivered.load()), benchmark::Counter::kIsRate);
}

// The Report call needs an observer for its reply side; nothing in this benchmark depends on the
// reply or the final status.
class NullObserver : public kova::rpc::CallObserver<ostrim::kova::VoidMsg> {
 public:
  void Next(const ostrim::kova::VoidMsg&) override {}
  void CallStatus(const kova::rpc::Status&) override {}
};

// Sends one ready-made message over and over, which leaves out the registry walk and the building
// of the report. The gap to BM_PublisherShipping is therefore mostly what those two steps cost.
void BM_StubNextShipping(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  Scene scene;
  // One report of the same registry, built once by a publisher.
  MetricsReportMsg report;
  {
    boost::property_tree::ptree entry;
    entry.put("endpoint", "kova://nobody");
    entry.put("max_report_queue_size", 0);
    auto* publisher = new kova::metrics::RpcPublisher(scene.client.timers, *scene.client.provider,
                                                      kova::metrics::RpcPublisherOptions(entry, "/kova"));
    // The hook copies the message into the local variable, so the loop can go on sending it after
    // the publisher has finished with its own. It has to be in place before the single Report()
    // below.
    kova::metrics::RpcPublisherTestAccess::Impl(*publisher).set_report_hook(
        [&report](const MetricsReportMsg& built) { report = built; });
    scene.registry->add(publisher);
    scene.registry->Report();
  }
  // Guards stub, which the creation callback writes and this thread reads.
  std::mutex mutex;
  boost::optional<ostrim::kova::metrics::MetricsCollector::Stub> stub;
  // Each evaluation of the outer condition makes a fresh attempt to create the stub. An attempt
  // that yields none returns false and is tried again, within 60 seconds overall.
  kova::testing::WaitUntil(
      [&] {
        std::atomic<bool> done{false};
        scene.client.provider->stub_factory().CreateStub<ostrim::kova::metrics::MetricsCollector::Stub>(
            "bench", scene.endpoint, kova::rpc::ClientContext(), kova::RetryPolicy(), 10000,
            kova::rpc::RpcChannelOptions(),
            [&](const boost::optional<ostrim::kova::metrics::MetricsCollector::Stub>& made, kova::rpc::StubCreationStatus) {
              std::lock_guard<std::mutex> lock(mutex);
              stub = made;
              // Set after the stub is stored, so a thread that sees the flag and then takes the
              // lock reads the finished result.
              done = true;
            });
        kova::testing::WaitUntil([&] { return done.load(); }, std::chrono::seconds(20));
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<bool>(stub);
      },
      std::chrono::seconds(60));
  // Passed to the call by pointer, so it is declared first and outlives the call object.
  NullObserver observer;
  auto call = stub->Report(&observer);
  delivered = 0;
  uint64_t sent = 0;
  for (auto _ : state) {
    call->writer()->Next(report);
    ++sent;
  }
  WaitDelivered(sent);
  state.counters["reports/s"] = benchmark::Counter(static_cast<double>(delivered.load()), benchmark::Counter::kIsRate);
  // The call is a stream with no natural end here, so it is cancelled explicitly once the
  // deliveries have been counted.
  call->Cancel();
}

// Real time is used because much of the work happens on other threads, which the CPU time of the
// loop thread would not show. Each run lasts at least three seconds.
BENCHMARK(BM_PublisherShipping)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_StubNextShipping)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
