// The runtime provider against its peers, side by side in one run:
// - post-to-run latency on the user dispatcher of a running provider, against a bare
//   io_context post to one thread running the loop;
// - health Echo round trips (64 B and 1 KiB, one call in flight, tcp://127.0.0.1) to the health
//   server program, against a raw asio TCP ping-pong of the same payload size with the same
//   program;
// - building and destroying a provider, against building and destroying the same parts by hand.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/property_tree/ptree.hpp>

#include "bench/detail/null_log_sink.h"
#include "bench/detail/rpc_compare.h"
#include "ostrim/kova/daemon.kova.pb.h"
#include "rpc/asio_kova_rpc_provider.h"
#include "runtime/asio_kova_provider.h"
#include "testing/outside_program.h"
#include "testing/rpc/rpc_test_stack.h"

namespace {

using kova::bench::LatencyRecorder;
using ostrim::kova::daemon::DaemonHealth;
using ostrim::kova::daemon::EchoMsg;

kova::AsioKovaProvider::Options QuietOptions() {
  kova::AsioKovaProvider::Options options;
  options.stop_on_signals = false;
  options.livecore_on_block = false;
  options.io_context = nullptr;
  return options;
}

// ---------------------------------------------------------------------------------------------
// Post to run

void ProviderPostToRun(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  kova::AsioKovaProvider provider(QuietOptions(), "bench");
  // One thread, to match the single loop thread of the bare io_context peer.
  provider.RunAsync(1);
  std::atomic<bool> ran{false};
  for (auto _ : state) {
    // Relaxed is enough for the reset, since handing over the task orders it before the task runs.
    // The release store in the task pairs with the acquire load in the wait below.
    ran.store(false, std::memory_order_relaxed);
    provider.dispatcher().Post([&ran] { ran.store(true, std::memory_order_release); });
    // Spins rather than blocks, so the figure holds the time from post to run and not the cost of
    // waking this thread as well.
    while (!ran.load(std::memory_order_acquire)) {
    }
  }
  provider.StopAndWait(true);
}

void BareAsioPostToRun(benchmark::State& state) {
  boost::asio::io_context io;
  // Keeps run() from returning while the queue is empty, which it is between any two posts.
  auto guard = boost::asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  std::atomic<bool> ran{false};
  for (auto _ : state) {
    ran.store(false, std::memory_order_relaxed);
    boost::asio::post(io, [&ran] { ran.store(true, std::memory_order_release); });
    while (!ran.load(std::memory_order_acquire)) {
    }
  }
  // The thread has to be joined before io is destroyed, because its loop runs on that object by
  // reference.
  guard.reset();
  io.stop();
  loop.join();
}

// ---------------------------------------------------------------------------------------------
// Health Echo against a raw ping-pong, both with the health server program

struct HealthServer {
  // Starts the server program and learns its ports. If it never reports that it is listening, the
  // constructor returns early with no stub and both raw ports at zero; the benchmarks test for
  // this and skip.
  HealthServer() {
    port = kova::testing::FreeLoopbackPort();
    server.reset(new kova::testing::OutsideProgram(
        {KOVA_DAEMON_HEALTH_SERVER, "--raw-echo", "64", "--raw-echo", "1024", "tcp://127.0.0.1:" + std::to_string(port)}));
    if (!server->WaitForOutput("listening") || !server->WaitForTcpListen(port)) return;
    stub = client.MakeStub<DaemonHealth::Stub>("tcp://127.0.0.1:" + std::to_string(port));
    // Picks the raw echo ports out of the program's output. With "raw 64 40001" the word "raw" is
    // matched, then 64 and 40001 are read and raw64 becomes 40001; any size other than 64 is
    // stored in raw1024. Other words are passed over. The output is read once, so these entries
    // have to be printed before the waits above succeed.
    std::istringstream lines(server->Output());
    std::string word;
    while (lines >> word) {
      if (word != "raw") continue;
      size_t size = 0;
      unsigned raw_port = 0;
      lines >> size >> raw_port;
      (size == 64 ? raw64 : raw1024) = static_cast<uint16_t>(raw_port);
    }
  }
  // Started on first use and shared by both echo benchmarks, so they talk to the same server
  // process.
  static HealthServer& Get() {
    static HealthServer instance;
    return instance;
  }
  // Declared first, so logging stays quiet while the other members are built and until they are
  // gone.
  kova::bench::QuietLogs quiet;
  uint16_t port = 0;
  uint16_t raw64 = 0;
  uint16_t raw1024 = 0;
  // Declared before the client and the stub, so the server process outlasts both during
  // destruction.
  std::unique_ptr<kova::testing::OutsideProgram> server;
  kova::testing::RpcTestStack client{1};
  boost::optional<DaemonHealth::Stub> stub;
};

// Turns one asynchronous call into something to wait on. A promise can be fulfilled only once, so
// each call needs a new waiter.
class EchoWaiter : public kova::rpc::CallObserver<EchoMsg> {
 public:
  void Next(const EchoMsg&) override {}
  void CallStatus(const kova::rpc::Status& status) override {
    // Written before the promise is fulfilled, so the thread that waits on the future can read it
    // without a lock.
    code = status.code;
    done.set_value();
  }
  std::promise<void> done;
  int32_t code = -2;
};

void HealthEcho(benchmark::State& state) {
  HealthServer& peer = HealthServer::Get();
  if (!peer.stub) {
    state.SkipWithError("no health server");
    return;
  }
  EchoMsg request;
  request.set_text(std::string(state.range(0), 'x'));
  LatencyRecorder recorder(peer.server->pid());
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    EchoWaiter waiter;
    std::future<void> done = waiter.done.get_future();
    // The round trip ends with the call's status, not with the reply message, which Next()
    // ignores. The waiter is on the stack and has to stay there until done.wait() returns.
    peer.stub->Echo(request, &waiter);
    done.wait();
    recorder.Add(std::chrono::steady_clock::now() - start);
    if (waiter.code != 0) {
      // SkipWithError only marks the run as failed; leaving the loop is up to the code, hence the
      // break.
      state.SkipWithError("echo failed");
      break;
    }
  }
  recorder.Report(state);
}

void RawTcpPingPong(benchmark::State& state) {
  HealthServer& peer = HealthServer::Get();
  const uint16_t port = state.range(0) == 64 ? peer.raw64 : peer.raw1024;
  if (port == 0) {
    state.SkipWithError("no raw echo");
    return;
  }
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  // Turns off Nagle's algorithm, so a small payload is sent at once and not held back to be merged
  // with later data.
  socket.set_option(boost::asio::ip::tcp::no_delay(true));
  std::vector<uint8_t> payload(state.range(0), 'x');
  LatencyRecorder recorder(peer.server->pid());
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Both calls block until the whole payload has moved, so one pass is one full round trip even
    // if TCP splits the data. The echo is read back into the same buffer, ready for the next
    // write.
    boost::asio::write(socket, boost::asio::buffer(payload));
    boost::asio::read(socket, boost::asio::buffer(payload));
    recorder.Add(std::chrono::steady_clock::now() - start);
  }
  recorder.Report(state);
}

// ---------------------------------------------------------------------------------------------
// Construction and destruction

void ProviderBuildAndDestroy(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  for (auto _ : state) {
    // Destroyed at the end of each pass, so the destructor is timed along with the constructor.
    kova::AsioKovaProvider provider(QuietOptions(), "bench");
    benchmark::DoNotOptimize(&provider);
  }
}

void PartsByHand(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  const boost::property_tree::ptree config;
  for (auto _ : state) {
    kova::AsioDispatcher user;
    kova::AsioTimerFactory user_timers(user.io_service());
    kova::AsioDispatcher internal;
    kova::AsioTimerFactory internal_timers(internal.io_service());
    // Only the internal dispatcher gets a thread; the user dispatcher is built but never run.
    internal.RunAsync(1);
    kova::metrics::MetricRegistry registry;
    {
      // The builder lives just long enough for the registry to be assigned from it, and is gone
      // before the registry is used.
      kova::metrics::MetricRegistryBuilder builder(internal_timers);
      builder.set_io_service(internal.io_service());
      registry = builder;
    }
    std::shared_ptr<kova::net::NetProvider> net = kova::net::make_NetProvider(internal, internal_timers);
    std::unique_ptr<kova::rpc::AsioKovaRpcProvider> rpc(
        new kova::rpc::AsioKovaRpcProvider(user, internal, internal_timers, registry, net->transport(), config));
    // Shutdown happens while the internal thread still runs, so work it triggers there can
    // complete. Then the thread is stopped, and rpc is released before net because it was built on
    // net's transport.
    registry.Shutdown();
    rpc->Shutdown();
    net->Shutdown();
    internal.StopAndWait(false);
    rpc.reset();
    net.reset();
  }
}

BENCHMARK(ProviderPostToRun)->UseRealTime();
BENCHMARK(BareAsioPostToRun)->UseRealTime();
BENCHMARK(HealthEcho)->Arg(64)->Arg(1024)->UseRealTime()->MinTime(1.0);
// The sizes have to match the --raw-echo arguments given to the server; any size but 64 is sent to
// the port meant for 1024.
BENCHMARK(RawTcpPingPong)->Arg(64)->Arg(1024)->UseRealTime()->MinTime(1.0);
BENCHMARK(ProviderBuildAndDestroy)->UseRealTime();
BENCHMARK(PartsByHand)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
