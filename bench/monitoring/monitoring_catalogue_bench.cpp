// Loading an event catalogue of 1,000 entries (ConfigMgr::Init) against a bare read_json of
// the same file.
#include <benchmark/benchmark.h>

#include <string>

#include <boost/property_tree/json_parser.hpp>

#include "bench/detail/null_log_sink.h"
#include "common/timer.h"
#include "monitoring/config_mgr.h"
#include "testing/monitoring/catalogue_files.h"
#include "testing/monitoring/recording_event_source.h"
#include "testing/temp_dir_core.h"

namespace {

// Writes one catalogue file into a temporary directory on first use and lets both benchmarks load
// it repeatedly. Since the manager and the bare parser read the same bytes, the gap between their
// times is what the manager adds to parsing.
struct Catalogue {
  Catalogue() : path(dir.File("events.json")) {
    boost::property_tree::ptree root;
    for (int i = 0; i < 1000; ++i) {
      root.push_back({"event_" + std::to_string(i), kova::testing::CatalogueEntry(7, static_cast<uint16_t>(i))});
    }
    kova::testing::WriteJsonFile(path, root);
  }
  // Declared before path because the constructor derives path from it, and members are initialized
  // in declaration order.
  kova::testing::TempDir dir;
  std::string path;
};

Catalogue& Shared() {
  // Built on the first call only, so the benchmark that runs second reuses the file.
  static Catalogue catalogue;
  return catalogue;
}

void BM_ConfigMgrInit(benchmark::State& state) {
  kova::bench::QuietLogs quiet;  // the manager's life-cycle messages
  const Catalogue& c = Shared();
  kova::NoopTimerFactory timers;
  kova::testing::RecordingEventSource source(timers);
  for (auto _ : state) {
    // A new manager each pass makes every Init start from nothing; its construction and
    // destruction are timed too.
    kova::monitoring::ConfigMgr mgr(7, "bench", source, 10000, c.path, c.dir.File("none.json"));
    if (!mgr.Init()) state.SkipWithError("Init failed");
    benchmark::DoNotOptimize(mgr.GetAllConfigs().size());
  }
}

void BM_ReadJson(benchmark::State& state) {
  const Catalogue& c = Shared();
  for (auto _ : state) {
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(c.path, tree);
    benchmark::DoNotOptimize(tree.size());
  }
}

BENCHMARK(BM_ConfigMgrInit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
