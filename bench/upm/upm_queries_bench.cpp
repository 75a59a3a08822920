// Effective-profile queries from 4 threads on a table of 20,000 ports, while another thread
// streams re-point deltas (each changing 2,000 entities) through the profile manager, against
// the same queries on the idle table.
#include <atomic>
#include <cstdint>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/detail/null_log_sink.h"
#include "testing/upm/update_builders.h"
#include "testing/upm/workload.h"
#include "upm/upm_service_impl.h"

namespace {

using kova::upm::UPMServiceImpl;
namespace tdb = ostrim::kova::tarkdb;
using namespace kova::upm::testing;

constexpr uint64_t kPorts = 20000;
constexpr uint64_t kGroups = 10;
// The offset 999 keeps this id clear of kProfileBase + 0 to + 9, which the per-group QoS profiles
// take below.
constexpr uint64_t kMoving = kProfileBase + 999;

UPMServiceImpl& Service() {
  // Initialising a function-local static is thread-safe: the first caller builds the table and the
  // others wait for it. The service is never deleted, so no teardown runs at exit.
  static UPMServiceImpl* svc = [] {
    kova::bench::QuietLogs quiet;
    auto* s = new UPMServiceImpl{UPMServiceImpl::DispatchCallback()};
    s->AddProfileMonitor(kova::upm::ENTITY_LSP, {tdb::IPFIX_SWITCH_PROFILE, tdb::QOS_SWITCH_PROFILE});
    auto updates = FullSyncUpdates(kPorts, kGroups, 0);
    for (uint64_t g = 0; g < kGroups; ++g) {
      updates.push_back(ProfileObjectUpdate(MakeProfile(kProfileBase + g, tdb::QOS_SWITCH_PROFILE, 1, {kGroupBase + g}),
                                            kAdd));
    }
    updates.push_back(ProfileObjectUpdate(MakeProfile(kMoving, tdb::IPFIX_SWITCH_PROFILE, 0, {kGroupBase}), kAdd));
    s->OnTarkdbMsgUpdate(updates, true);
    return s;
  }();
  return *svc;
}

// The writer of the deltas while a "during" benchmark runs.
std::atomic<bool> g_stop{false};
std::thread g_writer;
std::atomic<long> g_deltas{0};

void StartDeltas() {
  g_stop = false;
  g_writer = std::thread([] {
    kova::bench::QuietLogs quiet;
    UPMServiceImpl& svc = Service();
    // Both updates are built once, so the loop spends its time applying deltas, not making
    // messages.
    const UPMServiceImpl::MonitorUpdates forth{RepointUpdate(kMoving, kGroupBase, kGroupBase + 1)};
    const UPMServiceImpl::MonitorUpdates back{RepointUpdate(kMoving, kGroupBase + 1, kGroupBase)};
    bool first = true;
    while (!g_stop.load()) {
      svc.OnTarkdbMsgUpdate(first ? forth : back, false);
      first = !first;
      ++g_deltas;
    }
    // A false flag means the last delta was forth. After three deltas (forth, back, forth) this
    // uncounted one returns the profile to kGroupBase, where the next run expects it.
    if (!first) svc.OnTarkdbMsgUpdate(back, false);
  });
}

void StopDeltas() {
  // The flag must be set before the join, or the writer would never leave its loop.
  g_stop = true;
  g_writer.join();
}

void Queries(benchmark::State& state) {
  const UPMServiceImpl& svc = Service();
  uint64_t port = 1 + state.thread_index() * 7919;
  for (auto _ : state) {
    tdb::ProfileMsg out;
    benchmark::DoNotOptimize(svc.QueryEffectiveProfile(kova::upm::ENTITY_LSP, Id(port), tdb::IPFIX_SWITCH_PROFILE, &out));
    // Keeps the port in 1 to kPorts: 19999 gives 20000, and 20000 wraps to 1.
    port = port % kPorts + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_QueriesIdle(benchmark::State& state) {
  Service();
  Queries(state);
}

void BM_QueriesDuringDeltas(benchmark::State& state) {
  Service();
  // Benchmark threads meet at a barrier on entering and leaving the timed loop, so the writer
  // starts before any timed query and stops after the last. The count is read after the join, when
  // it is final.
  if (state.thread_index() == 0) {
    g_deltas = 0;
    StartDeltas();
  }
  Queries(state);
  if (state.thread_index() == 0) {
    StopDeltas();
    state.counters["deltas"] = static_cast<double>(g_deltas.load());
  }
}

BENCHMARK(BM_QueriesIdle)->Threads(4)->UseRealTime();
BENCHMARK(BM_QueriesDuringDeltas)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
