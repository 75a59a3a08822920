// The reference RPC stack's side of the RPC comparison (bench/rpc/rpc_echo_bench.cpp is kova's):
// the same EchoTest messages and loads, a server in another process (this binary run with
// --server), over loopback TCP, a UNIX socket and TLS over TCP with the same kind of
// certificates. The server uses the callback API, the client the synchronous stub over the
// completion queue (its faster client path for one call in flight); default channel arguments.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "bench/detail/grpc_echo_server.h"
#include "bench/detail/rpc_compare.h"
#include "test/kova_test.grpc.pb.h"
#include "testing/net/cert_factory.h"
#include "testing/net/tls_identities.h"
#include "testing/outside_program.h"
#include "testing/temp_dir_core.h"

namespace {

using kova::bench::LatencyRecorder;
using ostrim::kova::test::EchoTest;
using ostrim::kova::test::TestRequestMsg;
using ostrim::kova::test::TestResponseMsg;

// Times gRPC echo calls and server streams against a child process running this same binary. main
// either serves at the address it is given, or stores its own path in Peers::self and runs the
// benchmarks. Each benchmark asks the Peers singleton for a stub by transport number: 0 is plain
// TCP, 1 a UNIX socket, 2 TLS over TCP. The first request for a transport starts its server and
// connects; later ones reuse both. Peers::self has to be set before that first request, because it
// names the program to start.
struct Peer {
  std::unique_ptr<kova::testing::OutsideProgram> server;
  // Declared after server, so it is destroyed first, while the server object still exists.
  std::unique_ptr<EchoTest::Stub> stub;
};

class Peers {
 public:
  static Peers& Get() {
    static Peers peers;
    return peers;
  }
  // Starts the server on first use and returns null if that fails. A failed Start leaves server
  // set and stub empty, so later calls for that transport return null at once instead of waiting
  // again.
  EchoTest::Stub* Stub(int transport) {
    std::lock_guard<std::mutex> lock(mutex_);
    Peer& peer = peers_[transport];
    if (!peer.server && !Start(transport, peer)) return nullptr;
    return peer.stub.get();
  }
  // Gives 0 until Stub has started a server for this transport, so call it after Stub.
  pid_t ServerPid(int transport) {
    std::lock_guard<std::mutex> lock(mutex_);
    return peers_[transport].server ? peers_[transport].server->pid() : 0;
  }
  static std::string self;

 private:
  Peers() : tls_(kova::testing::CaIssuedPair()) {
    // The TLS server is told only this directory on its command line, so its PEM files go to disk;
    // the client takes its own PEM strings from memory.
    tls_.server.WriteCertPem(dir_.path() + "/server.pem");
    tls_.server.WriteKeyPem(dir_.path() + "/server.key");
    tls_.ca.WriteCertPem(dir_.path() + "/ca.pem");
  }

  bool Start(int transport, Peer& peer) {
    uint16_t port = 0;
    std::string path;
    std::string address;
    if (transport == 1) {
      path = dir_.path() + "/grpc.sock";
      address = "unix:" + path;
    } else {
      // The parent picks the port, so both sides know the address before the child starts.
      port = kova::testing::FreeLoopbackPort();
      address = "127.0.0.1:" + std::to_string(port);
    }
    std::vector<std::string> argv = {self, "--server", address};
    if (transport == 2) argv.push_back(dir_.path());
    peer.server.reset(new kova::testing::OutsideProgram(argv));
    if (!peer.server->WaitForOutput("listening")) return false;
    std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
    if (transport == 2) {
      grpc::SslCredentialsOptions options;
      options.pem_root_certs = tls_.ca.CertPem();
      options.pem_private_key = tls_.client.KeyPem();
      options.pem_cert_chain = tls_.client.CertPem();
      credentials = grpc::SslCredentials(options);
    }
    auto channel = grpc::CreateChannel(address, credentials);
    // Connecting here, TLS handshake included, keeps that cost out of the first timed call.
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) return false;
    peer.stub = EchoTest::NewStub(channel);
    return true;
  }

  std::mutex mutex_;
  kova::testing::TempDir dir_;
  kova::testing::CaIssuedPeers tls_;
  // Last member, so stubs and servers are destroyed before the directory that holds their socket
  // and PEM files.
  std::map<int, Peer> peers_;
};

std::string Peers::self;

void GrpcUnary(benchmark::State& state) {
  const int transport = static_cast<int>(state.range(0));
  EchoTest::Stub* stub = Peers::Get().Stub(transport);
  if (!stub) {
    state.SkipWithError("server did not come up");
    return;
  }
  TestRequestMsg request;
  request.set_payload(std::string(state.range(1), 'x'));
  LatencyRecorder recorder(Peers::Get().ServerPid(transport));
  for (auto _ : state) {
    // gRPC allows a ClientContext for one call only; building it before the clock starts keeps it
    // out of the latency.
    grpc::ClientContext context;
    TestResponseMsg response;
    const auto start = std::chrono::steady_clock::now();
    grpc::Status status = stub->Echo(&context, request, &response);
    recorder.Add(std::chrono::steady_clock::now() - start);
    if (!status.ok()) {
      state.SkipWithError("call failed");
      break;
    }
  }
  recorder.Report(state);
  state.SetLabel(kova::bench::kTransportNames[transport]);
}

void GrpcWatch(benchmark::State& state) {
  const int transport = static_cast<int>(state.range(0));
  const int64_t size = state.range(1);
  EchoTest::Stub* stub = Peers::Get().Stub(transport);
  if (!stub) {
    state.SkipWithError("server did not come up");
    return;
  }
  const int64_t messages = kova::bench::StreamMessages(size);
  TestRequestMsg request;
  // seq carries the number of messages wanted from the stream; a run that receives a different
  // number fails.
  request.set_seq(messages);
  request.set_payload(std::string(size, 'w'));
  uint64_t total = 0;
  for (auto _ : state) {
    grpc::ClientContext context;
    auto reader = stub->Watch(&context, request);
    TestResponseMsg response;
    int64_t got = 0;
    while (reader->Read(&response)) ++got;
    if (!reader->Finish().ok() || got != messages) {
      state.SkipWithError("stream failed");
      break;
    }
    total += got;
  }
  state.SetItemsProcessed(total);
  // Counts the request's payload size for each message received, not encoded bytes: 10 messages at
  // size 1024 give 10240.
  state.SetBytesProcessed(total * size);
  state.SetLabel(kova::bench::kTransportNames[transport]);
}

void UnaryArgs(benchmark::internal::Benchmark* b) {
  for (int transport = 0; transport < 3; ++transport) {
    for (int64_t size : kova::bench::kUnarySizes) b->Args({transport, size});
  }
}

void WatchArgs(benchmark::internal::Benchmark* b) {
  for (int transport = 0; transport < 3; ++transport) {
    for (int64_t size : kova::bench::kStreamSizes) b->Args({transport, size});
  }
}

BENCHMARK(GrpcUnary)->Apply(UnaryArgs)->UseRealTime()->MinTime(1.0);
BENCHMARK(GrpcWatch)->Apply(WatchArgs)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Tested before benchmark::Initialize, so the child never treats its arguments as benchmark
  // flags.
  if (argc >= 3 && std::string(argv[1]) == "--server") {
    return kova::bench::RunGrpcEchoServer<EchoTest>(argv[2], argc >= 4 ? argv[3] : "");
  }
  char self[4096] = {};
  // readlink writes no terminator, so the length comes from n; if it fails, argv[0] is used.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  Peers::self = n > 0 ? std::string(self, n) : argv[0];
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
