// The event source as a host drives it, each against its peer in the same run:
// - host samples through EventSource_SetEventInstanceSample from 4 threads, against
//   EventType::SetEventInstanceSample called directly (target: within 1.2x);
// - one raising sample until its ".trp" file appears (inotify), against a C loop that writes the
//   same text, renames it and sends one byte on a UNIX socket (target: at least 0.5x its rate);
// - the offset of 60 poll ticks of 1 s from their nominal instants (p99 target: under 20 ms).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include "bench/detail/null_log_sink.h"
#include "common/timer.h"
#include "monitoring/config.h"
#include "monitoring/detail/path_root.h"
#include "monitoring/event_logger.h"
#include "monitoring/event_source.h"
#include "monitoring/event_source_core.h"
#include "monitoring/event_type.h"
#include "monitoring/reporting_mgr.h"
#include "snutil/sn_util.h"
#include "testing/monitoring/catalogue_files.h"
#include "testing/monitoring/control_socket_listener.h"
#include "testing/monitoring/recording_event_source.h"
#include "testing/temp_dir_core.h"

namespace {

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;
using Clock = std::chrono::steady_clock;
using kova::monitoring::EventSourceHandle;
using kova::monitoring::EventSourceUuid;
using kova::monitoring::EventTypeCfgSampleChg;

// Drives an event source through its C functions inside a throwaway directory tree and sets each
// figure beside a simpler peer or a nominal time. Tree supplies the files, spool and control
// socket, and StartedSource creates and starts a source on top of them, so a Tree must exist
// before a source and outlive it. The sample benchmarks share one prepared setup between threads,
// the trap benchmarks watch the spool with inotify, and the tick benchmark records real poll
// callbacks.
constexpr int kEntities = 10000;

// Puts the bytes of n at the front and a fixed last byte at the end, so different numbers give
// different ids and even n = 0 is not the all-zero id.
EventSourceUuid Entity(int n) {
  EventSourceUuid id{};
  memcpy(id.data, &n, sizeof n);
  id.data[15] = 0x5a;
  return id;
}

// A fixture tree under the path root: type 1 poll-based every second with a window of 16
// (samples rarely transition), type 2 raising on one sample; the spool and a control socket listener.
struct Tree {
  Tree() {
    // A command that does nothing but fail, together with a zero retry delay, keeps source
    // start-up from depending on the host.
    bareMetalCmd = "/bin/false";
    RETRY_IP_FETCH_DELAY = 0;
    root = dir.path();
    // Must come before any source is created, so that the absolute paths used by the monitoring
    // code resolve inside the temporary directory.
    kova::monitoring::detail::SetPathRootForTest(root);
    pt::ptree catalogue;
    pt::ptree a = kova::testing::CatalogueEntry(7, 1);
    a.put("sample_size", 16);
    a.put("sensitivity", 100);
    a.put("threshold", 1);
    a.put("sampling_interval", 1);
    catalogue.push_back({"a", a});
    pt::ptree b = kova::testing::CatalogueEntry(7, 2);
    b.put("sample_size", 1);
    b.put("sensitivity", 100);
    b.put("threshold", 1);
    b.put("event_true_snmp_oid", "1.3.6.1.4.1.4417.120.2.0.12");
    b.put("sampling_interval", 1);
    catalogue.push_back({"b", b});
    kova::testing::WriteJsonFile(root + "/opt/ostrim/kova-monitoring/python/kova_monitoring/events.json", catalogue);
    kova::testing::WriteTextFile(root + "/opt/ostrim/kova-monitoring/python/kova_monitoring/varbinds.json", "{}");
    kova::testing::WriteTextFile(root + "/etc/kova_issue", "node-type kova-manager\n");
    kova::testing::WriteTextFile(root + "/common/configs/serial_number", "uuid=99999999-8888-7777-6666-555555555555\n");
    spool = root + "/var/spool/snmp/";
    // The directories have to exist before the listener creates its socket in one and inotify
    // watches the other.
    fs::create_directories(spool);
    fs::create_directories(root + "/var/run");
    listener.reset(new kova::testing::ControlSocketListener(root + "/var/run/snmp.ctl"));
  }
  ~Tree() {
    // The listener goes while its directory still exists; the temporary directory is a member and
    // is removed after this body.
    listener.reset();
    kova::monitoring::detail::SetPathRootForTest("");
  }
  kova::testing::TempDir dir;
  std::string root, spool;
  std::unique_ptr<kova::testing::ControlSocketListener> listener;
};

int NoConfig(const EventTypeCfgSampleChg*, int) { return 0; }

// Returns a running source that the caller must destroy, or null. If the start fails, the
// half-prepared source is destroyed here.
EventSourceHandle StartedSource() {
  EventSourceHandle h = EventSource_Create(7);
  if (!h) return nullptr;
  EventSource_SetConfigCallback(h, NoConfig);
  const uint16_t polled[] = {1};
  EventSource_SetPollCallback(h, [](const uint16_t*, int) {}, polled, 1);
  if (EventSource_Start(h) != 0) {
    EventSource_Destroy(h);
    return nullptr;
  }
  return h;
}

// --- host samples from 4 threads ---------------------------------------------------------

struct SampleSetup {
  // Member order matters: logs are quiet first, the tree exists before the source starts on it,
  // and each object passed by reference is declared before its user.
  kova::bench::QuietLogs quiet;
  Tree tree;
  EventSourceHandle source = StartedSource();
  // The peer: one EventType of the same definition, called directly.
  kova::NoopTimerFactory timers;
  kova::testing::RecordingEventSource recording{timers};
  kova::monitoring::EventLogger logger;
  kova::monitoring::ReportingMgr reporting{recording};
  kova::monitoring::EventTypeConfigFunction callback;
  boost::shared_ptr<kova::monitoring::EventType> type;
  SampleSetup() {
    reporting.Start("bench", logger, false);
    type.reset(new kova::monitoring::EventType(1, callback, reporting, logger));
    // Takes the configuration the C source holds for type 1, so both sides evaluate samples by the
    // same definition.
    type->UpdateEventConfig(source->GetEventType(1)->GetCurrentConfig(), false);
    // Feeds every entity once to both sides, so the timed loops update known entities instead of
    // measuring first-time insertion.
    for (int i = 0; i < kEntities; ++i) {
      EventSource_SetEventInstanceSample(source, 1, Entity(i), false, nullptr);
      boost::uuids::uuid id;
      memcpy(id.data, Entity(i).data, 16);
      type->SetEventInstanceSample(id, false, "");
    }
  }
  // The body runs before the members are destroyed, so the source stops while its tree is still in
  // place.
  ~SampleSetup() { EventSource_Destroy(source); }
};
SampleSetup* sampleSetup = nullptr;
std::mutex sampleSetupMutex;

void SetupSamples(const benchmark::State& state) {
  // One setup is built for the run and shared by all four threads, so they contend for the same
  // source.
  if (state.thread_index() == 0) sampleSetup = new SampleSetup;
}
void TeardownSamples(const benchmark::State& state) {
  if (state.thread_index() == 0) {
    delete sampleSetup;
    sampleSetup = nullptr;
  }
}

void BM_CInterfaceSamples(benchmark::State& state) {
  // The threads start at entities 0, 997, 1994 and 2991 and walk forward modulo 10,000, which
  // keeps them on different entities if they advance at a similar pace.
  int i = static_cast<int>(state.thread_index()) * 997;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        EventSource_SetEventInstanceSample(sampleSetup->source, 1, Entity(i % kEntities), false, nullptr));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EventTypeDirectSamples(benchmark::State& state) {
  int i = static_cast<int>(state.thread_index()) * 997;
  boost::uuids::uuid id;
  for (auto _ : state) {
    EventSourceUuid e = Entity(i % kEntities);
    // The direct call takes a Boost uuid, so the 16 bytes are copied over inside the timed loop.
    memcpy(id.data, e.data, 16);
    benchmark::DoNotOptimize(sampleSetup->type->SetEventInstanceSample(id, false, std::string()));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CInterfaceSamples)->Threads(4)->Setup(SetupSamples)->Teardown(TeardownSamples)->UseRealTime();
BENCHMARK(BM_EventTypeDirectSamples)->Threads(4)->Setup(SetupSamples)->Teardown(TeardownSamples)->UseRealTime();

// --- sample to trap file -----------------------------------------------------------------

// Waits (bounded) until a file ending in ".trp" is moved or created in the watched spool.
bool WaitForTrap(int inotify) {
  // The kernel writes inotify_event records here, and the cast below needs the buffer aligned for
  // them.
  char buffer[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
  for (;;) {
    pollfd p{inotify, POLLIN, 0};
    // The 5 s limit applies to each wait, so it starts again after events that are not trap files.
    if (poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = read(inotify, buffer, sizeof buffer);
    // One read can return several events. Each is a header followed by a name field of len bytes,
    // so the step is the sum of both.
    for (char* at = buffer; n > 0 && at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      size_t len = event->len ? strlen(event->name) : 0;
      // The length test keeps the suffix pointer inside the name and asks for at least one
      // character before the suffix. The creation of a ".tmp" file is passed over here.
      if (len > 4 && strcmp(event->name + len - 4, ".trp") == 0) return true;
      at += sizeof(inotify_event) + event->len;
    }
  }
}

// Sorts the samples in place and picks by index: of 1000 values, p50 is number 500 and p99 number
// 990, counting from 0. With no samples it sets no counters.
void Percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void ClearSpool(const std::string& spool) {
  for (const auto& e : fs::directory_iterator(spool)) fs::remove(e.path());
}

void BM_SampleToTrap(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  Tree tree;
  EventSourceHandle source = StartedSource();
  if (!source) {
    state.SkipWithError("no source");
    return;
  }
  int inotify = inotify_init1(IN_CLOEXEC);
  // The watch is in place before the first sample; a file that appeared earlier would raise no
  // event and the wait would time out.
  inotify_add_watch(inotify, tree.spool.c_str(), IN_MOVED_TO | IN_CREATE);
  std::vector<double> micros;
  int n = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    // Each pass uses an entity not seen before in this run, so its first sample is the one that
    // raises the event.
    EventSource_SetEventInstanceSample(source, 2, Entity(n++), true, nullptr);
    if (!WaitForTrap(inotify)) {
      state.SkipWithError("no trap file");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    // Emptying the spool every 1000 passes stops directory size from affecting later ones, and the
    // timer is paused meanwhile. The watch mask does not include deletions, so this queues no
    // events.
    if (n % 1000 == 0) {
      state.PauseTiming();
      ClearSpool(tree.spool);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  Percentiles(state, micros);
  close(inotify);
  EventSource_Destroy(source);
}

// The floor: the same file written, renamed and announced by plain C calls.
void BM_CLoopTrapFloor(benchmark::State& state) {
  Tree tree;
  int inotify = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(inotify, tree.spool.c_str(), IN_MOVED_TO | IN_CREATE);
  const std::string text =
      ".1.3.6.1.4.1.4417.120.2\n6\n12\n.1.3.6.1.4.1.4417.120.1.1.1|100|20261228021500.000\n"
      ".1.3.6.1.4.1.4417.120.1.1.2|2|7\n.1.3.6.1.4.1.4417.120.1.1.3|4|link_down\n.1.3.6.1.4.1.4417.120.1.1.4|2|4\n"
      ".1.3.6.1.4.1.4417.120.1.1.5|4|99999999-8888-7777-6666-555555555555\n.1.3.6.1.4.1.4417.120.1.1.6|2|0\n"
      ".1.3.6.1.4.1.4417.120.1.1.21|4|00000000-0000-0000-0000-00000000005a\n;\n";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = tree.root + "/var/run/snmp.ctl";
  // The structure was zeroed and the last byte is left alone, so the path stays terminated.
  strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  std::vector<double> micros;
  long n = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    // The number grows with every pass, so the exclusive create and the no-replace rename do not
    // meet a name from an earlier pass.
    const std::string base = tree.spool + std::to_string(63900000000000000L + n++) + "_6_12_4417_src_";
    int fd = open((base + ".tmp").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // A short write counts as a failure, just like an error.
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      state.SkipWithError("write");
      break;
    }
    close(fd);
    // The ".trp" name appears only once the text is complete, so a watcher cannot pick up a
    // half-written file.
    renameat2(AT_FDCWD, (base + ".tmp").c_str(), AT_FDCWD, (base + ".trp").c_str(), RENAME_NOREPLACE);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The flag turns a peer that has closed into an error return instead of a SIGPIPE that would
    // end the process. If connect fails, the byte is left out.
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) send(s, "N", 1, MSG_NOSIGNAL);
    close(s);
    // The same wait as in the source benchmark, so the cost of inotify is in both figures.
    if (!WaitForTrap(inotify)) {
      state.SkipWithError("no trap file");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (n % 1000 == 0) {
      state.PauseTiming();
      ClearSpool(tree.spool);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  Percentiles(state, micros);
  close(inotify);
}

// Most of a pass may be spent waiting on other threads, so wall-clock time is used, for at least
// two seconds.
BENCHMARK(BM_SampleToTrap)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CLoopTrapFloor)->UseRealTime()->MinTime(2.0);

// --- poll tick offset ----------------------------------------------------------------------

std::mutex tickMutex;
std::vector<std::chrono::system_clock::time_point> ticks;

// The callback signature has no user pointer, so the tick times go to a global.
void RecordTick(const uint16_t*, int) {
  std::lock_guard<std::mutex> lock(tickMutex);
  ticks.push_back(std::chrono::system_clock::now());
}

void BM_PollTickOffset(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  Tree tree;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(tickMutex);
      ticks.clear();
    }
    EventSourceHandle h = EventSource_Create(7);
    EventSource_SetConfigCallback(h, NoConfig);
    const uint16_t polled[] = {1};
    EventSource_SetPollCallback(h, RecordTick, polled, 1);
    EventSource_Start(h);
    // The poll timers start inside Start, just before it returns.
    auto started = std::chrono::system_clock::now();
    const int wanted = static_cast<int>(state.range(0));
    // Allows 5 s beyond the wanted ticks, measured on the steady clock so that a change of wall
    // time does not move the limit.
    auto deadline = Clock::now() + std::chrono::seconds(wanted + 5);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(tickMutex);
        if (static_cast<int>(ticks.size()) >= wanted) break;
      }
      if (Clock::now() > deadline) break;
      usleep(100000);  // the benchmark waits out real ticks; tests never do this
    }
    // The source is destroyed before the offsets are computed, and the lock is still taken to read
    // the ticks.
    EventSource_Destroy(h);
    std::vector<double> offsets;
    std::lock_guard<std::mutex> lock(tickMutex);
    for (size_t k = 0; k < ticks.size(); ++k) {
      // Tick 0 is due one second after the start and tick k after k + 1 seconds. Early and late
      // ticks count alike because the absolute difference is stored.
      auto nominal = started + std::chrono::seconds(k + 1);
      offsets.push_back(std::abs(std::chrono::duration<double, std::milli>(ticks[k] - nominal).count()));
    }
    std::sort(offsets.begin(), offsets.end());
    if (!offsets.empty()) {
      state.counters["ticks"] = static_cast<double>(offsets.size());
      // For 60 ticks the index is 59, the last, so p99 equals the maximum.
      state.counters["p99_offset_ms"] = offsets[std::min(offsets.size() - 1, offsets.size() * 99 / 100)];
      state.counters["max_offset_ms"] = offsets.back();
    }
  }
}

// A single pass lasts about a minute of real time, so it runs just once.
BENCHMARK(BM_PollTickOffset)->Arg(60)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
