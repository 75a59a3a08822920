// The RPC comparison through the RPC provider, in one binary and one run: kova's EchoTest stubs
// from an AsioKovaRpcProvider's stub factory calling the echo test server program (a process
// built from the provider and its server builder), beside the reference RPC stack (gRPC C++
// from Debian; a server in another process, this binary run with --grpc-server) with the same
// messages and loads, over loopback TCP, a UNIX socket and TLS 1.3 over TCP; and the raw asio
// request/response of the same frame bytes. Unary: one call in flight, p50, p99 and CPU per
// call of both processes. Watch: messages/s of one server stream. Both kova processes log at
// the same level. Each load runs --compare_repetitions times (3), the two sides alternating, and
// the ratios printed after the runs compare the medians of the repetitions.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <grpcpp/grpcpp.h>

#include "bench/detail/grpc_echo_server.h"
#include "bench/detail/raw_asio_echo.h"
#include "bench/detail/rpc_compare.h"
#include "grpc_compare.grpc.pb.h"
#include "platform/logging/logger.h"
#include "rpc/log.h"
#include "test/kova_test.kova.pb.h"
#include "testing/net/cert_factory.h"
#include "testing/net/tls_identities.h"
#include "testing/outside_program.h"
#include "testing/rpc/provider_stack.h"
#include "testing/temp_dir_core.h"

namespace {

using kova::bench::LatencyRecorder;
using kova::bench::RawAsioEcho;
using ostrim::kova::test::TestRequestMsg;
using ostrim::kova::test::TestResponseMsg;
using KovaStub = ostrim::kova::test::EchoTest::Stub;
using GrpcEcho = ostrim::kova::bench::EchoTest;

// ---- both sides' peers, started once per transport ----

struct KovaPeer {
  std::unique_ptr<kova::testing::OutsideProgram> server;
  std::unique_ptr<kova::testing::ProviderStack> client;
  std::string uri;
  std::map<uint64_t, KovaStub> stubs;  // by stream receive window
};

// One stub serves every load on a transport, while the kova side needs one per receive window. The
// stub is declared after the server and so is destroyed before it.
struct GrpcPeer {
  std::unique_ptr<kova::testing::OutsideProgram> server;
  std::unique_ptr<GrpcEcho::Stub> stub;
};

class Peers {
 public:
  static Peers& Get() {
    // Built on first use and kept until the program exits, so servers and connections are shared
    // by all benchmarks and start-up is paid once per transport.
    static Peers peers;
    return peers;
  }
  ~Peers() {
    for (auto& peer : kova_) {
      // Stubs go before the client stack they were made from, and the client goes before its
      // server process.
      peer.second.stubs.clear();
      peer.second.client.reset();
      peer.second.server.reset();
    }
  }

  // A stub from the provider's stub factory (one per window), or null when nothing came up.
  KovaStub* Kova(int transport, uint64_t window = 0) {
    // Held through the whole start-up, so two callers cannot launch the same server twice.
    std::lock_guard<std::mutex> lock(mutex_);
    KovaPeer& peer = kova_[transport];
    if (!peer.server && !StartKova(transport, peer)) return nullptr;
    auto found = peer.stubs.find(window);
    if (found == peer.stubs.end()) {
      kova::rpc::RpcChannelOptions options;
      options.flow_control.max_rx_window = window;
      // Shared with the callback because the wait below can give up first. A late callback then
      // still has a live promise to fulfil, where a local one would be gone.
      auto created = std::make_shared<std::promise<boost::optional<KovaStub>>>();
      auto result = created->get_future();
      peer.client->provider->stub_factory().CreateStub<KovaStub>(
          "compare-bench", peer.uri, kova::rpc::ClientContext(),
          kova::RetryPolicy(std::chrono::milliseconds(20), std::chrono::milliseconds(20), 1.0, 50), 10000, options,
          [created](const boost::optional<KovaStub>& stub, kova::rpc::StubCreationStatus) { created->set_value(stub); });
      // The wait is bounded so that a peer that never answers makes the benchmark skip with an
      // error instead of hanging the run.
      if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return nullptr;
      boost::optional<KovaStub> stub = result.get();
      if (!stub) return nullptr;
      // Stored only after success, so a window whose stub could not be made is tried again on the
      // next call.
      found = peer.stubs.emplace(window, *stub).first;
    }
    // Map nodes do not move, so this pointer stays valid when stubs for other windows are added
    // later.
    return &found->second;
  }
  GrpcEcho::Stub* Grpc(int transport) {
    std::lock_guard<std::mutex> lock(mutex_);
    GrpcPeer& peer = grpc_[transport];
    if (!peer.server && !StartGrpc(transport, peer)) return nullptr;
    // After a failed start the server pointer is already set, so later calls skip StartGrpc and
    // return the stub that is still null. The loads on that transport are then skipped without
    // another wait.
    return peer.stub.get();
  }
  pid_t KovaServerPid(int transport) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Gives 0 when the transport has no server. The benchmarks ask only after they have obtained a
    // stub, when the process exists.
    return kova_[transport].server ? kova_[transport].server->pid() : 0;
  }
  pid_t GrpcServerPid(int transport) {
    std::lock_guard<std::mutex> lock(mutex_);
    return grpc_[transport].server ? grpc_[transport].server->pid() : 0;
  }
  // Path of this binary, which StartGrpc launches again as the server. main must set it before the
  // first call to Grpc.
  static std::string self;

 private:
  Peers() : tls_(kova::testing::CaIssuedPair()) {
    // Written once, whichever transports run, so both TLS servers use the same identities. The
    // kova server is given each file's path, the gRPC server just the directory.
    tls_.server.WriteCertPem(dir_.File("server.pem"));
    tls_.server.WriteKeyPem(dir_.File("server.key"));
    tls_.ca.WriteCertPem(dir_.File("ca.pem"));
    tls_.client.WriteCertPem(dir_.File("client.pem"));
  }

  bool StartKova(int transport, KovaPeer& peer) {
    std::vector<std::string> argv = {KOVA_ECHO_TEST_SERVER, "--log-level",
                                     std::to_string(kova::bench::kCompareLogLevel)};
    // Created here and not shared between transports, because the TLS case changes this stack's
    // default client context below.
    peer.client.reset(new kova::testing::ProviderStack());
    uint16_t port = 0;
    if (transport == 1) {
      peer.uri = "unix://" + dir_.File("kova.sock");
    } else {
      // Chosen here and not by the server, since the client needs the same number for its URI and
      // for the check that the port is open.
      port = kova::testing::FreeLoopbackPort();
      peer.uri = std::string(transport == 2 ? "ssl-tcp://" : "tcp://") + "127.0.0.1:" + std::to_string(port);
    }
    if (transport == 2) {
      argv.insert(argv.end(), {"--cert", dir_.File("server.pem"), "--key", dir_.File("server.key"), "--trust",
                               dir_.File("ca.pem"), "--trust", dir_.File("client.pem")});
      auto client = kova::testing::IdentityBuilder(tls_.client);
      // The client needs the CA in its trust store to accept the server's certificate. In the
      // other direction the server is passed the CA and the client certificate as trusted.
      client->TrustStore_AddCertificate(kova::testing::ToX509Certificate(tls_.ca));
      // Set before Kova() asks this stack for its first stub. The intrusive pointer takes over the
      // context that release() gives up.
      peer.client->net->security().default_client_context(
          boost::intrusive_ptr<kova::net::SecurityContext>(client->release()));
    }
    // The URI goes last, after the options added for TLS.
    argv.push_back(peer.uri);
    peer.server.reset(new kova::testing::OutsideProgram(argv));
    if (!peer.server->WaitForOutput("listening")) return false;
    // The printed line alone is not relied on: the socket or port is checked as well before a stub
    // is requested.
    return transport == 1 ? peer.server->WaitForUnixSocket(dir_.File("kova.sock")) : peer.server->WaitForTcpListen(port);
  }

  bool StartGrpc(int transport, GrpcPeer& peer) {
    std::string address;
    if (transport == 1) {
      // A different socket file from the kova server's, since both servers stay up side by side
      // during the run.
      address = "unix:" + dir_.File("grpc.sock");
    } else {
      address = "127.0.0.1:" + std::to_string(kova::testing::FreeLoopbackPort());
    }
    // Starts this same program in server mode. main recognises the first argument, takes the
    // address from the second, and treats a missing third argument, the certificate directory, as
    // an empty string.
    std::vector<std::string> argv = {self, "--grpc-server", address};
    if (transport == 2) argv.push_back(dir_.path());
    peer.server.reset(new kova::testing::OutsideProgram(argv));
    if (!peer.server->WaitForOutput("listening")) return false;
    std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
    if (transport == 2) {
      grpc::SslCredentialsOptions options;
      // Both directions are authenticated: the CA verifies the server, and the key and chain let
      // the client present its own certificate.
      options.pem_root_certs = tls_.ca.CertPem();
      options.pem_private_key = tls_.client.KeyPem();
      options.pem_cert_chain = tls_.client.CertPem();
      credentials = grpc::SslCredentials(options);
    }
    auto channel = grpc::CreateChannel(address, credentials);
    // A gRPC channel connects lazily, so without this the first measured call would also pay for
    // the connection and, with TLS, the handshake.
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) return false;
    peer.stub = GrpcEcho::NewStub(channel);
    return true;
  }

  std::mutex mutex_;
  // Declared before the peers and so destroyed after them: the directory outlives the servers that
  // have their sockets and certificates in it.
  kova::testing::TempDir dir_;
  kova::testing::CaIssuedPeers tls_;
  std::map<int, KovaPeer> kova_;
  std::map<int, GrpcPeer> grpc_;
};

std::string Peers::self;

// One final status (and the responses before it) of a kova call.
class Waiter : public kova::rpc::CallObserver<TestResponseMsg> {
 public:
  void Next(const TestResponseMsg&) override { ++responses; }
  void CallStatus(const kova::rpc::Status& status) override {
    // Stored before the promise is fulfilled, because the benchmark thread reads code and
    // responses as soon as its wait returns. The promise can be set once, so a Waiter serves a
    // single call.
    code = status.code;
    done.set_value();
  }
  std::promise<void> done;
  uint64_t responses = 0;
  // Starts non-zero, since the benchmarks take 0 as success.
  int32_t code = -2;
};

// ---- unary ----

void KovaUnary(benchmark::State& state) {
  const int transport = static_cast<int>(state.range(0));
  KovaStub* stub = Peers::Get().Kova(transport);
  if (!stub) {
    state.SkipWithError("server did not come up");
    return;
  }
  TestRequestMsg request;
  request.set_payload(std::string(state.range(1), 'x'));
  // Made after the stub, so the server's process id is known and its start-up falls outside the
  // recorded calls.
  LatencyRecorder recorder(Peers::Get().KovaServerPid(transport));
  for (auto _ : state) {
    Waiter waiter;
    auto done = waiter.done.get_future();
    const auto start = std::chrono::steady_clock::now();
    stub->Echo(request, &waiter);
    // Echo reports through the observer, so this wait is what keeps a single call in flight. It
    // also keeps the Waiter, a local, alive until its status has arrived.
    done.wait();
    recorder.Add(std::chrono::steady_clock::now() - start);
    if (waiter.code != 0) {
      state.SkipWithError("call failed");
      // SkipWithError only marks the run as failed; leaving the loop is up to the caller.
      break;
    }
  }
  recorder.Report(state);
  state.SetLabel(kova::bench::kTransportNames[transport]);
}

void GrpcUnary(benchmark::State& state) {
  const int transport = static_cast<int>(state.range(0));
  GrpcEcho::Stub* stub = Peers::Get().Grpc(transport);
  if (!stub) {
    state.SkipWithError("server did not come up");
    return;
  }
  TestRequestMsg request;
  request.set_payload(std::string(state.range(1), 'x'));
  LatencyRecorder recorder(Peers::Get().GrpcServerPid(transport));
  for (auto _ : state) {
    // gRPC does not allow a context to be used for more than one call. Making it and the response
    // before the clock starts keeps their construction out of the latency.
    grpc::ClientContext context;
    TestResponseMsg response;
    const auto start = std::chrono::steady_clock::now();
    // The synchronous call returns with the final status, so no observer or extra wait is needed
    // on this side.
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

// ---- server streaming ----

void KovaWatch(benchmark::State& state) {
  const int transport = static_cast<int>(state.range(0));
  const int64_t size = state.range(1);
  const bool flow_control = state.range(2) != 0;
  const int64_t messages = kova::bench::StreamMessages(size);
  // The test service sends the whole stream at once and nothing waits for window space, so a
  // window of twice the stream measures the accounting and window updates; 0 turns it off.
  const uint64_t window = flow_control ? static_cast<uint64_t>(2 * messages * (size + 64)) : 0;
  // For 1,000 messages of 1,024 B the window would be 2 * 1000 * (1024 + 64) = 2,176,000 bytes.
  // The value is also the key of the stub, so repetitions of a load reuse the same one.
  KovaStub* stub = Peers::Get().Kova(transport, window);
  if (!stub) {
    state.SkipWithError("server did not come up");
    return;
  }
  TestRequestMsg request;
  // Tells the service how many messages to stream; the same number is checked when the stream
  // ends.
  request.set_seq(messages);
  request.set_payload(std::string(size, 'w'));
  uint64_t total = 0;
  for (auto _ : state) {
    Waiter waiter;
    auto done = waiter.done.get_future();
    stub->Watch(request, &waiter);
    done.wait();
    // The count is checked besides the status, so a stream that ends early with a good status is
    // not taken for a full one.
    if (waiter.code != 0 || waiter.responses != static_cast<uint64_t>(messages)) {
      state.SkipWithError("stream failed");
      break;
    }
    total += waiter.responses;
  }
  // The total already spans all iterations, so unlike a per-iteration count it is not multiplied
  // by state.iterations().
  state.SetItemsProcessed(total);
  state.SetBytesProcessed(total * size);
  state.SetLabel(std::string(kova::bench::kTransportNames[transport]) + (flow_control ? " flow-control" : ""));
}

void GrpcWatch(benchmark::State& state) {
  const int transport = static_cast<int>(state.range(0));
  const int64_t size = state.range(1);
  GrpcEcho::Stub* stub = Peers::Get().Grpc(transport);
  if (!stub) {
    state.SkipWithError("server did not come up");
    return;
  }
  // Derived from the payload size exactly as in KovaWatch, so both sides stream the same number of
  // messages.
  const int64_t messages = kova::bench::StreamMessages(size);
  TestRequestMsg request;
  request.set_seq(messages);
  request.set_payload(std::string(size, 'w'));
  uint64_t total = 0;
  for (auto _ : state) {
    grpc::ClientContext context;
    auto reader = stub->Watch(&context, request);
    TestResponseMsg response;
    int64_t got = 0;
    while (reader->Read(&response)) ++got;
    // Finish gives the call's final status and belongs after Read has returned false, when no
    // message is left to take.
    if (!reader->Finish().ok() || got != messages) {
      state.SkipWithError("stream failed");
      break;
    }
    total += got;
  }
  state.SetItemsProcessed(total);
  state.SetBytesProcessed(total * size);
  state.SetLabel(kova::bench::kTransportNames[transport]);
}

// Each load on each side back to back, so the two sides of a row meet the same machine load;
// every repetition of a load runs both sides again before the next load.
void RegisterAll(int repetitions) {
  for (int transport = 0; transport < 3; ++transport) {
    for (int64_t size : kova::bench::kUnarySizes) {
      // Benchmarks run in the order they are registered, so 3 repetitions run as kova, gRPC, kova,
      // gRPC, kova, gRPC. The library's own repetition setting would run one side's repetitions in
      // a row instead.
      for (int r = 0; r < repetitions; ++r) {
        // The arguments, the minimum time and the real-time setting all become part of the run's
        // name, which PrintRatios rebuilds to find the results. Changing any of them here means
        // changing the strings there.
        benchmark::RegisterBenchmark("KovaUnary", KovaUnary)->Args({transport, size})->UseRealTime()->MinTime(1.0);
        benchmark::RegisterBenchmark("GrpcUnary", GrpcUnary)->Args({transport, size})->UseRealTime()->MinTime(1.0);
      }
    }
  }
  for (int transport = 0; transport < 3; ++transport) {
    for (int64_t size : kova::bench::kStreamSizes) {
      for (int r = 0; r < repetitions; ++r) {
        // The gRPC benchmark has no flow-control argument, so one gRPC result is later compared
        // with both kova variants.
        for (int flow : {0, 1}) {
          benchmark::RegisterBenchmark("KovaWatch", KovaWatch)
              ->Args({transport, size, flow})
              ->UseRealTime()
              ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark("GrpcWatch", GrpcWatch)
            ->Args({transport, size})
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  for (int64_t size : kova::bench::kUnarySizes) {
    // Registered once per size, outside the repetition loop, so its median comes from a single
    // run. The name's ending must equal the transport's entry in kTransportNames, which the lookup
    // uses.
    benchmark::RegisterBenchmark("RawAsioEcho/tcp", RawAsioEcho<boost::asio::ip::tcp>)
        ->Arg(size)
        ->UseRealTime()
        ->MinTime(1.0);
    benchmark::RegisterBenchmark("RawAsioEcho/unix", RawAsioEcho<boost::asio::local::stream_protocol>)
        ->Arg(size)
        ->UseRealTime()
        ->MinTime(1.0);
  }
}

// The console output plus every run's counters; the ratio table takes each figure's median
// over the repetitions of a load.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double p50 = 0, p99 = 0, client_cpu = 0, server_cpu = 0, items = 0;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    // Called first so that the normal console table is still printed.
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Failed runs would pull the medians towards zero, and aggregate rows are not measurements
      // of their own.
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto counter = [&run](const char* name) {
        auto it = run.counters.find(name);
        // A missing counter reads as 0: the watch benchmarks set no latency figures here.
        // PrintRatios skips a row when the figure it would divide by is 0.
        return it == run.counters.end() ? 0.0 : static_cast<double>(it->second);
      };
      Figures f;
      f.p50 = counter("p50_us");
      f.p99 = counter("p99_us");
      f.client_cpu = counter("client_cpu_us");
      f.server_cpu = counter("server_cpu_us");
      f.items = counter("items_per_second");
      // Repetitions carry the same name, so they gather in one list.
      runs_[run.benchmark_name()].push_back(f);
    }
  }
  // The medians of a load's repetitions, or null when none of them succeeded.
  const Figures* Find(const std::string& name) {
    auto it = runs_.find(name);
    if (it == runs_.end() || it->second.empty()) return nullptr;
    const std::vector<Figures>& all = it->second;
    // Stored in a map so the returned pointer stays valid while other loads are looked up;
    // PrintRatios holds two at a time. Each figure gets its own median, so p50 and p99 may come
    // from different repetitions.
    Figures& m = medians_[name];
    m.p50 = Median(all, &Figures::p50);
    m.p99 = Median(all, &Figures::p99);
    m.client_cpu = Median(all, &Figures::client_cpu);
    m.server_cpu = Median(all, &Figures::server_cpu);
    m.items = Median(all, &Figures::items);
    return &m;
  }
  // The most repetitions any load had.
  size_t Repetitions() const {
    size_t most = 0;
    for (const auto& load : runs_) most = std::max(most, load.second.size());
    return most;
  }

 private:
  // Needs at least one value, which Find makes sure of. For 55, 40, 41 the sorted middle is 41;
  // with a fourth value of 60 the result is (41 + 55) / 2 = 48.
  static double Median(const std::vector<Figures>& all, double Figures::*field) {
    std::vector<double> values;
    for (const Figures& f : all) values.push_back(f.*field);
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }
  std::map<std::string, std::vector<Figures>> runs_;
  std::map<std::string, Figures> medians_;
};

void PrintRatios(RatioReporter& reporter) {
  std::printf("\nmedians of up to %zu repetitions per load\n", reporter.Repetitions());
  std::printf("\nunary, one call in flight: p50 kova / reference (target <= 0.85), p99, CPU per call "
              "client/server (us)\n");
  for (int t = 0; t < 3; ++t) {
    for (int64_t size : kova::bench::kUnarySizes) {
      // Must match the library's naming letter for letter. Transport 2 with 64 B gives
      // KovaUnary/2/64/min_time:1.000/real_time.
      const std::string args = "/" + std::to_string(t) + "/" + std::to_string(size) + "/min_time:1.000/real_time";
      const auto* k = reporter.Find("KovaUnary" + args);
      const auto* g = reporter.Find("GrpcUnary" + args);
      // Leaves out a row when either side has no successful run, for instance because a filter
      // excluded it, and avoids dividing by zero.
      if (!k || !g || g->p50 == 0) continue;
      std::printf("%-5s %5lld B  p50 %7.1f / %7.1f = %.2fx  p99 %7.1f / %7.1f  cpu %.1f/%.1f vs %.1f/%.1f\n",
                  kova::bench::kTransportNames[t], static_cast<long long>(size), k->p50, g->p50, k->p50 / g->p50,
                  k->p99, g->p99, k->client_cpu, k->server_cpu, g->client_cpu, g->server_cpu);
    }
  }
  std::printf("\nWatch, one stream: messages/s kova / reference (target >= 1.5)\n");
  for (int t = 0; t < 3; ++t) {
    for (int64_t size : kova::bench::kStreamSizes) {
      const std::string base = "/" + std::to_string(t) + "/" + std::to_string(size);
      // The watch loads set no minimum time, so their names have no min_time part.
      const auto* g = reporter.Find("GrpcWatch" + base + "/real_time");
      for (int flow : {0, 1}) {
        const auto* k = reporter.Find("KovaWatch" + base + "/" + std::to_string(flow) + "/real_time");
        if (!k || !g || g->items == 0) continue;
        // Throughput, so a ratio above 1 favours kova, while in the latency table above a ratio
        // below 1 does.
        std::printf("%-5s %6lld B flow-control %-3s %10.0f / %10.0f = %.2fx\n", kova::bench::kTransportNames[t],
                    static_cast<long long>(size), flow ? "on" : "off", k->items, g->items, k->items / g->items);
      }
    }
  }
  std::printf("\nkova unary against the raw asio echo of the same frame bytes: p50 (target <= 3x)\n");
  // Stops before transport 2 because the raw echo is registered for TCP and UNIX only.
  for (int t = 0; t < 2; ++t) {
    for (int64_t size : kova::bench::kUnarySizes) {
      const auto* k = reporter.Find("KovaUnary/" + std::to_string(t) + "/" + std::to_string(size) +
                                    "/min_time:1.000/real_time");
      const auto* a = reporter.Find(std::string("RawAsioEcho/") + kova::bench::kTransportNames[t] + "/" +
                                    std::to_string(size) + "/min_time:1.000/real_time");
      if (!k || !a || a->p50 == 0) continue;
      std::printf("%-5s %5lld B  %7.1f / %7.1f = %.2fx\n", kova::bench::kTransportNames[t],
                  static_cast<long long>(size), k->p50, a->p50, k->p50 / a->p50);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before anything else, so the child process becomes the server without registering or
  // running benchmarks.
  if (argc >= 3 && std::string(argv[1]) == "--grpc-server") {
    return kova::bench::RunGrpcEchoServer<GrpcEcho>(argv[2], argc >= 4 ? argv[3] : "");
  }
  kova::rpc::library_log_level = kova::bench::kCompareLogLevel;
  kova::Logger::logLevel = kova::bench::kCompareLogLevel;
  char self[4096] = {};
  // Gives the real path of the running binary however it was started. readlink adds no terminating
  // null, so the string is built from the returned length; on failure argv[0] is used.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  Peers::self = n > 0 ? std::string(self, static_cast<size_t>(n)) : argv[0];
  int repetitions = 3;
  const std::string flag = "--compare_repetitions=";
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).compare(0, flag.size(), flag) != 0) continue;
    // Text that is not a number reads as 0 and is raised to 1, so each load runs at least once.
    repetitions = std::max(1, std::atoi(argv[i] + flag.size()));
    // Moves the rest down by one, including the null that ends argv. With argc 4 and the flag at
    // index 2, entries 3 and 4 move to 2 and 3, and argc becomes 3.
    std::copy(argv + i + 1, argv + argc + 1, argv + i);  // ours, not the benchmark library's
    --argc;
    break;
  }
  // Has to follow the parsing of the repetition count and come before the run, which executes what
  // is registered by then.
  RegisterAll(repetitions);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The medians need every repetition, so the ratios are printed once all runs have been reported.
  PrintRatios(reporter);
  benchmark::Shutdown();
  return 0;
}
