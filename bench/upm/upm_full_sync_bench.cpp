// A full sync of 100,000 logical switch ports (each in one of 2,000 containers) and 5,000
// profiles: the serialized updates parsed and handed to the profile manager, which rebuilds the
// graph and every effective profile, against parsing the same serialized updates alone (the
// floor every consumer pays). Peak RSS of the process after the build is reported.
#include <sys/resource.h>

#include <list>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/detail/null_log_sink.h"
#include "testing/upm/workload.h"
#include "upm/log.h"
#include "upm/upm_service_impl.h"

namespace {

using kova::upm::UPMServiceImpl;
namespace tdb = ostrim::kova::tarkdb;

const std::vector<std::string>& Updates() {
  static const std::vector<std::string> updates =
      kova::upm::testing::Serialize(kova::upm::testing::FullSyncUpdates(100000, 2000, 5000));
  return updates;
}

UPMServiceImpl::MonitorUpdates Parse(const std::vector<std::string>& bytes) {
  UPMServiceImpl::MonitorUpdates out;
  for (const auto& b : bytes) {
    out.emplace_back();
    out.back().ParseFromString(b);
  }
  return out;
}

void BM_ParseOnly(benchmark::State& state) {
  const auto& bytes = Updates();
  for (auto _ : state) {
    UPMServiceImpl::MonitorUpdates parsed = Parse(bytes);
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["updates"] = static_cast<double>(bytes.size());
}

// range(0): the library's log threshold (4, its default, formats every info line into the null
// sink; 3 leaves them out).
void BM_FullSyncBuild(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  const int saved = kova::upm::library_log_level.exchange(static_cast<int>(state.range(0)));
  const auto& bytes = Updates();
  UPMServiceImpl svc{UPMServiceImpl::DispatchCallback()};
  svc.AddProfileMonitor(kova::upm::ENTITY_LSP,
                        {tdb::IPFIX_SWITCH_PROFILE, tdb::QOS_SWITCH_PROFILE, tdb::SECURITY_SWITCH_PROFILE});
  for (auto _ : state) {
    svc.OnTarkdbMsgUpdate(Parse(bytes), true);  // a full sync clears and rebuilds
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["entities"] = static_cast<double>(svc.table().effective_profile_count());
  kova::upm::library_log_level.store(saved);
}

BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FullSyncBuild)->Arg(4)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
