// Profile manager barrier hand-over: 10,000 buffered transport-node updates delivered by the
// barrier callback (a delta, the channel being down), against calling the decoder's hand-over
// directly with the same map. Adds and deletes alternate so both sides change the graph.
#include <cstdint>
#include <map>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "bench/detail/null_log_sink.h"
#include "testing/upm/fake_tarkdb_client.h"
#include "testing/upm/update_builders.h"
#include "upm/snic_impl.h"
#include "upm/upm_service.h"

namespace {

using namespace kova::upm;
using namespace kova::upm::testing;
namespace tdb = ostrim::kova::tarkdb;

constexpr uint64_t kUpdates = 10000;

// Both lists come from the same numbers 1 to 10,000 and differ only in the code, so the deletes
// match the adds one for one.
std::list<MonitorUpdateMsg> Updates(int code) {
  std::list<MonitorUpdateMsg> out;
  for (uint64_t n = 1; n <= kUpdates; ++n) out.push_back(PortUpdate(tdb::TransportNodeConfig, n, code));
  return out;
}

void BM_BarrierCallback(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  auto client = boost::make_shared<FakeTarkDbClient>(false);
  UPMService service(boost::static_pointer_cast<kova::tarkdb::TarkDbClientInterface>(client));
  // The callback is empty, so consumer work adds nothing to the measured time.
  service.AddProfileMonitor([](const std::list<ProfileUpdate>&, bool) {}, ENTITY_TN, {tdb::IPFIX_SWITCH_PROFILE}, 1);
  // The static callbacks take a weak pointer, which does not keep the implementation alive;
  // service has to stay in scope for the whole loop.
  boost::weak_ptr<UPMService::SnicImpl> impl = boost::static_pointer_cast<UPMService::SnicImpl>(service.impl());
  const std::list<MonitorUpdateMsg> adds = Updates(kAdd), deletes = Updates(kDelete);
  bool add = true;
  for (auto _ : state) {
    state.PauseTiming();
    // Buffering is left out of the timing, so the timed part is the barrier call alone. Each
    // iteration buffers a fresh set for its barrier to deliver.
    for (const auto& u : add ? adds : deletes) UPMService::SnicImpl::TarkdbMonitorUpdateCB(impl, 1, u);
    add = !add;
    state.ResumeTiming();
    UPMService::SnicImpl::TarkdbMonitorBarrierCB(impl, 1);
  }
  // Each iteration counts as 10,000 items, as in the direct run, so the two rates compare
  // directly.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kUpdates));
}

void BM_DecoderDirect(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  UPMServiceImpl decoder{UPMServiceImpl::DispatchCallback([](const std::list<ProfileUpdate>&, bool, uint32_t) {})};
  decoder.AddProfileMonitor(ENTITY_TN, {tdb::IPFIX_SWITCH_PROFILE});
  // Both maps are built before the loop and hold one entry under key 1, the number the barrier
  // benchmark passes to its callbacks.
  std::map<uint32_t, UPMServiceImpl::MonitorUpdates> adds{{1, Updates(kAdd)}}, deletes{{1, Updates(kDelete)}};
  bool add = true;
  for (auto _ : state) {
    // Passing false makes this a delta, so the graph carries over: the first iteration adds, the
    // second deletes those entries, the third adds them again.
    decoder.OnTarkdbMsgUpdate(add ? adds : deletes, false);
    add = !add;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kUpdates));
}

BENCHMARK(BM_BarrierCallback)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderDirect)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
