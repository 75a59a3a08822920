// The RPC connection base and its watchers measured beside their plain baselines:
//   - Retain + Unretain on a connection that stays retained (no timer involved) against a
//     std::mutex lock/unlock around an increment, once and twice (the pair takes the lock twice);
//   - RpcKeepAlive::OnDataMsgReceived in MONITOR (every received frame) against a bare
//     std::chrono::steady_clock::now();
//   - heap bytes of 10,000 idle keep-alives (one armed timer each) on one AsioTimerFactory against
//     10,000 bare one-shot timers, and the same with a ping beside each keep-alive.
// Memory is the malloc arena's in-use bytes before and after (glibc mallinfo2), reported as
// counters of a single-iteration run.
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "bench/detail/null_log_sink.h"
#include "common/dispatcher.h"
#include "common/timer.h"
#include "rpc/connection.h"
#include "rpc/rpc_keep_alive.h"
#include "rpc/rpc_ping.h"

namespace {

// The least a connection must be: everything answers at once.
class IdleConnection : public kova::rpc::Connection {
 public:
  explicit IdleConnection(uint32_t id) : kova::rpc::Connection(id, kova::rpc::ConnectionPriority::Normal) {}
  kova::rpc::Status Send(kova::rpc::KovaRpcMessage&, kova::rpc::RpcStreamPriority) override {
    return kova::rpc::Status(kova::rpc::Status::SUCCESS);
  }
  bool RegisterChannel(const boost::shared_ptr<kova::rpc::RpcChannel>&) override { return true; }
  void UnregisterChannel(const boost::shared_ptr<kova::rpc::RpcChannel>&) override {}
  const kova::net::Endpoint& GetRemoteEndpoint() const override { return endpoint_; }
  kova::net::PeerAuthentication GetRemoteAuthentication() const override { return {}; }
  kova::rpc::ConnectionInfo GetInfo() const override { return {}; }
  void Close(kova::rpc::CloseReason) override {}
  bool RegisterOnClose(const boost::function<void(kova::rpc::CloseReason)>&) override { return true; }
  void SetRpcVersion(ostrim::kova::rpc::RpcVersion) override {}
  boost::shared_ptr<kova::Timer> ScheduleClose() override { return {}; }

 private:
  kova::net::Endpoint endpoint_;
};

void BM_RetainUnretain(benchmark::State& state) {
  IdleConnection connection(1);
  connection.Retain();  // the pair never reaches 0
  for (auto _ : state) {
    connection.Retain();
    connection.Unretain();
  }
  connection.Unretain();
}
BENCHMARK(BM_RetainUnretain);

void BM_MutexIncrement(benchmark::State& state) {
  std::mutex mutex;
  uint32_t count = 1;
  for (auto _ : state) {
    mutex.lock();
    ++count;
    mutex.unlock();
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_MutexIncrement);

void BM_MutexIncrementDecrement(benchmark::State& state) {
  std::mutex mutex;
  uint32_t count = 1;
  for (auto _ : state) {
    mutex.lock();
    ++count;
    mutex.unlock();
    benchmark::DoNotOptimize(count);
    mutex.lock();
    --count;
    mutex.unlock();
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_MutexIncrementDecrement);

std::string Suffix(uint32_t id) { return "[" + std::to_string(id) + " to tcp://10.0.0.1:1234]"; }

void BM_OnDataMsgReceived(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  boost::asio::io_context io;
  kova::AsioDispatcher dispatcher(io);
  kova::AsioTimerFactory timers(io);
  auto connection = boost::make_shared<IdleConnection>(1);
  auto keep_alive = boost::make_shared<kova::rpc::RpcKeepAlive>(connection, timers, dispatcher, nullptr,
                                                                kova::rpc::RpcKeepaliveOptions(), Suffix(1));
  keep_alive->Run();
  for (auto _ : state) keep_alive->OnDataMsgReceived();
}
BENCHMARK(BM_OnDataMsgReceived);

void BM_SteadyClockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_SteadyClockNow);

constexpr int kIdle = 10000;

size_t HeapInUse() { return mallinfo2().uordblks; }

void Report(benchmark::State& state, size_t before, size_t after) {
  state.counters["bytes_total"] = static_cast<double>(after - before);
  state.counters["bytes_each"] = static_cast<double>(after - before) / kIdle;
}

void BM_MemoryBareTimers(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::io_context io;
    kova::AsioTimerFactory timers(io);
    std::vector<boost::shared_ptr<kova::Timer>> kept;
    kept.reserve(kIdle);
    const size_t before = HeapInUse();
    for (int i = 0; i < kIdle; ++i) kept.push_back(timers.Schedule(std::chrono::seconds(60), [] {}));
    Report(state, before, HeapInUse());
  }
}
BENCHMARK(BM_MemoryBareTimers)->Iterations(1);

// Argument 1: a ping beside every keep-alive. The connections are made before measuring: they
// belong to the RPC connection, not to its watchers.
void BM_MemoryIdleKeepAlives(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  const bool with_ping = state.range(0) == 1;
  kova::rpc::RpcPingOptions ping_options;
  ping_options.enabled = true;
  for (auto _ : state) {
    boost::asio::io_context io;
    kova::AsioDispatcher dispatcher(io);
    kova::AsioTimerFactory timers(io);
    std::vector<boost::shared_ptr<IdleConnection>> connections;
    for (int i = 0; i < kIdle; ++i) connections.push_back(boost::make_shared<IdleConnection>(i));
    std::vector<boost::shared_ptr<kova::rpc::RpcKeepAlive>> keep_alives;
    std::vector<boost::shared_ptr<kova::rpc::RpcPing>> pings;
    keep_alives.reserve(kIdle);
    pings.reserve(kIdle);
    const size_t before = HeapInUse();
    for (int i = 0; i < kIdle; ++i) {
      keep_alives.push_back(boost::make_shared<kova::rpc::RpcKeepAlive>(
          connections[i], timers, dispatcher, nullptr, kova::rpc::RpcKeepaliveOptions(), Suffix(i)));
      keep_alives.back()->Run();
      if (with_ping) {
        pings.push_back(boost::make_shared<kova::rpc::RpcPing>(connections[i], timers, dispatcher, nullptr,
                                                               ping_options, Suffix(i)));
        pings.back()->Run();
      }
    }
    // The pings' first requests go out, which arms their period timers.
    if (with_ping) io.poll();
    Report(state, before, HeapInUse());
  }
}
BENCHMARK(BM_MemoryIdleKeepAlives)->Arg(0)->Arg(1)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
