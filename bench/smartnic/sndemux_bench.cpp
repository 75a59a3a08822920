// SmartNIC demux mirror: one barrier applying 10,000 queued updates (a first full sync into an
// empty cache), and lookups per second from 4 threads; the peer keeps the same entries in a
// std::multimap under a mutex.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>

#include "bench/detail/null_log_sink.h"
#include "runtime/asio_kova_provider.h"
#include "smartnic/sn_demux.h"
#include "tarkdb/tarkdb_client.h"
#include "testing/upm/backing_builders.h"
#include "upm/uuid_format.h"

namespace {

using namespace kova::smartnic::demux;
using kova::upm::testing::DemuxUpdate;
using kova::upm::testing::SmartnicUuid;
namespace tdb = ostrim::kova::tarkdb;

constexpr int kEntries = 10000;

std::string EntityId(int i) { return "entity-" + std::to_string(i); }

// Built once and only read afterwards, so every benchmark sees the same input and none pays for
// making it. Example: i = 7 gives "entity-7" with type 2 and the pair of UUIDs 7 and 8; i = 199
// wraps round to the pair 199 and 0.
const std::vector<tdb::MonitorUpdateMsg>& Updates() {
  static const std::vector<tdb::MonitorUpdateMsg> updates = [] {
    std::vector<tdb::MonitorUpdateMsg> out;
    for (int i = 0; i < kEntries; ++i) {
      out.push_back(DemuxUpdate(EntityId(i), 1 + i % 6, {{SmartnicUuid(i % 200), SmartnicUuid((i + 1) % 200)}}, 7));
    }
    return out;
  }();
  return updates;
}

// Allocated once and never deleted, so it is still there for the static mirror in FilledMirror
// when that is destroyed at exit.
kova::AsioKovaProvider& Provider() {
  static kova::AsioKovaProvider* provider = new kova::AsioKovaProvider(
      kova::AsioKovaProvider::Options{false, false, nullptr}, boost::property_tree::ptree(), "sndemux-bench");
  return *provider;
}

// The client gets a socket path under a nonexistent directory, since no database is involved: the
// benchmarks feed the mirror by calling its monitor callbacks directly.
boost::shared_ptr<SNDemuxTarkdb> NewMirror() {
  auto client = boost::make_shared<kova::tarkdb::TarkDbClient>(
      "sndemux-bench", kova::net::Endpoint("unix:///nonexistent/sndemux-bench.sock"), Provider(), nullptr, true, true,
      false);
  return boost::make_shared<SNDemuxTarkdb>(client);
}

// Keyed by entity id and entity type, the same two values a lookup supplies.
struct Peer {
  std::mutex mutex;
  std::multimap<std::pair<std::string, int>, SNDemuxContent> entries;
};

void BM_MirrorBarrier(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  for (auto _ : state) {
    state.PauseTiming();
    // A new mirror on every pass, so the barrier always meets an empty cache. Making it, queueing
    // the updates and destroying it are kept out of the timing.
    auto mirror = NewMirror();
    for (const auto& u : Updates()) mirror->MonitorUpdateCB(u);
    state.ResumeTiming();
    // The one timed step: the updates handed over above take effect here, all in one go.
    mirror->MonitorBarrierCB();
    state.PauseTiming();
    mirror.reset();
    state.ResumeTiming();
  }
  // Counts entries, not barriers, so the rate can be set directly against the one of the multimap
  // peer.
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_MultimapInsert(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  for (auto _ : state) {
    state.PauseTiming();
    auto peer = std::make_unique<Peer>();
    // Parsing and UUID conversion happen here, before the clock resumes, so only the work on the
    // map is measured.
    std::vector<SNDemuxContent> queued;
    for (const auto& u : Updates()) {
      tdb::SmartnicDemuxMsg object;
      object.ParseFromString(u.object());
      SNDemuxContent content;
      content.entity_id_ = object.key().entity_id();
      content.entity_type_ = static_cast<SNDemuxEntityType>(object.key().entity_type());
      SNDemuxTarkdb::ConvertSnicUUID(content, object);
      queued.push_back(std::move(content));
    }
    state.ResumeTiming();
    {
      // One lock for the whole batch, as one barrier covers all queued updates.
      std::lock_guard<std::mutex> lock(peer->mutex);
      for (const auto& c : queued) {
        auto key = std::make_pair(c.entity_id_, static_cast<int>(c.entity_type_));
        auto range = peer->entries.equal_range(key);
        // A new key is inserted, while a known key has the UUIDs of all its entries replaced.
        // Every entity id in Updates() is different and the map starts empty, so this input always
        // takes the insert branch.
        if (range.first == range.second) {
          peer->entries.emplace(key, c);
        } else {
          for (auto it = range.first; it != range.second; ++it) it->second.snic_ids_ = c.snic_ids_;
        }
      }
    }
    state.PauseTiming();
    peer.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// All four benchmark threads may arrive here together; initialisation of a function-local static
// runs once, and the others wait until the mirror is filled.
SNDemuxTarkdb& FilledMirror() {
  static boost::shared_ptr<SNDemuxTarkdb> mirror = [] {
    kova::bench::QuietLogs quiet;
    auto m = NewMirror();
    for (const auto& u : Updates()) m->MonitorUpdateCB(u);
    m->MonitorBarrierCB();
    return m;
  }();
  return *mirror;
}

// Built once like the mirror, but held by plain pointer and never destroyed.
Peer& FilledPeer() {
  static Peer* peer = [] {
    auto* p = new Peer;
    for (const auto& u : Updates()) {
      tdb::SmartnicDemuxMsg object;
      object.ParseFromString(u.object());
      SNDemuxContent content;
      content.entity_id_ = object.key().entity_id();
      content.entity_type_ = static_cast<SNDemuxEntityType>(object.key().entity_type());
      SNDemuxTarkdb::ConvertSnicUUID(content, object);
      // No check for an existing key is needed, since the entity ids are distinct.
      p->entries.emplace(std::make_pair(content.entity_id_, static_cast<int>(content.entity_type_)), content);
    }
    return p;
  }();
  return *peer;
}

void BM_MirrorLookups(benchmark::State& state) {
  SNDemuxTarkdb& mirror = FilledMirror();
  kova::bench::QuietLogs quiet;
  // Spreads the threads over the data: they start at entries 0, 997, 1994 and 2991.
  int i = state.thread_index() * 997;
  for (auto _ : state) {
    const int n = i++ % kEntries;
    // The type is derived from n just as in Updates(), so the id and type belong together and each
    // lookup asks for an entry that was loaded. For n = 7 that is "entity-7" with type 2.
    benchmark::DoNotOptimize(mirror.QuerySmartNICID(static_cast<SNDemuxEntityType>(1 + n % 6), EntityId(n), 3));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MultimapLookups(benchmark::State& state) {
  Peer& peer = FilledPeer();
  int i = state.thread_index() * 997;
  for (auto _ : state) {
    const int n = i++ % kEntries;
    std::list<std::string> out;
    {
      // The lock is held while the UUIDs are formatted, because the loop reads them straight from
      // the map entries. Each entry here has one pair, so a lookup yields two strings.
      std::lock_guard<std::mutex> lock(peer.mutex);
      auto range = peer.entries.equal_range(std::make_pair(EntityId(n), 1 + n % 6));
      for (auto it = range.first; it != range.second; ++it) {
        for (const auto& pair : it->second.snic_ids_) {
          out.push_back(kova::upm::GetUUIDFormatString(pair.active));
          out.push_back(kova::upm::GetUUIDFormatString(pair.standby));
        }
      }
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_MirrorBarrier)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultimapInsert)->Unit(benchmark::kMillisecond);
// Wall-clock time with four threads at once, so waiting for each other shows up in the result.
BENCHMARK(BM_MirrorLookups)->Threads(4)->UseRealTime();
BENCHMARK(BM_MultimapLookups)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
