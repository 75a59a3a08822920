// The metrics command-line service against its floor, in one run over one UNIX endpoint of an
// in-process server stack (client and server stacks each with their own threads):
//   - GetMetrics of the whole 10,000-key tree through the generated stub;
//   - the same depth-first walk into the same answer message in process, plus one EchoTest
//     unary round trip whose payload is the answer's serialised size (what the service adds is
//     the call; what it must cost at least is the walk and moving that many bytes).
// Both report p50 and p99 per call and the answer's size. A third row, no peer, splits the gap:
// the walk with the answer serialised and parsed once, in process.
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/detail/null_log_sink.h"
#include "cli/metrics_cli_server.h"
#include "metrics/metric_string.h"
#include "rpc/server.h"
#include "testing/rpc/echo_test_impl.h"
#include "testing/rpc/provider_stack.h"
#include "testing/temp_dir_core.h"

namespace {

namespace pb = ostrim::kova::cli;
using ostrim::kova::test::EchoTest;
using ostrim::kova::test::TestRequestMsg;
using ostrim::kova::test::TestResponseMsg;

constexpr int kGroups = 100;
constexpr int kLeaves = 100;  // 100 x 100 valued keys below "/kova/bench"

struct World {
  World() : uri("unix://" + dir.path() + "/cli.sock") {
    for (int g = 0; g < kGroups; ++g) {
      for (int l = 0; l < kLeaves; ++l) {
        keys.push_back(server.metric_registry->key("/kova/bench/g" + std::to_string(g) + "/k" + std::to_string(l)));
        auto& key = keys.back();
        auto value = key->get_or_create_value(kova::metrics::detail::create0<kova::metrics::MetricString>());
        static_cast<kova::metrics::MetricString*>(value.get())->update("value-" + std::to_string(g * kLeaves + l));
      }
    }
    cli.reset(new kova::cli::MetricsCliServer(*server.provider, *server.metric_registry));
    cli->StartAsync();
    listener.reset(server.provider->NewServerBuilder()
                       .RegisterService(&echo, kova::rpc::RpcServiceOptions())
                       .AddListeningEndpoint(uri)
                       .BuildStarted());
  }

  template <class Stub>
  boost::optional<Stub> MakeStub() {
    auto promise = std::make_shared<std::promise<boost::optional<Stub>>>();
    auto result = promise->get_future();
    client.provider->stub_factory().CreateStub<Stub>(
        "bench", uri, kova::rpc::ClientContext(),
        kova::RetryPolicy(std::chrono::milliseconds(20), std::chrono::milliseconds(20), 1.0, 50), 10000,
        kova::rpc::RpcChannelOptions(),
        [promise](const boost::optional<Stub>& stub, kova::rpc::StubCreationStatus) { promise->set_value(stub); });
    return result.get();
  }

  kova::bench::QuietLogs quiet;
  kova::testing::TempDir dir;
  const std::string uri;
  kova::testing::ProviderStack server;
  kova::testing::ProviderStack client;
  kova::testing::EchoTestImpl echo;
  // Held, as a daemon holds its metrics: a key nobody holds is swept at the next collection.
  std::vector<boost::intrusive_ptr<kova::metrics::MetricKey>> keys;
  std::unique_ptr<kova::cli::MetricsCliServer> cli;
  std::unique_ptr<kova::rpc::Server> listener;
};

World& TheWorld() {
  static World* world = new World();  // lives to the end of the process
  return *world;
}

// The service's walk, as it answers "/".
void Walk(const std::string& name, const boost::intrusive_ptr<kova::metrics::MetricKey>& key,
          pb::MetricResponseMsg* response) {
  const std::string value = key->value_string(true);
  if (!value.empty()) {
    pb::MetricMsg* metric = response->add_metrics();
    metric->set_name(name);
    metric->set_value(value);
  }
  kova::metrics::MetricKey::subkey_map children;
  key->subkeys(&children);
  for (const auto& child : children) {
    std::string child_name = name;
    if (child_name.empty() || child_name.back() != '/') child_name += '/';
    child_name += child.second->name();
    Walk(child_name, child.second, response);
  }
}

template <class Message>
class WaitingObserver : public kova::rpc::CallObserver<Message> {
 public:
  void Next(const Message& message) override { bytes = message.ByteSizeLong(); }
  void CallStatus(const kova::rpc::Status& status) override { done.set_value(status.code); }
  size_t bytes = 0;
  std::promise<int32_t> done;
};

void Percentiles(benchmark::State& state, std::vector<double>& micros, size_t bytes) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_GetMetricsThroughTheStub(benchmark::State& state) {
  boost::optional<pb::MetricsCliService::Stub> stub = TheWorld().MakeStub<pb::MetricsCliService::Stub>();
  if (!stub) {
    state.SkipWithError("no stub");
    return;
  }
  pb::MetricRequestMsg request;
  request.set_path("/");
  std::vector<double> micros;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    WaitingObserver<pb::MetricResponseMsg> observer;
    auto done = observer.done.get_future();
    stub->GetMetrics(request, &observer);
    if (done.get() != 0) {
      state.SkipWithError("GetMetrics failed");
      return;
    }
    bytes = observer.bytes;
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Percentiles(state, micros, bytes);
}

void BM_WalkInProcessPlusEcho(benchmark::State& state) {
  World& world = TheWorld();
  boost::optional<EchoTest::Stub> stub = world.MakeStub<EchoTest::Stub>();
  if (!stub) {
    state.SkipWithError("no stub");
    return;
  }
  std::vector<double> micros;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pb::MetricResponseMsg answer;
    Walk("/", world.server.metric_registry->key("/"), &answer);
    bytes = answer.ByteSizeLong();
    TestRequestMsg request;
    request.set_payload(std::string(bytes, 'x'));
    WaitingObserver<TestResponseMsg> observer;
    auto done = observer.done.get_future();
    stub->Echo(request, &observer);
    if (done.get() != 0) {
      state.SkipWithError("Echo failed");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Percentiles(state, micros, bytes);
}

// Not a peer: what of the gap is the answer's shape (10,000 small messages to serialise on the
// server and parse on the client, where the echo moves one bytes field).
void BM_WalkSerializeParseInProcess(benchmark::State& state) {
  World& world = TheWorld();
  std::vector<double> micros;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pb::MetricResponseMsg answer;
    Walk("/", world.server.metric_registry->key("/"), &answer);
    std::string wire;
    answer.SerializeToString(&wire);
    pb::MetricResponseMsg parsed;
    parsed.ParseFromString(wire);
    bytes = wire.size();
    benchmark::DoNotOptimize(parsed.metrics_size());
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Percentiles(state, micros, bytes);
}

BENCHMARK(BM_GetMetricsThroughTheStub)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WalkInProcessPlusEcho)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WalkSerializeParseInProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
