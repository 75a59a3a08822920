// Host samples per second into one poll-based EventType over 10,000 entities from 1, 2, 4 and 8
// threads, against the floor: a std::map lookup and a bit write under one std::mutex. Samples
// are false, so the transition rule runs on every sample and no report is queued.
#include <benchmark/benchmark.h>

#include <bitset>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "bench/detail/null_log_sink.h"
#include "common/timer.h"
#include "monitoring/config.h"
#include "monitoring/event_logger.h"
#include "monitoring/event_type.h"
#include "monitoring/reporting_mgr.h"
#include "snutil/sn_util.h"
#include "testing/monitoring/catalogue_files.h"
#include "testing/monitoring/recording_event_source.h"

namespace {

constexpr int kEntities = 10000;

std::vector<boost::uuids::uuid> MakeEntities() {
  std::vector<boost::uuids::uuid> ids(kEntities);
  for (int i = 0; i < kEntities; ++i) {
    ids[i] = boost::uuids::uuid{};
    ids[i].data[0] = 0x5a;
    ids[i].data[14] = static_cast<uint8_t>(i >> 8);
    ids[i].data[15] = static_cast<uint8_t>(i);
  }
  return ids;
}

struct Setup {
  Setup() : source(timers), reporting(source), entities(MakeEntities()) {
    RETRY_IP_FETCH_DELAY = 0;  // the default SNMP reporter asks for the SmartNIC without waiting
    reporting.Start("bench", logger, false);
    auto config = kova::monitoring::ConfigFromCatalogue("k", kova::testing::CatalogueEntry(7, 1), 7, "bench");
    config->sample_size = 16;
    config->sensitivity = 50;
    type.reset(new kova::monitoring::EventType(1, callback, reporting, logger));
    type->UpdateEventConfig(config, false);
    for (const auto& id : entities) type->SetEventInstanceSample(id, false, "");
  }
  kova::bench::QuietLogs quiet;
  kova::NoopTimerFactory timers;
  kova::testing::RecordingEventSource source;
  kova::monitoring::EventLogger logger;
  kova::monitoring::ReportingMgr reporting;
  kova::monitoring::EventTypeConfigFunction callback;
  boost::shared_ptr<kova::monitoring::EventType> type;
  std::vector<boost::uuids::uuid> entities;
};

Setup& Shared() {
  static Setup* setup = new Setup();
  return *setup;
}

void BM_EventTypeSample(benchmark::State& state) {
  Setup& s = Shared();
  size_t i = static_cast<size_t>(state.thread_index()) * 1237;
  const std::string empty;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.type->SetEventInstanceSample(s.entities[i % kEntities], false, empty));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

// The floor: what a sample costs at least (one lookup and one bit under one lock).
struct Floor {
  Floor() {
    for (const auto& id : Shared().entities) windows[id] = std::bitset<16>();
  }
  std::mutex mutex;
  std::map<boost::uuids::uuid, std::bitset<16>> windows;
};

void BM_MapAndBitUnderMutex(benchmark::State& state) {
  static Floor* floor = new Floor();
  const auto& entities = Shared().entities;
  size_t i = static_cast<size_t>(state.thread_index()) * 1237;
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(floor->mutex);
    auto found = floor->windows.find(entities[i % kEntities]);
    found->second[i & 15] = false;
    benchmark::DoNotOptimize(found->second);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_EventTypeSample)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_MapAndBitUnderMutex)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
