// The monitoring provider link against its RPC floor, in one run, both over the same topology:
// the link's own runtime provider connected to a fake local provider on tcp://127.0.0.1:4999
// (the binary moves itself into a private network namespace when it may, so the fixed port
// never meets the machine's), stubs addressed "kova://" + the SmartNIC host's endpoint id.
//   - ProcessEventReport calls per second sent by the link (SendEventReport, 100 per batch, the
//     batch waited for at the fake), against EchoTest unary calls with a payload of the report's
//     serialized size, 100 per batch from one thread;
//   - a transition queued on the reporting manager until its ProcessEventReport arrives at the
//     fake (through the reporting worker and the provider reporter), p50 and p99, against the
//     same ProcessEventReport made directly on a stub from one thread.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "bench/detail/null_log_sink.h"
#include "monitoring/alarms_provider_communicator.h"
#include "monitoring/config.h"
#include "monitoring/event_logger.h"
#include "monitoring/event_source_core.h"
#include "monitoring/provider_reporter.h"
#include "monitoring/reporting_mgr.h"
#include "rpc/server.h"
#include "rpc/server_builder.h"
#include "snutil/sn_util.h"
#include "testing/fake_tool.h"
#include "testing/monitoring/catalogue_files.h"
#include "testing/monitoring/fake_monitoring_provider.h"
#include "testing/monitoring/recording_event_source.h"
#include "testing/rpc/echo_test_impl.h"
#include "testing/temp_dir_core.h"

namespace {

namespace pb = ostrim::kova::monitoring;
using kova::testing::FakeMonitoringProvider;
using ostrim::kova::test::EchoTest;
using ostrim::kova::test::TestRequestMsg;
using ostrim::kova::test::TestResponseMsg;

// Calls sent per timed iteration in both throughput benchmarks, so their calls_per_s figures
// compare like with like.
constexpr int kBatch = 100;

// A source that hands the link its runtime provider (the reporting manager's default factory
// then makes the provider reporter); only the provider slot reports.
class BenchSource : public kova::testing::RecordingEventSource {
 public:
  // The provider is kept by reference and has to outlive this source; World declares it earlier
  // for that reason.
  BenchSource(kova::TimerFactory& timers, kova::AsioKovaProvider& provider)
      : RecordingEventSource(timers), provider_(provider) {}
  kova::AsioKovaProvider* GetRuntimeProvider() override { return &provider_; }

 private:
  kova::AsioKovaProvider& provider_;
};

// Makes the provider reporter through the base class and returns null for the syslog and SNMP
// slots, so no work for those reporters gets mixed into the timings.
class ProviderOnly : public kova::monitoring::ReporterFactory {
 public:
  boost::shared_ptr<kova::monitoring::ProviderReporterBase> MakeProviderReporter(
      kova::monitoring::EventSourceInterface& eventSource, const std::string& sourceId) override {
    auto made = ReporterFactory::MakeProviderReporter(eventSource, sourceId);
    // A borrowed pointer, good only while the reporter made here is alive. The cast gives null if
    // the base made nothing or another type, which BM_LinkProcessEventReport checks before it uses
    // the pointer.
    reporter = dynamic_cast<kova::monitoring::ProviderReporter*>(made.get());
    return made;
  }
  boost::shared_ptr<kova::monitoring::Reporter> MakeSyslogReporter(kova::monitoring::EventLogger&) override {
    return boost::shared_ptr<kova::monitoring::Reporter>();
  }
  boost::shared_ptr<kova::monitoring::Reporter> MakeSnmpReporter(kova::monitoring::EventSourceInterface&) override {
    return boost::shared_ptr<kova::monitoring::Reporter>();
  }
  kova::monitoring::ProviderReporter* reporter = nullptr;
};

// Turns the end of one call into a future. A promise can be set only once, so each call needs its
// own observer, and the observer has to stay alive until CallStatus has run.
template <class Message>
class WaitingObserver : public kova::rpc::CallObserver<Message> {
 public:
  void Next(const Message&) override {}
  void CallStatus(const kova::rpc::Status& status) override { done.set_value(status.code); }
  std::promise<int32_t> done;
};

template <class Message>
class CountingObserver : public kova::rpc::CallObserver<Message> {
 public:
  void Next(const Message&) override {}
  // The observer frees itself here, so it must be made with plain new and not be touched by the
  // caller once the call is started.
  void CallStatus(const kova::rpc::Status&) override { delete this; }
};

// Members are built in declaration order, and that order matters: the directory comes before the
// tool placed in it, and the provider and timers before the source that refers to them. The
// constructor body then brings up the link step by step.
struct World {
  World()
      : tool(dir.path(), "quorcli"),
        provider(kova::monitoring::GetProviderOptions(), "event-source"),
        source(timers, provider) {
    // The canned reply and the command path are set before SNUtil::Init and the manager's start,
    // so a lookup through bareMetalCmd from there on runs the fake tool rather than a real one.
    tool.On("hardwareinternal baremetal get",
            kova::testing::FakeToolReply{
                R"({"Local Endpoint Address":"169.254.0.2","Peer Transport Address":"169.254.0.1"})", "", 0});
    bareMetalCmd = tool.path() + " hardwareinternal baremetal get";
    RETRY_IP_FETCH_DELAY = 0;
    SNUtil::Init();
    echoServer.reset(fake.stack().provider->NewServerBuilder()
                         .RegisterService(&echo, kova::rpc::RpcServiceOptions())
                         .BuildStarted());
    provider.RunAsync(1);
    factory = boost::make_shared<ProviderOnly>();
    // The factory is also kept in World, because the benchmarks reach the provider reporter
    // through it after the manager has had it made.
    manager.reset(new kova::monitoring::ReportingMgr(source, factory));
    manager->Start("bench", logger, true);
    config = kova::monitoring::ConfigFromCatalogue("k", kova::testing::CatalogueEntry(9, 12), 9, "bench");
    for (size_t i = 0; i < 16; ++i) entity.data[i] = static_cast<uint8_t>(0xa0 + i);
    // A Subscribe call at the fake is taken as the sign that the link is up. If none comes within
    // 30 seconds, ready stays false and the benchmarks that go through the link skip instead of
    // timing a dead connection.
    ready = fake.WaitForCalls("Subscribe", 1, std::chrono::seconds(30));
  }

  // Makes the asynchronous stub creation blocking. It must not be called on the thread that runs
  // the callback, as that thread would then wait for itself. An empty result means that no stub
  // was made, and the callers skip on it.
  template <class Stub>
  boost::optional<Stub> MakeStub() {
    // Shared, because a promise cannot be copied along with the callback, and because the callback
    // may still be inside set_value when the waiting thread returns from here.
    auto promise = std::make_shared<std::promise<boost::optional<Stub>>>();
    auto result = promise->get_future();
    provider.rpc().stub_factory().CreateStub<Stub>(
        "bench", std::string("kova://") + FakeMonitoringProvider::kHostEndpointId, kova::rpc::ClientContext(),
        kova::RetryPolicy(std::chrono::milliseconds(20), std::chrono::milliseconds(20), 1.0, 50), 10000,
        kova::rpc::RpcChannelOptions(),
        [promise](const boost::optional<Stub>& stub, kova::rpc::StubCreationStatus) { promise->set_value(stub); });
    return result.get();
  }

  boost::shared_ptr<kova::monitoring::ReportedEvent> Event(bool status) const {
    return boost::make_shared<kova::monitoring::ReportedEvent>(entity, config, status, R"({"vm-name": "web1"})");
  }

  kova::bench::QuietLogs quiet;
  kova::testing::TempDir dir;
  kova::testing::FakeTool tool;
  FakeMonitoringProvider fake;
  kova::testing::EchoTestImpl echo;
  std::unique_ptr<kova::rpc::Server> echoServer;
  kova::AsioKovaProvider provider;
  kova::NoopTimerFactory timers;
  BenchSource source;
  kova::monitoring::EventLogger logger;
  boost::shared_ptr<ProviderOnly> factory;
  std::unique_ptr<kova::monitoring::ReportingMgr> manager;
  boost::shared_ptr<kova::monitoring::Config> config;
  boost::uuids::uuid entity{};
  bool ready = false;
};

// Built on first use, which is before that benchmark's timed loop and after main has switched the
// network namespace. The benchmarks share it, so the fake's call counts carry over from one to the
// next.
World& TheWorld() {
  static World* world = new World();  // lives to the end of the process
  return *world;
}

// The report the link builds for one transition, as a direct call would send it.
pb::MonitoringEventReportMsg ReportOf(World& world, const kova::monitoring::ReportedEvent& event) {
  // One feature holds one event type, which holds one instance. The serialized size of this
  // message also sets the Echo payload, so a change to the fields here moves the floor too.
  pb::MonitoringEventReportMsg report;
  auto* feature = report.add_feature_reports();
  feature->set_feature_id(event.config->feature_id);
  feature->set_source_id(std::string("bench@") + SNUtil::GetSNUUIDOnSN());
  feature->set_sn_uuid(kova::testing::kFakeSnUuid);
  auto* type = feature->add_event_type_statuses();
  type->set_event_type_id(event.config->event_type_id);
  auto* instance = type->add_instance_statuses();
  kova::monitoring::FillUuidMsg(event.entityId, instance->mutable_entity_id());
  instance->set_feature_context(event.featureContext);
  instance->set_status(event.status);
  (void)world;
  return report;
}

// Sorts the samples in place and picks by index: with 200 samples p50 is element 100 and p99 is
// element 198 (200 * 99 / 100). With no samples the counters are left out.
void Percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_LinkProcessEventReport(benchmark::State& state) {
  World& world = TheWorld();
  if (!world.ready) return state.SkipWithError("the link did not come up");
  kova::monitoring::ProviderReporter* reporter = world.factory->reporter;
  if (!reporter) return state.SkipWithError("no provider reporter");
  auto event = world.Event(true);
  for (auto _ : state) {
    // The fake's count is cumulative, so the target is read before sending: with 250 calls already
    // counted, this batch is complete at 350. Reading it after the sends could count early
    // arrivals twice and wait for calls that do not come.
    const size_t target = world.fake.Count("ProcessEventReport") + kBatch;
    // Goes straight to the communicator, past the manager's queue and worker, so this measures the
    // sending alone.
    for (int i = 0; i < kBatch; ++i) reporter->communicator().SendEventReport(event);
    if (!world.fake.WaitForCalls("ProcessEventReport", target, std::chrono::seconds(30)))
      return state.SkipWithError("reports lost");
  }
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
  // Worked out after the loop, so building the sample report is not timed.
  state.counters["payload_bytes"] = static_cast<double>(ReportOf(world, *event).ByteSizeLong());
}

void BM_EchoUnarySameTopology(benchmark::State& state) {
  World& world = TheWorld();
  boost::optional<EchoTest::Stub> stub = world.MakeStub<EchoTest::Stub>();
  if (!stub) return state.SkipWithError("no stub");
  TestRequestMsg request;
  request.set_payload(std::string(ReportOf(world, *world.Event(true)).ByteSizeLong(), 'x'));
  for (auto _ : state) {
    // Observers are held by pointer because the calls keep their addresses: the vector may move
    // its elements as it grows, but the observers stay where they are.
    std::vector<std::unique_ptr<WaitingObserver<TestResponseMsg>>> observers;
    std::vector<std::future<int32_t>> done;
    for (int i = 0; i < kBatch; ++i) {
      observers.emplace_back(new WaitingObserver<TestResponseMsg>);
      done.push_back(observers.back()->done.get_future());
      stub->Echo(request, observers.back().get());
    }
    // Waits for the status of each call, thus a full round trip, while the link benchmark waits
    // only for arrival at the fake. Code 0 is success.
    for (auto& d : done) {
      if (d.get() != 0) return state.SkipWithError("Echo failed");
    }
  }
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
  // The size of the whole request, so a few bytes above the report's own size for the payload
  // field's tag and length.
  state.counters["payload_bytes"] = static_cast<double>(request.ByteSizeLong());
}

// Keeps one report in flight: the next is queued only after the last has arrived, so a sample
// holds no wait behind earlier reports. The status flips each time, starting with true, so
// successive reports carry opposite states.
void BM_TransitionToArrivalThroughTheWorker(benchmark::State& state) {
  World& world = TheWorld();
  if (!world.ready) return state.SkipWithError("the link did not come up");
  std::vector<double> micros;
  bool status = false;
  for (auto _ : state) {
    const size_t target = world.fake.Count("ProcessEventReport") + 1;
    const auto start = std::chrono::steady_clock::now();
    status = !status;
    world.manager->ReportEvent(world.entity, world.config, status, R"({"vm-name": "web1"})", false);
    if (!world.fake.WaitForCalls("ProcessEventReport", target, std::chrono::seconds(10)))
      return state.SkipWithError("report lost");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Percentiles(state, micros);
}

// Takes its samples as the worker benchmark does, up to arrival at the fake and not to the
// response. The report is built once before the loop, so a sample has no message building in it.
// It uses its own stub, hence no check of ready.
void BM_DirectProcessEventReportFromOneThread(benchmark::State& state) {
  World& world = TheWorld();
  boost::optional<pb::MonitoringProviderService::Stub> stub = world.MakeStub<pb::MonitoringProviderService::Stub>();
  if (!stub) return state.SkipWithError("no stub");
  const pb::MonitoringEventReportMsg report = ReportOf(world, *world.Event(true));
  std::vector<double> micros;
  for (auto _ : state) {
    const size_t target = world.fake.Count("ProcessEventReport") + 1;
    const auto start = std::chrono::steady_clock::now();
    stub->ProcessEventReport(report, new CountingObserver<pb::MonitoringProcessEventReportResponseMsg>);
    if (!world.fake.WaitForCalls("ProcessEventReport", target, std::chrono::seconds(10)))
      return state.SkipWithError("report lost");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Percentiles(state, micros);
}

// Wall time is used because the work is done on other threads while the calling thread mostly
// waits; its CPU time would make the rates look far too high.
BENCHMARK(BM_LinkProcessEventReport)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EchoUnarySameTopology)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TransitionToArrivalThroughTheWorker)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DirectProcessEventReportFromOneThread)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// The namespace is changed before any benchmark runs, since threads started later inherit it and
// sockets belong to the namespace they were made in. If unshare is refused, the run goes on in the
// current one.
int main(int argc, char** argv) {
  // The fixed port must not meet the machine's: a private network namespace when allowed.
  if (unshare(CLONE_NEWNET) == 0) {
    if (std::system("ip link set lo up") != 0) return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
