// Span export costs against their plain forms, side by side:
// - a span started and ended through OTelTrace into the batch processor's queue (its exporter
//   discards: a disabled configuration) against two steady_clock reads and a vector push of a
//   small record;
// - spans exported through the batch processor and the Jaeger UDP exporter to a loopback
//   receiver (spans/s, process CPU per span, average datagram fill against the 65000-byte limit),
//   and through the exporter alone, against sendto of the same spans pre-encoded into datagrams
//   (packed as the exporter packs them, or one per span).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "wft/log.h"
#include "wft/otel_trace.h"
#include "wft/trace/batch_span_processor.h"
#include "wft/trace/jaeger_thrift.h"
#include "wft/trace/jaeger_udp_exporter.h"
#include "wft/trace/tracer.h"

namespace {

using namespace kova::wft;

// ---- span creation --------------------------------------------------------------------------

void BM_OTelSpanStartEnd(benchmark::State& state) {
  kova::wft::library_log_level.store(1);  // the queue-full warning stays out of the timing
  TraceConfig config;
  config.enabled = false;  // the exporter is shut down: the worker's exports discard at once
  config.tracer_type = LOCAL;
  config.max_queue_size = 1 << 16;
  OTelTrace tracer("bench", config);
  TraceInfo root;
  for (auto _ : state) {
    WorkflowSpan* span = tracer.StartSpan_(root, "span");
    span->End_();
    delete span;
  }
}
BENCHMARK(BM_OTelSpanStartEnd);

struct ClockRecord {
  std::chrono::steady_clock::time_point start, end;
  const char* name;
};

void BM_ClockPairAndPush(benchmark::State& state) {
  std::vector<ClockRecord> records;
  records.reserve(1 << 16);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto end = std::chrono::steady_clock::now();
    records.push_back({start, end, "span"});
    if (records.size() == records.capacity()) records.clear();
    benchmark::DoNotOptimize(records.data());
  }
}
BENCHMARK(BM_ClockPairAndPush);

// ---- UDP export -----------------------------------------------------------------------------

// A loopback UDP receiver on an ephemeral port that counts datagrams and bytes.
class Receiver {
 public:
  Receiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 32 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      std::vector<char> buffer(70000);
      while (true) {
        ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
        if (n <= 0 || stop_.load()) break;
        datagrams_.fetch_add(1);
      }
    });
  }
  ~Receiver() {
    stop_.store(true);
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> datagrams_{0};
  std::thread thread_;
};

constexpr int kSpansPerRound = 20000;

std::shared_ptr<const trace::Resource> BenchResource() {
  trace::AttributeList attributes;
  attributes.Set("service.name", AttributeValue("bench"));
  return trace::Resource::Create(attributes, "");
}

// A span like a traced operation: a name, three tags and one event.
void TracedSpan(trace::Tracer& tracer, int i) {
  auto span = tracer.StartSpan("PortAttachOp", {}, {}, {});
  span->SetAttribute("workflow", AttributeValue("PortAttachOp"));
  span->SetAttribute("LS-ID", AttributeValue(int64_t{i}));
  span->SetAttribute("operation", AttributeValue("attach"));
  span->AddEvent("checkpoint", std::chrono::system_clock::now(), {{"step", AttributeValue("one")}});
  span->End();
}

void BM_BatchUdpExport(benchmark::State& state) {
  Receiver receiver;
  uint64_t datagrams = 0, bytes = 0;
  for (auto _ : state) {
    trace::JaegerUdpExporterOptions options;
    options.port = receiver.port();
    auto exporter = std::make_unique<trace::JaegerUdpExporter>(options);
    auto* udp = exporter.get();
    auto processor = std::make_shared<trace::BatchSpanProcessor>(
        std::move(exporter), trace::BatchSpanProcessorOptions{kSpansPerRound, std::chrono::milliseconds(5000), kSpansPerRound});
    {
      trace::TracerProvider provider(processor, BenchResource());
      auto tracer = provider.GetTracer("global-tracer", "1.7.0", "");
      for (int i = 0; i < kSpansPerRound; ++i) TracedSpan(*tracer, i);
    }  // the provider's destruction exports the rest
    datagrams += udp->datagrams_sent();
    bytes += udp->bytes_sent();
  }
  state.counters["spans/s"] = benchmark::Counter(kSpansPerRound, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["fill"] = datagrams ? double(bytes) / datagrams / 65000.0 : 0;
  state.counters["avg_datagram"] = datagrams ? double(bytes) / datagrams : 0;
}
BENCHMARK(BM_BatchUdpExport)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The records of kSpansPerRound traced spans, as the exporter receives them.
std::vector<std::unique_ptr<trace::SpanData>> MakeRecords() {
  std::vector<std::unique_ptr<trace::SpanData>> spans;
  {
    class Keep : public trace::SpanExporter {
     public:
      explicit Keep(std::vector<std::unique_ptr<trace::SpanData>>* out) : out_(out) {}
      trace::ExportResult Export(const std::vector<std::unique_ptr<trace::SpanData>>& batch) override {
        for (const auto& s : batch) out_->push_back(std::make_unique<trace::SpanData>(*s));
        return trace::ExportResult::kSuccess;
      }
      bool Shutdown(std::chrono::microseconds) override { return true; }

     private:
      std::vector<std::unique_ptr<trace::SpanData>>* out_;
    };
    auto processor = std::make_shared<trace::SimpleSpanProcessor>(std::make_unique<Keep>(&spans));
    trace::TracerProvider provider(processor, BenchResource());
    auto tracer = provider.GetTracer("global-tracer", "1.7.0", "");
    for (int i = 0; i < kSpansPerRound; ++i) TracedSpan(*tracer, i);
  }
  return spans;
}

// The exporter alone (encoding and sending) on the records of a round.
void BM_UdpExporterOnly(benchmark::State& state) {
  Receiver receiver;
  auto spans = MakeRecords();
  trace::JaegerUdpExporterOptions options;
  options.port = receiver.port();
  trace::JaegerUdpExporter exporter(options);
  for (auto _ : state) exporter.Export(spans);
  state.counters["spans/s"] = benchmark::Counter(kSpansPerRound, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_UdpExporterOnly)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// sendto of the same spans pre-encoded: packed into datagrams as the exporter packs them
// (argument 0), or one datagram per span (argument 1).
void BM_SendtoPreEncoded(benchmark::State& state) {
  Receiver receiver;
  auto spans = MakeRecords();
  trace::CompactBatchEncoder encoder(spans[0]->scope->resource.get());
  std::vector<std::string> encoded;
  for (const auto& s : spans) encoded.push_back(trace::CompactBatchEncoder::EncodeSpan(*s));
  std::vector<std::string> datagrams;
  std::vector<std::string_view> pending;
  size_t pending_bytes = 0;
  for (const auto& e : encoded) {
    if (state.range(0) == 1) {
      datagrams.push_back(encoder.Datagram({std::string_view(e)}));
      continue;
    }
    if (encoder.Overhead(pending.size() + 1) + pending_bytes + e.size() > 65000) {
      datagrams.push_back(encoder.Datagram(pending));
      pending.clear();
      pending_bytes = 0;
    }
    pending.push_back(e);
    pending_bytes += e.size();
  }
  if (!pending.empty()) datagrams.push_back(encoder.Datagram(pending));

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(receiver.port());
  for (auto _ : state) {
    for (const auto& d : datagrams) {
      sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
  }
  close(fd);
  state.counters["spans/s"] = benchmark::Counter(kSpansPerRound, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SendtoPreEncoded)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
