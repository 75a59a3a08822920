// The stream proxy against its peers in one run: direct loopback TCP, a socat relay
// ("socat TCP-LISTEN:L,fork,reuseaddr TCP:127.0.0.1:T") and the tunnel (a frontend and a backend,
// each on its own runtime provider in this process, joined over a loopback RPC connection).
// Throughput of a 1 GiB transfer, connections per second (connect, 1 KiB each way, close),
// 1-byte ping-pong round trips (p50 and p99 of socat and the tunnel in interleaved blocks, and
// each side alone) and iperf3 in both directions.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/property_tree/ptree.hpp>

#include "bench/detail/allocation_counter.h"
#include "platform/logging/logger.h"
#include "proxy/proxy_backend.h"
#include "proxy/proxy_frontend.h"
#include "rpc/log.h"
#include "rpc/proxy_log.h"
#include "rpc/server.h"
#include "rpc/server_builder.h"
#include "runtime/asio_kova_provider.h"
#include "testing/outside_program.h"
#include "testing/proxy/bulk_peers.h"

KOVA_BENCH_COUNT_ALLOCATIONS();

namespace {

using kova::testing::BulkTarget;
using kova::testing::OutsideProgram;

std::string Tcp(uint16_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// One tunnel: its own backend runtime (towards `target`), a frontend on the shared frontend runtime.
struct Tunnel {
  Tunnel(kova::AsioKovaProvider& front_provider, uint16_t target)
      : back_provider(boost::property_tree::ptree(), "proxy-bench-b"),
        listen_port(kova::testing::FreeLoopbackPort()),
        rpc_uri(Tcp(kova::testing::FreeLoopbackPort())) {
    kova::proxy::ProxyBackend::Options options;
    options.endpoint = kova::net::Endpoint(Tcp(target));
    backend.reset(new kova::proxy::ProxyBackend(back_provider, options));
    listener.reset(back_provider.rpc().NewServerBuilder().AddListeningEndpoint(rpc_uri).BuildStarted());
    back_provider.RunAsync(2);
    frontend.reset(new kova::proxy::ProxyFrontend(front_provider));
    frontend->Start(kova::net::Endpoint(Tcp(listen_port)), kova::net::Endpoint(rpc_uri));
  }
  ~Tunnel() {
    frontend.reset();
    backend.reset();
    listener.reset();
    back_provider.StopAndWait(true);
  }
  kova::AsioKovaProvider back_provider;
  const uint16_t listen_port;
  const std::string rpc_uri;
  std::unique_ptr<kova::proxy::ProxyBackend> backend;
  std::unique_ptr<kova::rpc::Server> listener;
  std::unique_ptr<kova::proxy::ProxyFrontend> frontend;
};

struct Relay {
  explicit Relay(uint16_t target)
      : port(kova::testing::FreeLoopbackPort()),
        program({"socat", "TCP-LISTEN:" + std::to_string(port) + ",fork,reuseaddr,bind=127.0.0.1",
                 "TCP:127.0.0.1:" + std::to_string(target)}) {
    program.WaitForTcpListen(port);
  }
  const uint16_t port;
  OutsideProgram program;
};

// Everything the benchmarks run against, made once.
struct World {
  World()
      : front_provider(boost::property_tree::ptree(), "proxy-bench-a"),
        sink(BulkTarget::Count),
        echo(BulkTarget::Echo),
        iperf_port(kova::testing::FreeLoopbackPort()),
        iperf({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port)}) {
    kova::Logger::logLevel = kova::log_level::kWarning;
    front_provider.RunAsync(2);
    iperf.WaitForTcpListen(iperf_port);
    sink_tunnel.reset(new Tunnel(front_provider, sink.port()));
    echo_tunnel.reset(new Tunnel(front_provider, echo.port()));
    iperf_tunnel.reset(new Tunnel(front_provider, iperf_port));
    sink_relay.reset(new Relay(sink.port()));
    echo_relay.reset(new Relay(echo.port()));
    iperf_relay.reset(new Relay(iperf_port));
  }
  ~World() {
    sink_tunnel.reset();
    echo_tunnel.reset();
    iperf_tunnel.reset();
    front_provider.StopAndWait(true);
  }
  // 0 direct, 1 socat, 2 tunnel.
  uint16_t SinkPort(int mode) { return mode == 0 ? sink.port() : mode == 1 ? sink_relay->port : sink_tunnel->listen_port; }
  uint16_t EchoPort(int mode) { return mode == 0 ? echo.port() : mode == 1 ? echo_relay->port : echo_tunnel->listen_port; }
  uint16_t IperfPort(int mode) { return mode == 0 ? iperf_port : mode == 1 ? iperf_relay->port : iperf_tunnel->listen_port; }

  kova::AsioKovaProvider front_provider;
  BulkTarget sink;
  BulkTarget echo;
  const uint16_t iperf_port;
  OutsideProgram iperf;
  std::unique_ptr<Tunnel> sink_tunnel, echo_tunnel, iperf_tunnel;
  std::unique_ptr<Relay> sink_relay, echo_relay, iperf_relay;
};

// Made on first use, torn down by main after the run (its relays and iperf3 server stopped).
std::unique_ptr<World> the_world;
World& world() {
  if (!the_world) the_world.reset(new World());
  return *the_world;
}

const char* ModeName(int mode) { return mode == 0 ? "direct" : mode == 1 ? "socat" : "tunnel"; }

bool ReadExactly(int fd, char* data, size_t size) {
  size_t have = 0;
  while (have < size) {
    const ssize_t n = ::recv(fd, data + have, size - have, 0);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return true;
}

void BM_Throughput1GiB(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  World& w = world();
  const uint64_t size = 1ull << 30;
  for (auto _ : state) {
    const size_t before = w.sink.received().size();
    const int fd = kova::testing::ConnectLoopback(w.SinkPort(mode));
    if (fd < 0 || !kova::testing::WriteBulk(fd, size)) {
      state.SkipWithError("write failed");
      break;
    }
    ::close(fd);
    if (!w.sink.WaitReceived(before + 1, std::chrono::minutes(5)) || w.sink.received()[before].bytes != size) {
      state.SkipWithError("the sink did not get everything");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetLabel(ModeName(mode));
}
BENCHMARK(BM_Throughput1GiB)->Arg(0)->Arg(1)->Arg(2)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConnectionsPerSecond(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  World& w = world();
  std::string request(1024, 'r');
  std::vector<char> answer(1024);
  for (auto _ : state) {
    const int fd = kova::testing::ConnectLoopback(w.EchoPort(mode));
    if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != 1024 ||
        !ReadExactly(fd, answer.data(), answer.size())) {
      state.SkipWithError("exchange failed");
      if (fd >= 0) ::close(fd);
      break;
    }
    ::close(fd);
  }
  state.counters["conn/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(ModeName(mode));
}
BENCHMARK(BM_ConnectionsPerSecond)->Arg(1)->Arg(2)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One timed round trip of one byte on `fd`, in microseconds; below 0 on an error.
double PingOnce(int fd) {
  char byte = 'p';
  const auto start = std::chrono::steady_clock::now();
  if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1 || !ReadExactly(fd, &byte, 1)) return -1;
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// Round trips on one new connection to `port`, after `warmup` untimed ones; false on an error.
bool PingPong(uint16_t port, int warmup, int pings, std::vector<double>* samples) {
  const int fd = kova::testing::ConnectLoopback(port);
  if (fd < 0) return false;
  bool ok = true;
  for (int i = 0; ok && i < warmup + pings; ++i) {
    const double us = PingOnce(fd);
    ok = us >= 0;
    if (ok && i >= warmup) samples->push_back(us);
  }
  ::close(fd);
  return ok;
}

// This process's CPU time (user and system) in microseconds and its context switches so far.
struct ProcessUsage {
  double cpu_us = 0;
  double switches = 0;
  static ProcessUsage Now() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    ProcessUsage now;
    now.cpu_us = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    now.switches = static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
    return now;
  }
};

// The value at `fraction` of the sorted samples (0.5: the median).
double Quantile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<size_t>(static_cast<double>(samples.size()) * fraction))];
}

// One side alone (1 socat, 2 tunnel), for profiling it: p50, p99 and the process's allocations
// per round trip (with the tunnel: both of its ends; socat is another process).
void BM_PingPong1ByteAlone(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  World& w = world();
  const int fd = kova::testing::ConnectLoopback(w.EchoPort(mode));
  std::vector<double> samples;
  for (int i = 0; fd >= 0 && i < 200; ++i) PingOnce(fd);  // warm-up
  kova::bench::AllocationScope allocations(state);
  for (auto _ : state) {
    const double us = fd < 0 ? -1 : PingOnce(fd);
    if (us < 0) {
      state.SkipWithError("ping failed");
      break;
    }
    samples.push_back(us);
  }
  allocations.Report();
  if (fd >= 0) ::close(fd);
  state.counters["p50_us"] = Quantile(samples, 0.5);
  state.counters["p99_us"] = Quantile(samples, 0.99);
  state.SetLabel(ModeName(mode));
}
BENCHMARK(BM_PingPong1ByteAlone)->Arg(1)->Arg(2)->Iterations(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The comparison: 1-byte round trips through socat and through the tunnel to the same echo
// target from the same client, in alternating blocks (each on a fresh connection, warmed up;
// which side goes first swaps every round, so a change in the machine's load hits both). Each
// side's p50 and p99 are the medians of its blocks' p50 and p99; the ratios are tunnel / socat.
// Per round trip: this process's allocations, CPU time and context switches. With socat they
// are the client's and the echo target's alone (socat is another process); with the tunnel both
// of its ends come on top.
void BM_PingPong1Byte(benchmark::State& state) {
  constexpr int kRounds = 5;
  constexpr int kWarmup = 200;
  constexpr int kPings = 4000;
  World& w = world();
  std::vector<double> p50[2], p99[2], ratios;
  uint64_t tunnel_allocations = 0;
  double cpu_us[2] = {0, 0}, switches[2] = {0, 0};
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      double round_p50[2] = {0, 0};
      for (int turn = 0; turn < 2; ++turn) {
        const int side = (round + turn) % 2;  // 0 socat, 1 tunnel
        std::vector<double> samples;
        const uint64_t before = kova::bench::ProcessAllocations();
        const ProcessUsage usage = ProcessUsage::Now();
        if (!PingPong(w.EchoPort(side + 1), kWarmup, kPings, &samples)) {
          state.SkipWithError("ping failed");
          return;
        }
        const ProcessUsage after = ProcessUsage::Now();
        cpu_us[side] += after.cpu_us - usage.cpu_us;
        switches[side] += after.switches - usage.switches;
        if (side == 1) tunnel_allocations += kova::bench::ProcessAllocations() - before;
        round_p50[side] = Quantile(samples, 0.5);
        p50[side].push_back(round_p50[side]);
        p99[side].push_back(Quantile(samples, 0.99));
      }
      ratios.push_back(round_p50[1] / round_p50[0]);
    }
  }
  const double socat_p50 = Quantile(p50[0], 0.5), tunnel_p50 = Quantile(p50[1], 0.5);
  state.counters["socat_p50_us"] = socat_p50;
  state.counters["tunnel_p50_us"] = tunnel_p50;
  state.counters["socat_p99_us"] = Quantile(p99[0], 0.5);
  state.counters["tunnel_p99_us"] = Quantile(p99[1], 0.5);
  state.counters["p50_ratio"] = tunnel_p50 / socat_p50;
  // The median of each round's own ratio: the pairs ran next to each other.
  state.counters["p50_ratio_paired"] = Quantile(ratios, 0.5);
  const double round_trips = static_cast<double>(p50[1].size()) * (kWarmup + kPings);
  state.counters["tunnel_allocs/rt"] = static_cast<double>(tunnel_allocations) / round_trips;
  state.counters["socat_cpu_us/rt"] = cpu_us[0] / round_trips;
  state.counters["tunnel_cpu_us/rt"] = cpu_us[1] / round_trips;
  state.counters["socat_csw/rt"] = switches[0] / round_trips;
  state.counters["tunnel_csw/rt"] = switches[1] / round_trips;
}
BENCHMARK(BM_PingPong1Byte)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// iperf3 for 5 s; the receiver's rate from its JSON report.
void BM_Iperf3(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const bool reverse = state.range(1) != 0;
  World& w = world();
  double bits = 0;
  for (auto _ : state) {
    std::vector<std::string> argv = {"iperf3", "-c", "127.0.0.1", "-p", std::to_string(w.IperfPort(mode)), "-t", "5", "-J"};
    if (reverse) argv.push_back("-R");
    OutsideProgram client(argv);
    if (!client.WaitForExit(std::chrono::seconds(60))) {
      state.SkipWithError("iperf3 did not finish");
      break;
    }
    const std::string output = client.Output();
    static const std::regex received("\"sum_received\"\\s*:\\s*\\{[^}]*\"bits_per_second\"\\s*:\\s*([0-9.e+]+)");
    std::smatch match;
    if (!std::regex_search(output, match, received)) {
      state.SkipWithError("no iperf3 report");
      break;
    }
    bits = std::stod(match[1]);
  }
  state.counters["Gbit/s"] = bits / 1e9;
  state.SetLabel(std::string(ModeName(mode)) + (reverse ? " -R" : ""));
}
BENCHMARK(BM_Iperf3)->ArgsProduct({{0, 1, 2}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The high-water mark of a process's resident memory, in KiB (0 when unknown).
long PeakRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A client reading 64 KiB/s for 10 s while the target sends 512 MiB as fast as it can (capped so
// that the unbounded queues cannot take the shared machine's memory), through the tunnel's two
// daemon processes or through one socat relay process; the peak RSS of each relaying process.
void BM_PeakRssSlowReader(benchmark::State& state) {
  const bool tunnel = state.range(0) != 0;
  BulkTarget source(BulkTarget::Source, 512ull << 20);
  const uint16_t listen_port = kova::testing::FreeLoopbackPort();
  const std::string rpc_uri = Tcp(kova::testing::FreeLoopbackPort());
  std::vector<std::unique_ptr<OutsideProgram>> relays;
  if (tunnel) {
    relays.emplace_back(new OutsideProgram({KOVA_PROXY_DAEMON, "backend", Tcp(source.port()), rpc_uri}));
    relays.back()->WaitForOutput("listening");
    relays.emplace_back(new OutsideProgram({KOVA_PROXY_DAEMON, "frontend", Tcp(listen_port), rpc_uri}));
  } else {
    relays.emplace_back(new OutsideProgram({"socat", "TCP-LISTEN:" + std::to_string(listen_port) + ",reuseaddr,bind=127.0.0.1",
                                            "TCP:127.0.0.1:" + std::to_string(source.port())}));
  }
  relays.back()->WaitForTcpListen(listen_port);
  for (auto _ : state) {
    const int fd = kova::testing::ConnectLoopback(listen_port);
    kova::testing::SendRequest(fd);
    std::vector<char> buffer(64 << 10);
    const auto start = std::chrono::steady_clock::now();
    for (int second = 0; second < 10; ++second) {
      ReadExactly(fd, buffer.data(), buffer.size());
      std::this_thread::sleep_until(start + std::chrono::seconds(second + 1));  // the reader's pace
    }
    for (size_t i = 0; i < relays.size(); ++i) {
      state.counters[relays.size() == 1 ? "socat_MiB" : (i == 0 ? "backend_MiB" : "frontend_MiB")] =
          static_cast<double>(PeakRssKiB(relays[i]->pid())) / 1024.0;
    }
    ::close(fd);
  }
  state.SetLabel(tunnel ? "tunnel" : "socat");
}
BENCHMARK(BM_PeakRssSlowReader)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  the_world.reset();
  return 0;
}
