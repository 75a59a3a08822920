// Monitor delivery and ConfigureMonitor of the configuration database client, each beside its
// plain counterpart: the same responses streamed to a plain observer on the generated Monitor
// stub over a connection to the same fake server, and building and serialising the same
// ConfigureMonitorRequestMsg. Also the time from the server's start to CONNECTED with a client
// already retrying, beside the retry delay that was pending.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>

#include "bench/detail/allocation_counter.h"
#include "runtime/asio_kova_provider.h"
#include "tarkdb/log.h"
#include "tarkdb/tarkdb_client.h"
#include "testing/log_capture.h"
#include "testing/tarkdb/fake_tarkdb_server.h"
#include "testing/temp_dir_core.h"

KOVA_BENCH_COUNT_ALLOCATIONS();

namespace {

using namespace ostrim::kova::tarkdb;
using Clock = std::chrono::steady_clock;

const uint16_t kClientVDb = 1;
const uint32_t kRawVDb = 77;
const int kUpdatesPerResponse = 100;

// Counts delivered updates and remembers when the first one of a round arrived.
class Counter {
 public:
  void Add(uint64_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == round_start_) first_ = Clock::now();
    count_ += n;
    if (count_ >= target_) cv_.notify_all();
  }
  void Expect(uint64_t more) {
    std::lock_guard<std::mutex> lock(mutex_);
    round_start_ = count_;
    target_ = count_ + more;
  }
  Clock::time_point Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return count_ >= target_; });
    return first_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
  uint64_t round_start_ = 0;
  uint64_t target_ = 0;
  Clock::time_point first_;
};

class RawMonitorObserver : public kova::rpc::CallObserver<MonitorResponseMsg> {
 public:
  explicit RawMonitorObserver(Counter* counter) : counter_(counter) {}
  void Next(const MonitorResponseMsg& response) override {
    for (const MonitorUpdateMsg& update : response.updates()) {
      benchmark::DoNotOptimize(update.object_type());
      counter_->Add(1);
    }
  }
  void CallStatus(const kova::rpc::Status&) override { delete this; }

 private:
  Counter* counter_;
};

struct Setup {
  Setup()
      : uri("unix://" + dir.path() + "/tarkdb-monitor-bench.sock"),
        server(uri),
        provider(kova::AsioKovaProvider::Options{false, false, nullptr}, boost::property_tree::ptree(),
                 "tarkdb-monitor-bench") {
    server.Start();
    provider.RunAsync(2);
    client = boost::make_shared<kova::tarkdb::TarkDbClient>("bench", kova::net::Endpoint(uri), provider, nullptr,
                                                            true, true, false);
    client->Start();
    stub = MakeStub();
    MonitorStatementMsg statement;
    statement.mutable_statement()->set_object_type(Profile);
    client->ConfigureMonitor({statement}, {}, 0, kClientVDb);
    MonitorRequestMsg raw;
    raw.set_monitor_id("raw");
    raw.set_vdb_id(kRawVDb);
    stub->Monitor(kova::rpc::ClientContext(), raw, new RawMonitorObserver(&raw_counter));
    while (server.monitor_calls().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Setup() {
    stub.reset();
    client.reset();
    provider.StopAndWait(true);
  }

  boost::optional<TarkDb::Stub> MakeStub() {
    kova::rpc::StubFactory& factory = provider.rpc().stub_factory();
    auto creator = boost::make_shared<kova::rpc::StubFactory::StubCreator<TarkDb::Stub>>(
        "bench-raw", uri, kova::rpc::ClientContext(), kova::RetryPolicy(), 10000, factory,
        kova::rpc::RpcChannelOptions(), factory.timer_factory());
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    boost::optional<TarkDb::Stub> made;
    {
      boost::lock_guard<boost::mutex> guard(creator->mutex());
      creator->SetCallback([&](const boost::optional<TarkDb::Stub>& s, kova::rpc::StubCreationStatus) {
        std::lock_guard<std::mutex> lock(mutex);
        made = s;
        done = true;
        cv.notify_all();
      });
      creator->ScheduleTimeoutTimer();
      creator->DoRequestChannel();
    }
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return done; });
    return made;
  }

  // Registers modules 1..n on the client's VDb (those there stay).
  void EnsureModules(uint32_t n) {
    MonitorStatementMsg statement;
    statement.mutable_statement()->set_object_type(Profile);
    for (uint32_t module = modules + 1; module <= n; ++module) {
      client->RegisterMonitorCallback(module, [this](const MonitorUpdateMsg&) { client_counter.Add(1); },
                                      [] {}, kClientVDb);
      client->ConfigureMonitor({statement}, {}, module, kClientVDb);
    }
    modules = std::max(modules, n);
  }

  kova::testing::TempDir dir;
  std::string uri;
  kova::testing::FakeTarkDbServer server;
  kova::AsioKovaProvider provider;
  boost::shared_ptr<kova::tarkdb::TarkDbClient> client;
  boost::optional<TarkDb::Stub> stub;
  Counter client_counter;
  Counter raw_counter;
  uint32_t modules = 0;
};

Setup& Shared() {
  static Setup* setup = new Setup();  // kept to the end of the process
  return *setup;
}

MonitorResponseMsg Updates(int n) {
  MonitorResponseMsg response;
  for (int i = 0; i < n; ++i) {
    MonitorUpdateMsg* update = response.add_updates();
    update->set_object_type(Profile);
    update->set_object(std::string(64, 'o'));
    update->set_operation("op");
  }
  return response;
}

void Percentiles(benchmark::State& state, std::vector<double>* samples) {
  if (samples->empty()) return;
  std::sort(samples->begin(), samples->end());
  state.counters["p50_us"] = (*samples)[samples->size() / 2];
  state.counters["p99_us"] = (*samples)[std::min(samples->size() - 1, samples->size() * 99 / 100)];
}

// From the server writing a one-update response to the first callback.
void Latency(benchmark::State& state, uint32_t vdb_id, Counter* counter, uint64_t callbacks) {
  Setup& setup = Shared();
  const MonitorResponseMsg response = Updates(1);
  std::vector<double> samples;
  for (auto _ : state) {
    counter->Expect(callbacks);
    const Clock::time_point start = Clock::now();
    setup.server.SendMonitor(vdb_id, response);
    const Clock::time_point first = counter->Wait();
    samples.push_back(std::chrono::duration<double, std::micro>(first - start).count());
  }
  Percentiles(state, &samples);
}

void BM_ClientMonitorLatency(benchmark::State& state) {
  Setup& setup = Shared();
  setup.EnsureModules(1);
  Latency(state, kClientVDb, &setup.client_counter, setup.modules);
}
BENCHMARK(BM_ClientMonitorLatency)->UseRealTime();

void BM_RawMonitorLatency(benchmark::State& state) { Latency(state, kRawVDb, &Shared().raw_counter, 1); }
BENCHMARK(BM_RawMonitorLatency)->UseRealTime();

// Updates per second through the client to `modules` modules of one type (items count updates,
// not callbacks); allocs/update over the whole process, the fake server's included.
void BM_ClientMonitorUpdates(benchmark::State& state) {
  Setup& setup = Shared();
  const uint32_t modules = static_cast<uint32_t>(state.range(0));
  setup.EnsureModules(modules);
  // Registrations only grow: the arguments run in rising order, latency (1 module) before.
  const MonitorResponseMsg response = Updates(kUpdatesPerResponse);
  uint64_t updates = 0;
  const uint64_t before = kova::bench::ProcessAllocations();
  for (auto _ : state) {
    setup.client_counter.Expect(static_cast<uint64_t>(kUpdatesPerResponse) * setup.modules);
    setup.server.SendMonitor(kClientVDb, response);
    setup.client_counter.Wait();
    updates += kUpdatesPerResponse;
  }
  state.SetItemsProcessed(static_cast<int64_t>(updates));
  state.counters["allocs/update"] =
      static_cast<double>(kova::bench::ProcessAllocations() - before) / static_cast<double>(updates);
}


void BM_RawMonitorUpdates(benchmark::State& state) {
  Setup& setup = Shared();
  const MonitorResponseMsg response = Updates(kUpdatesPerResponse);
  uint64_t updates = 0;
  const uint64_t before = kova::bench::ProcessAllocations();
  for (auto _ : state) {
    setup.raw_counter.Expect(kUpdatesPerResponse);
    setup.server.SendMonitor(kRawVDb, response);
    setup.raw_counter.Wait();
    updates += kUpdatesPerResponse;
  }
  state.SetItemsProcessed(static_cast<int64_t>(updates));
  state.counters["allocs/update"] =
      static_cast<double>(kova::bench::ProcessAllocations() - before) / static_cast<double>(updates);
}
// The plain observer first, then the client: the first throughput run of the binary warms up
// the connection and the dispatcher threads.
BENCHMARK(BM_RawMonitorUpdates)->UseRealTime();
BENCHMARK(BM_ClientMonitorUpdates)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

std::list<MonitorStatementMsg> Statements(int n) {
  std::list<MonitorStatementMsg> statements;
  for (int i = 1; i <= n; ++i) {
    MonitorStatementMsg statement;
    statement.mutable_statement()->set_object_type(static_cast<ObjectType>(1000 + i));
    WhereMsg* where = statement.mutable_statement()->add_where();
    where->set_field("name");
    where->set_value("value-" + std::to_string(i));
    statements.push_back(statement);
  }
  return statements;
}

// One ConfigureMonitor adding 1000 statements (sent to the server); the removal that resets the
// tables is not timed.
void BM_ConfigureMonitor1000(benchmark::State& state) {
  Setup& setup = Shared();
  const std::list<MonitorStatementMsg> statements = Statements(1000);
  const uint32_t module = 5000;
  for (auto _ : state) {
    if (!setup.client->ConfigureMonitor(statements, {}, module, kClientVDb)) state.SkipWithError("refused");
    state.PauseTiming();
    setup.client->ConfigureMonitor({}, statements, module, kClientVDb);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConfigureMonitor1000)->UseRealTime();

void BM_BuildConfigureRequest1000(benchmark::State& state) {
  const std::list<MonitorStatementMsg> statements = Statements(1000);
  std::string bytes;
  for (auto _ : state) {
    ConfigureMonitorRequestMsg request;
    request.set_monitor_id("00000000-0000-4000-8000-000000000000");
    request.set_vdb_id(kClientVDb);
    for (const MonitorStatementMsg& statement : statements) *request.add_add() = statement;
    request.SerializeToString(&bytes);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BuildConfigureRequest1000)->UseRealTime();

// A client retrying against an absent server: the server starts right after the third failed
// stub request (its retry pending for 400 ms); reported are that delay and the time from the
// server's start to CONNECTED (target: within the delay plus 50 ms).
void BM_ConnectAfterServerStart(benchmark::State& state) {
  kova::testing::LogCapture capture(kova::log_level::kWarning);
  kova::testing::TempDir dir;
  kova::AsioKovaProvider provider(kova::AsioKovaProvider::Options{false, false, nullptr},
                                  boost::property_tree::ptree(), "tarkdb-connect-bench");
  provider.RunAsync(2);
  std::vector<double> after_start;
  int round = 0;
  for (auto _ : state) {
    const std::string uri = "unix://" + dir.path() + "/connect-" + std::to_string(round++) + ".sock";
    kova::testing::FakeTarkDbServer server(uri);
    auto client = boost::make_shared<kova::tarkdb::TarkDbClient>("bench", kova::net::Endpoint(uri), provider, nullptr,
                                                                 false, false, false);
    std::atomic<bool> up{false};
    Clock::time_point connected;
    client->AddChannelStatusCallback([&](bool is_up) {
      if (!is_up) return;
      connected = Clock::now();
      up = true;
    });
    capture.Clear();
    client->StartAsync();
    while (capture.CountText("retrying in 400 ms") == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const Clock::time_point start = Clock::now();
    server.Start();
    while (!up) std::this_thread::sleep_for(std::chrono::microseconds(200));
    after_start.push_back(std::chrono::duration<double, std::milli>(connected - start).count());
    client.reset();
  }
  provider.StopAndWait(true);
  std::sort(after_start.begin(), after_start.end());
  state.counters["pending_delay_ms"] = 400;
  state.counters["start_to_connected_ms_max"] = after_start.back();
  state.counters["start_to_connected_ms_p50"] = after_start[after_start.size() / 2];
}
BENCHMARK(BM_ConnectAfterServerStart)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
