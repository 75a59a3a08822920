// Exporter throughput, side by side with plain peers moving the same bytes:
// - TextExporter: reports handed to Process and written through the rotating file into a
//   temporary directory, against one fwrite per report of the same serialised bytes there;
// - GulvaneExporter: reports sent to a loopback LineSink, against socat sending a file of the
//   same lines to another LineSink.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "bench/detail/metrics_report.h"
#include "common/dispatcher.h"
#include "common/timer.h"
#include "metrics/metric_key.h"
#include "net/net_provider.h"
#include "ostrim/kova/metrics.pb.h"
#include "runtime/gulvane_exporter.h"
#include "runtime/text_exporter.h"
#include "testing/metrics/line_sink.h"

namespace {

using ostrim::kova::metrics::MetricsReportMsg;

// The batch size of all four benchmarks. The exporter's queue limit, the byte count awaited at the
// sink and the length of socat's input file all follow from it.
constexpr int kReports = 100;  // per iteration

// A report of 100 values, the size a daemon typically sends.
const MetricsReportMsg& Report() {
  static const MetricsReportMsg report = kova::bench::MakeMetricsReport(10, 10);
  return report;
}

// Copies the bytes by explicit size, so the string stays valid after the buffer is released.
std::string AsString(const boost::intrusive_ptr<kova::SharedBuffer>& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer->data()), buffer->size());
}

// A uniquely named directory, removed with its contents on destruction. The benchmarks declare it
// first so that it is destroyed last, after the exporter that was given a path inside it.
struct TempDir {
  TempDir() : path(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("kova-bench-%%%%%%")) {
    boost::filesystem::create_directories(path);
  }
  ~TempDir() { boost::filesystem::remove_all(path); }
  boost::filesystem::path path;
};

void BM_TextExporterToFiles(benchmark::State& state) {
  TempDir dir;
  boost::asio::io_context io;
  kova::AsioDispatcher dispatcher(io);
  boost::intrusive_ptr<kova::metrics::MetricKey> root(new kova::metrics::MetricKey("/"));
  kova::metrics::AsyncFileExporter::Options options(dir.path / "out" / "t.txt");
  options.file.store.min_free_space = 0;
  options.file.store.max_size = 64ull << 20;  // the store trims old files as it goes
  // The baseline loop below repeats this 8 MiB limit by hand; change both together or the two stop
  // being comparable.
  options.file.file.rotation_policy.max_size = 8ull << 20;
  auto exporter = boost::make_shared<kova::metrics::TextExporter>(options, dispatcher, *root,
                                                                   kova::metrics::tags("type", "text"));
  // Serialised once outside the timing just to learn the size. Every report is the same message,
  // so the byte rate can be worked out from this one number.
  const size_t bytes = exporter->serialize(Report())->size();
  for (auto _ : state) {
    for (int i = 0; i < kReports; ++i) exporter->Process(Report());
    // A run that ends for lack of work leaves the io_context stopped, and another run would return
    // at once without writing anything. Callbacks posted while it is stopped are kept, so
    // restarting after Process loses none.
    io.restart();
    io.run();  // the posted callback writes every queued report, then the loop runs dry
  }
  state.SetItemsProcessed(state.iterations() * kReports);
  state.SetBytesProcessed(state.iterations() * kReports * bytes);
}

void BM_FwriteLoopToFiles(benchmark::State& state) {
  TempDir dir;
  boost::asio::io_context io;
  kova::AsioDispatcher dispatcher(io);
  boost::intrusive_ptr<kova::metrics::MetricKey> root(new kova::metrics::MetricKey("/"));
  // Needed only for its serializer, so that both sides write identical bytes; its io_context is
  // never run.
  auto exporter = boost::make_shared<kova::metrics::TextExporter>(
      kova::metrics::AsyncFileExporter::Options(dir.path / "t.txt"), dispatcher, *root,
      kova::metrics::tags("type", "text"));
  const std::string lines = AsString(exporter->serialize(Report()));
  const std::string file = (dir.path / "plain.txt").string();
  FILE* out = std::fopen(file.c_str(), "wb");
  size_t in_file = 0;
  for (auto _ : state) {
    for (int i = 0; i < kReports; ++i) {
      // The size is tested before the write, so a file may pass the limit by less than one report.
      // With reports of 5,000 bytes, 1,677 of them make 8,385,000, still below 8,388,608, so one
      // more is written before the change.
      if (in_file >= (8u << 20)) {  // start a new file at the same size as the exporter
        std::fclose(out);
        // Opening the same name for writing truncates it, so this side keeps one file on disk at
        // most.
        out = std::fopen(file.c_str(), "wb");
        in_file = 0;
      }
      in_file += std::fwrite(lines.data(), 1, lines.size(), out);
    }
  }
  std::fclose(out);
  state.SetItemsProcessed(state.iterations() * kReports);
  state.SetBytesProcessed(state.iterations() * kReports * lines.size());
}

// Polls until at least this many bytes have arrived, or gives up after 30 seconds. It yields
// instead of sleeping, so that a sleep interval does not round up the measured time.
bool WaitForBytes(const kova::testing::LineSink& sink, size_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sink.ReceivedSize() < bytes) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void BM_LineExporterToSink(benchmark::State& state) {
  kova::testing::LineSink sink;
  kova::AsioDispatcher dispatcher;
  kova::AsioTimerFactory timers(dispatcher.io_service());
  auto net = kova::net::make_NetProvider(dispatcher, timers);
  boost::intrusive_ptr<kova::metrics::MetricKey> root(new kova::metrics::MetricKey("/"));
  kova::metrics::AsyncNetExporter::Options options;
  options.endpoint = kova::net::Endpoint(sink.endpoint());
  options.max_report_queue_size = kReports + 1;  // nothing is discarded while one batch is queued
  auto exporter = boost::make_shared<kova::metrics::GulvaneExporter>(options, timers, *net, *root,
                                                                      kova::metrics::tags("type", "gulvane"));
  const size_t bytes = exporter->serialize(Report())->size();
  dispatcher.RunAsync(1);
  exporter->Connect();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Connecting is kept out of the timing. If the ten seconds run out the code still goes on, and
  // the byte check in the loop then reports the failure.
  while (exporter->state() != kova::metrics::AsyncNetExporter::State::Connected &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  for (auto _ : state) {
    // Clearing here is sound because the previous iteration waited for its whole batch, so no late
    // bytes of it can be counted towards this one. The same wait keeps batches from piling up in
    // the exporter's queue.
    sink.ClearReceived();
    for (int i = 0; i < kReports; ++i) exporter->Process(Report());
    if (!WaitForBytes(sink, kReports * bytes)) {
      state.SkipWithError("the sink did not receive every line");
      break;
    }
  }
  // The exporter is let go while the dispatcher still runs, and the dispatcher is stopped before
  // the network provider and timers go out of scope.
  exporter.reset();
  dispatcher.StopAndWait(true);
  state.SetBytesProcessed(state.iterations() * kReports * bytes);
}

void BM_SocatFileToSink(benchmark::State& state) {
  TempDir dir;
  kova::testing::LineSink sink;
  boost::asio::io_context io;
  kova::AsioDispatcher dispatcher(io);
  kova::AsioTimerFactory timers(io);
  auto net = kova::net::make_NetProvider(dispatcher, timers);
  boost::intrusive_ptr<kova::metrics::MetricKey> root(new kova::metrics::MetricKey("/"));
  kova::metrics::GulvaneExporter exporter(kova::metrics::AsyncNetExporter::Options(), timers, *net, *root,
                                          kova::metrics::tags("type", "gulvane"));
  const std::string lines = AsString(exporter.serialize(Report()));
  const std::string file = (dir.path / "lines.txt").string();
  {
    // The whole batch is written and closed before the loop, so socat finds a complete file and
    // its creation is not timed.
    FILE* out = std::fopen(file.c_str(), "wb");
    for (int i = 0; i < kReports; ++i) std::fwrite(lines.data(), 1, lines.size(), out);
    std::fclose(out);
  }
  // -u makes the transfer one way, from file to socket. Each iteration also pays for a shell, a
  // new socat process and a new connection, whereas the exporter keeps its connection across
  // iterations.
  const std::string command =
      "socat -u OPEN:" + file + " TCP:127.0.0.1:" + std::to_string(sink.port()) + " >/dev/null 2>&1";
  for (auto _ : state) {
    sink.ClearReceived();
    // A failed command skips the wait, so a missing socat is reported at once and not after 30
    // seconds. The wait is still needed on success, as socat can exit before the sink has read
    // everything.
    if (std::system(command.c_str()) != 0 || !WaitForBytes(sink, kReports * lines.size())) {
      state.SkipWithError("socat did not deliver the file (is socat installed?)");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kReports * lines.size());
}

}  // namespace

// Wall-clock time is used because much of the work happens outside the benchmark thread's CPU
// time: in disk writes, on the dispatcher's side, or in the socat process.
BENCHMARK(BM_TextExporterToFiles)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FwriteLoopToFiles)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LineExporterToSink)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SocatFileToSink)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
