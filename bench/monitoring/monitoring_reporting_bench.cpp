// Transitions per second through ReportingMgr and the syslog reporter into a null log sink,
// against direct kova::Logger calls making the same records. Each iteration queues a batch of
// 1,000 transitions and waits until the worker has reported all of them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>
#include <boost/uuid/uuid.hpp>

#include "bench/detail/null_log_sink.h"
#include "common/timer.h"
#include "monitoring/config.h"
#include "monitoring/event_logger.h"
#include "monitoring/reporting_mgr.h"
#include "monitoring/syslog_reporter.h"
#include "testing/monitoring/catalogue_files.h"
#include "testing/monitoring/recording_event_source.h"

namespace {

constexpr int kBatch = 1000;

// Counts what has gone through the pipeline (it runs after the syslog reporter). The count is
// published once per batch, so the waiting thread does not pull the line on every event.
class Counter : public kova::monitoring::Reporter {
 public:
  bool Report(boost::shared_ptr<kova::monitoring::ReportedEvent>&) override {
    if (++seen % kBatch == 0) batches.fetch_add(1, std::memory_order_release);
    return true;
  }
  long seen = 0;  // the worker's own
  std::atomic<long> batches{0};
};

class Factory : public kova::monitoring::ReporterFactory {
 public:
  boost::shared_ptr<kova::monitoring::Reporter> MakeSnmpReporter(kova::monitoring::EventSourceInterface&) override {
    return counter;
  }
  boost::shared_ptr<Counter> counter = boost::make_shared<Counter>();
};

boost::shared_ptr<kova::monitoring::Config> Definition(const std::string& description) {
  auto config = kova::monitoring::ConfigFromCatalogue("k", kova::testing::CatalogueEntry(7, 1), 7, "bench");
  config->description = description;
  config->severity = "warning";
  return config;
}

void RunPipeline(benchmark::State& state, const std::string& description, const std::string& context) {
  kova::bench::QuietLogs quiet;
  kova::NoopTimerFactory timers;
  kova::testing::RecordingEventSource source(timers);
  auto factory = boost::make_shared<Factory>();
  kova::monitoring::EventLogger logger;
  kova::monitoring::ReportingMgr mgr(source, factory);
  mgr.Start("bench", logger, false);
  auto config = Definition(description);
  boost::uuids::uuid entity{};
  long expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) mgr.ReportEvent(entity, config, true, context, false);
    ++expected;
    while (factory->counter->batches.load(std::memory_order_acquire) < expected) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_PipelinePlainText(benchmark::State& state) { RunPipeline(state, "Link down on the uplink", ""); }
void BM_PipelineWithContext(benchmark::State& state) {
  RunPipeline(state, "Link {port} down on {host}", "{\"port\": \"eth0\", \"host\": \"esx-1\"}");
}

// The same records made by direct logger calls on the calling thread.
void BM_DirectLogger(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  auto config = Definition("Link eth0 down on esx-1");
  boost::uuids::uuid entity{};
  auto event = boost::make_shared<kova::monitoring::ReportedEvent>(entity, config, true, "");
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      kova::Logger(3)
          .s2comp("kova-monitoring")
          .entid(kova::monitoring::UuidText(entity))
          .tag(kova::monitoring::EventTags(config->severity, *event))
          .put("%s", config->description.c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The syslog reporter alone on the calling thread, for the share of the pipeline's cost.
void BM_SyslogReporterOnly(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  kova::monitoring::EventLogger logger;
  kova::monitoring::SyslogReporter reporter(logger);
  boost::uuids::uuid entity{};
  auto event = boost::make_shared<kova::monitoring::ReportedEvent>(entity, Definition("Link down on the uplink"), true, "");
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) reporter.Report(event);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_SyslogReporterOnly)->UseRealTime();
BENCHMARK(BM_PipelinePlainText)->UseRealTime();
BENCHMARK(BM_PipelineWithContext)->UseRealTime();
BENCHMARK(BM_DirectLogger)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
