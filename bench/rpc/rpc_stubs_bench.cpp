// Stub creation and forwarding, each beside its plain peer in one run, over providers on
// loopback TCP:
//   - CreateStub on a connected endpoint until the callback, against the same steps by hand
//     (GetConnection, NewClientChannel, Open, the stub's constructor, one Post);
//   - a unary Echo through a gateway (forwarding on, connected to the server) against the same
//     call made directly from another client stack; p50 and p99 per call as counters, and the
//     heap allocations per call of every stack in the process (allocs/op: client and server
//     directly, and the gateway too when forwarded; one of them is the benchmark's own promise);
//   - a server stream of 1000 messages (Watch) through the gateway against directly; messages/s.
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/detail/allocation_counter.h"
#include "bench/detail/null_log_sink.h"
#include "rpc/flowcontrol.h"
#include "rpc/server.h"
#include "rpc/tests/echo_service.h"
#include "testing/outside_program.h"
#include "testing/rpc/provider_stack.h"

KOVA_BENCH_COUNT_ALLOCATIONS();

namespace {

using kova::rpc::ClientContext;
using kova::rpc::RpcChannelOptions;
using kova::rpc::StubCreationStatus;
using ostrim::kova::test::EchoTest;
using ostrim::kova::test::TestRequestMsg;
using ostrim::kova::test::TestResponseMsg;

boost::system::error_code Connect(kova::testing::ProviderStack& stack, const std::string& uri,
                                  const kova::rpc::RpcConnectionOptions& options = kova::rpc::RpcConnectionOptions()) {
  auto done = std::make_shared<std::promise<boost::system::error_code>>();
  auto result = done->get_future();
  stack.provider->transport().GetConnection(
      kova::net::Endpoint(uri), kova::net::ConnectionOptions(), options,
      [done](const boost::system::error_code& error, const boost::shared_ptr<kova::rpc::Connection>&) {
        done->set_value(error);
      });
  return result.get();
}

// A server with the echo service, a gateway connected to it, and a client connected to both.
struct Topology {
  Topology()
      : server_uri("tcp://127.0.0.1:" + std::to_string(kova::testing::FreeLoopbackPort())),
        gateway_uri("tcp://127.0.0.1:" + std::to_string(kova::testing::FreeLoopbackPort())) {
    server_.reset(server.provider->NewServerBuilder()
                      .RegisterService(&service, kova::rpc::RpcServiceOptions())
                      .AddListeningEndpoint(server_uri)
                      .AddLocalEndpointId("X")
                      .BuildStarted());
    gateway.provider->rpc_transport().EnableForwarding();
    gateway_.reset(gateway.provider->NewServerBuilder().AddListeningEndpoint(gateway_uri).BuildStarted());
    Connect(gateway, server_uri);
    kova::rpc::RpcConnectionOptions flagged;
    flagged.gateway = kova::rpc::RpcConnectionOptions::Gateway(true, false);
    Connect(client, gateway_uri, flagged);
  }
  // Direct calls come from a stack of their own: the server announces "X" to its peers, so a
  // client connected to it directly would resolve "kova://X" without the gateway.
  boost::optional<EchoTest::Stub> Stub(const std::string& uri) {
    kova::testing::ProviderStack& from = uri == server_uri ? direct : client;
    auto promise = std::make_shared<std::promise<boost::optional<EchoTest::Stub>>>();
    auto result = promise->get_future();
    from.provider->stub_factory().CreateStub<EchoTest::Stub>(
        "bench", uri, ClientContext(), kova::RetryPolicy(std::chrono::milliseconds(20), std::chrono::milliseconds(20), 1.0, 50),
        10000, RpcChannelOptions(),
        [promise](const boost::optional<EchoTest::Stub>& stub, StubCreationStatus) { promise->set_value(stub); });
    return result.get();
  }

  kova::bench::QuietLogs quiet;
  kova::rpc::test_stub::EchoService service;
  kova::testing::ProviderStack server;
  kova::testing::ProviderStack gateway;
  kova::testing::ProviderStack client;
  kova::testing::ProviderStack direct;
  const std::string server_uri;
  const std::string gateway_uri;
  std::unique_ptr<kova::rpc::Server> server_;
  std::unique_ptr<kova::rpc::Server> gateway_;
};

Topology& World() {
  static Topology* topology = new Topology();  // lives to the end of the process
  return *topology;
}

class WaitingObserver : public kova::rpc::CallObserver<TestResponseMsg> {
 public:
  void Next(const TestResponseMsg&) override { ++messages; }
  void CallStatus(const kova::rpc::Status&) override { done.set_value(); }
  size_t messages = 0;
  std::promise<void> done;
};

void Percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void Unary(benchmark::State& state, const std::string& uri) {
  boost::optional<EchoTest::Stub> stub = World().Stub(uri);
  if (!stub) {
    state.SkipWithError("no stub");
    return;
  }
  std::vector<double> micros;
  micros.reserve(1 << 20);
  TestRequestMsg request;
  request.set_payload(std::string(64, 'x'));
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    WaitingObserver observer;
    auto done = observer.done.get_future();
    stub->Echo(request, &observer);
    done.wait();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  allocations.Report();
  Percentiles(state, micros);
}

void BM_UnaryDirect(benchmark::State& state) { Unary(state, World().server_uri); }
void BM_UnaryForwarded(benchmark::State& state) { Unary(state, "kova://X"); }

void Streaming(benchmark::State& state, const std::string& uri) {
  boost::optional<EchoTest::Stub> stub = World().Stub(uri);
  if (!stub) {
    state.SkipWithError("no stub");
    return;
  }
  TestRequestMsg request;
  request.set_payload(std::string(1000, 'x'));
  size_t messages = 0;
  for (auto _ : state) {
    WaitingObserver observer;
    auto done = observer.done.get_future();
    stub->Watch(request, &observer);
    done.wait();
    messages += observer.messages;
  }
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}

void BM_StreamingDirect(benchmark::State& state) { Streaming(state, World().server_uri); }
void BM_StreamingForwarded(benchmark::State& state) { Streaming(state, "kova://X"); }

void BM_CreateStub(benchmark::State& state) {
  Topology& world = World();
  for (auto _ : state) {
    boost::optional<EchoTest::Stub> stub = world.Stub(world.server_uri);
    benchmark::DoNotOptimize(stub);
  }
}

// The same steps without the factory.
void BM_StubByHand(benchmark::State& state) {
  Topology& world = World();
  kova::rpc::AsioKovaRpcProvider& provider = *world.direct.provider;
  for (auto _ : state) {
    auto promise = std::make_shared<std::promise<boost::optional<EchoTest::Stub>>>();
    auto result = promise->get_future();
    const std::string uri = world.server_uri;
    provider.transport().GetConnection(
        kova::net::Endpoint(uri), [&provider, promise, uri](const boost::system::error_code& error,
                                                            const boost::shared_ptr<kova::rpc::Connection>& connection) {
          if (error || !kova::rpc::flowcontrol::IsConnectionAcceptStreamWithWindow(connection, 0)) {
            promise->set_value(boost::none);
            return;
          }
          boost::shared_ptr<kova::rpc::RpcChannel> channel = provider.channel_factory().NewClientChannel(
              uri, EchoTest::Stub::service_full_name(), connection, RpcChannelOptions());
          channel->Open([&provider, promise, uri](const boost::system::error_code& open_error,
                                                  const boost::shared_ptr<kova::rpc::RpcChannel>& opened) {
            boost::optional<EchoTest::Stub> stub;
            if (!open_error) stub = EchoTest::Stub("bench", uri, ClientContext(), opened);
            provider.user_dispatcher().Post([promise, stub] { promise->set_value(stub); });
          });
        });
    boost::optional<EchoTest::Stub> stub = result.get();
    benchmark::DoNotOptimize(stub);
  }
}

BENCHMARK(BM_UnaryDirect)->UseRealTime();
BENCHMARK(BM_UnaryForwarded)->UseRealTime();
BENCHMARK(BM_StreamingDirect)->UseRealTime();
BENCHMARK(BM_StreamingForwarded)->UseRealTime();
BENCHMARK(BM_CreateStub)->UseRealTime();
BENCHMARK(BM_StubByHand)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
