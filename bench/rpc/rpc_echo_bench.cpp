// kova's side of the RPC comparison: generated EchoTest stubs on a test stack calling the
// echo test server program in another process, over loopback TCP, a UNIX socket and TLS 1.3
// over TCP: unary latency (p50, p99, CPU per call of both processes) with one call in flight,
// and Watch throughput (stream flow control on and off). Its baseline in the same binary: a
// raw asio request/response of the same frame bytes. bench/rpc/grpc_echo_bench.cpp runs the
// same loads on the reference stack; bench/rpc/run_rpc_compare.sh runs both.
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "bench/detail/raw_asio_echo.h"
#include "bench/detail/rpc_compare.h"
#include "platform/logging/logger.h"
#include "rpc/kova_rpc_message.h"
#include "rpc/log.h"
#include "rpc/rpc_frame.h"
#include "test/kova_test.kova.pb.h"
#include "testing/net/cert_factory.h"
#include "testing/net/tls_identities.h"
#include "testing/outside_program.h"
#include "testing/rpc/rpc_test_stack.h"
#include "testing/temp_dir_core.h"

namespace {

using kova::bench::LatencyRecorder;
using kova::bench::RawAsioEcho;
using ostrim::kova::test::EchoTest;
using ostrim::kova::test::TestRequestMsg;
using ostrim::kova::test::TestResponseMsg;

// One final status (and the responses before it) of a call, waited for by the benchmark thread.
class Waiter : public kova::rpc::CallObserver<TestResponseMsg> {
 public:
  void Next(const TestResponseMsg& message) override {
    ++responses;
    bytes += message.payload().size();
  }
  void CallStatus(const kova::rpc::Status& status) override {
    code = status.code;
    done.set_value();
  }
  std::promise<void> done;
  uint64_t responses = 0;
  uint64_t bytes = 0;
  int32_t code = -2;
};

// The server program on one transport and a stub over it, made once per transport.
struct Peer {
  std::unique_ptr<kova::testing::OutsideProgram> server;
  std::unique_ptr<kova::testing::RpcTestStack> client;
  std::string uri;
  std::map<uint64_t, EchoTest::Stub> stubs;  // by stream receive window
};

class Peers {
 public:
  static Peers& Get() {
    static Peers peers;
    return peers;
  }
  ~Peers() {
    for (auto& peer : peers_) {
      peer.second.stubs.clear();
      peer.second.client.reset();
      peer.second.server.reset();
    }
  }

  // The stub for the transport, or null when the peer did not come up.
  EchoTest::Stub* Stub(int transport, uint64_t window = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    Peer& peer = peers_[transport];
    if (!peer.server && !Start(transport, peer)) return nullptr;
    auto found = peer.stubs.find(window);
    if (found == peer.stubs.end()) {
      kova::rpc::RpcChannelOptions options;
      options.flow_control.max_rx_window = window;
      auto stub = peer.client->MakeStub<EchoTest::Stub>(peer.uri, options);
      if (!stub) return nullptr;
      found = peer.stubs.emplace(window, *stub).first;
    }
    return &found->second;
  }
  pid_t ServerPid(int transport) {
    std::lock_guard<std::mutex> lock(mutex_);
    return peers_[transport].server ? peers_[transport].server->pid() : 0;
  }

 private:
  bool Start(int transport, Peer& peer) {
    std::vector<std::string> argv = {KOVA_ECHO_TEST_SERVER, "--log-level",
                                     std::to_string(kova::bench::kCompareLogLevel)};
    peer.client.reset(new kova::testing::RpcTestStack(transport + 1));
    uint16_t port = 0;
    std::string path;
    if (transport == 1) {
      path = dir_.path() + "/echo.sock";
      peer.uri = "unix://" + path;
    } else {
      port = kova::testing::FreeLoopbackPort();
      peer.uri = std::string(transport == 2 ? "ssl-tcp://" : "tcp://") + "127.0.0.1:" + std::to_string(port);
    }
    if (transport == 2) {
      peers_tls_.server.WriteCertPem(dir_.path() + "/server.pem");
      peers_tls_.server.WriteKeyPem(dir_.path() + "/server.key");
      peers_tls_.ca.WriteCertPem(dir_.path() + "/ca.pem");
      peers_tls_.client.WriteCertPem(dir_.path() + "/client.pem");
      for (const std::string& arg : {std::string("--cert"), dir_.path() + "/server.pem", std::string("--key"),
                                     dir_.path() + "/server.key", std::string("--trust"), dir_.path() + "/ca.pem",
                                     std::string("--trust"), dir_.path() + "/client.pem"}) {
        argv.push_back(arg);
      }
      auto client = kova::testing::IdentityBuilder(peers_tls_.client);
      client->TrustStore_AddCertificate(kova::testing::ToX509Certificate(peers_tls_.ca));
      peer.client->net->security().default_client_context(
          boost::intrusive_ptr<kova::net::SecurityContext>(client->release()));
    }
    argv.push_back(peer.uri);
    peer.server.reset(new kova::testing::OutsideProgram(argv));
    if (!peer.server->WaitForOutput("listening")) return false;
    return transport == 1 ? peer.server->WaitForUnixSocket(path) : peer.server->WaitForTcpListen(port);
  }

  Peers() : peers_tls_(kova::testing::CaIssuedPair()) {}

  std::mutex mutex_;
  kova::testing::TempDir dir_;
  kova::testing::CaIssuedPeers peers_tls_;
  std::map<int, Peer> peers_;
};

void KovaUnary(benchmark::State& state) {
  const int transport = static_cast<int>(state.range(0));
  const int64_t size = state.range(1);
  EchoTest::Stub* stub = Peers::Get().Stub(transport);
  if (!stub) {
    state.SkipWithError("server did not come up");
    return;
  }
  TestRequestMsg request;
  request.set_payload(std::string(size, 'x'));
  LatencyRecorder recorder(Peers::Get().ServerPid(transport));
  for (auto _ : state) {
    Waiter waiter;
    auto done = waiter.done.get_future();
    const auto start = std::chrono::steady_clock::now();
    stub->Echo(request, &waiter);
    done.wait();
    recorder.Add(std::chrono::steady_clock::now() - start);
    if (waiter.code != 0) {
      state.SkipWithError("call failed");
      break;
    }
  }
  recorder.Report(state);
  state.SetLabel(kova::bench::kTransportNames[transport]);
}

void KovaWatch(benchmark::State& state) {
  const int transport = static_cast<int>(state.range(0));
  const int64_t size = state.range(1);
  const bool flow_control = state.range(2) != 0;
  const int64_t messages = kova::bench::StreamMessages(size);
  // Nothing waits for window space (a message that does not fit ends the stream) and the test
  // service sends the whole stream at once, so with stream flow control on the window holds the
  // whole stream twice over: what is measured is the accounting and the window updates. 0 turns
  // stream flow control off.
  const uint64_t window = flow_control ? static_cast<uint64_t>(2 * messages * (size + 64)) : 0;
  EchoTest::Stub* stub = Peers::Get().Stub(transport, window);
  if (!stub) {
    state.SkipWithError("server did not come up");
    return;
  }
  TestRequestMsg request;
  request.set_seq(messages);
  request.set_payload(std::string(size, 'w'));
  uint64_t total = 0;
  for (auto _ : state) {
    Waiter waiter;
    auto done = waiter.done.get_future();
    stub->Watch(request, &waiter);
    done.wait();
    if (waiter.code != 0 || waiter.responses != static_cast<uint64_t>(messages)) {
      state.SkipWithError("stream failed");
      break;
    }
    total += waiter.responses;
  }
  state.SetItemsProcessed(total);
  state.SetBytesProcessed(total * size);
  state.SetLabel(std::string(kova::bench::kTransportNames[transport]) + (flow_control ? " flow-control" : ""));
}

void UnaryArgs(benchmark::internal::Benchmark* b) {
  for (int transport = 0; transport < 3; ++transport) {
    for (int64_t size : kova::bench::kUnarySizes) b->Args({transport, size});
  }
}

void WatchArgs(benchmark::internal::Benchmark* b) {
  for (int transport = 0; transport < 3; ++transport) {
    for (int64_t size : kova::bench::kStreamSizes) {
      for (int flow : {0, 1}) b->Args({transport, size, flow});
    }
  }
}

BENCHMARK(KovaUnary)->Apply(UnaryArgs)->UseRealTime()->MinTime(1.0);
BENCHMARK(KovaWatch)->Apply(WatchArgs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(RawAsioEcho, boost::asio::ip::tcp)->Arg(64)->Arg(1024)->UseRealTime()->MinTime(1.0);
BENCHMARK_TEMPLATE(RawAsioEcho, boost::asio::local::stream_protocol)->Arg(64)->Arg(1024)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  kova::rpc::library_log_level = kova::bench::kCompareLogLevel;
  kova::Logger::logLevel = kova::bench::kCompareLogLevel;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
