// Shared by the two RPC comparison benchmarks (kova's generated EchoTest stubs and the reference
// RPC stack over the same messages): the loads both run, latency percentiles, and the CPU time
// of this process and of the server process, so both binaries report the same counters.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/logging/logger.h"

namespace kova {
namespace bench {

// Unary payload sizes and server-streaming message sizes (bytes) and counts per stream.
constexpr int64_t kUnarySizes[] = {64, 1024};
constexpr int64_t kStreamSizes[] = {64, 1024, 65536};
inline int64_t StreamMessages(int64_t size) { return size >= 65536 ? 2000 : 50000; }

// The log level of the benchmark process and of the kova echo server it starts: a server at
// another level would pay for log lines (and the benchmark for reading them) the client skips.
constexpr LibraryLogLevel kCompareLogLevel = log_level::kError;

// Transports by index: 0 TCP, 1 UNIX, 2 TLS 1.3 over TCP.
constexpr const char* kTransportNames[] = {"tcp", "unix", "tls"};

// CPU seconds (user + system) of this process.
inline double SelfCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of another process, from /proc/<pid>/stat (0 when it cannot be read).
inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0;
  unsigned long stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Collects per-call latencies and the CPU of both processes over one benchmark run.
class LatencyRecorder {
 public:
  explicit LatencyRecorder(pid_t server) : server_(server), self_start_(SelfCpuSeconds()),
                                           server_start_(ProcessCpuSeconds(server)) {
    samples_.reserve(1 << 16);
  }
  void Add(std::chrono::nanoseconds latency) { samples_.push_back(latency.count()); }
  // Counters: p50_us, p99_us, client_cpu_us and server_cpu_us per call.
  void Report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    auto at = [this](double q) {
      return samples_[std::min(samples_.size() - 1, static_cast<size_t>(q * samples_.size()))] / 1e3;
    };
    const double calls = static_cast<double>(samples_.size());
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["client_cpu_us"] = (SelfCpuSeconds() - self_start_) * 1e6 / calls;
    state.counters["server_cpu_us"] = (ProcessCpuSeconds(server_) - server_start_) * 1e6 / calls;
  }

 private:
  pid_t server_;
  double self_start_;
  double server_start_;
  std::vector<int64_t> samples_;
};

}  // namespace bench
}  // namespace kova
