// One delta that re-points one profile from a container of 5,000 ports to another of 5,000
// (10,000 entities change), on a graph of 100,000 ports in 20 containers, against a full
// recomputation of every entity of the same graph. The delta's cost should follow the
// impacted set, not the table.
#include <benchmark/benchmark.h>

#include "bench/detail/null_log_sink.h"
#include "testing/upm/update_builders.h"
#include "testing/upm/workload.h"
#include "upm/log.h"
#include "upm/upm_service_impl.h"

namespace {

using kova::upm::UPMServiceImpl;
namespace tdb = ostrim::kova::tarkdb;
using namespace kova::upm::testing;

constexpr uint64_t kPorts = 100000;
constexpr uint64_t kGroups = 20;
constexpr uint64_t kMoving = kProfileBase + 999;

UPMServiceImpl& Service() {
  static UPMServiceImpl* svc = [] {
    auto* s = new UPMServiceImpl{UPMServiceImpl::DispatchCallback()};
    s->AddProfileMonitor(kova::upm::ENTITY_LSP, {tdb::IPFIX_SWITCH_PROFILE, tdb::QOS_SWITCH_PROFILE});
    // Background profiles of QoS type on every container, the moving IPFIX profile on container 0.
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

// range(0): the library's log threshold (4, its default, formats the info line of every changed
// entity into the null sink; 3 leaves them out).
void BM_RepointDelta(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  UPMServiceImpl& svc = Service();
  const int saved = kova::upm::library_log_level.exchange(static_cast<int>(state.range(0)));
  bool at_first = true;
  const UPMServiceImpl::MonitorUpdates forth{RepointUpdate(kMoving, kGroupBase, kGroupBase + 1)};
  const UPMServiceImpl::MonitorUpdates back{RepointUpdate(kMoving, kGroupBase + 1, kGroupBase)};
  for (auto _ : state) {
    svc.OnTarkdbMsgUpdate(at_first ? forth : back, false);
    at_first = !at_first;
  }
  if (!at_first) svc.OnTarkdbMsgUpdate(back, false);
  kova::upm::library_log_level.store(saved);
}

void BM_FullRecomputation(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  UPMServiceImpl& svc = Service();
  kova::upm::NodeKeySet all;
  for (uint64_t i = 1; i <= kPorts; ++i) all.insert(kova::upm::NodeKey{kova::upm::NODE_LSP, Id(i)});
  for (auto _ : state) {
    kova::upm::ProfileChanges changes;
    svc.table().CalculateEffectiveProfile(all, &changes);
    benchmark::DoNotOptimize(changes);
  }
}

BENCHMARK(BM_RepointDelta)->Arg(4)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullRecomputation)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
