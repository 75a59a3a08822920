// The exporters' serializers on a report of 10 000 values (ten groups of a thousand keys),
// side by side with plain loops making the same bytes from the same message: snprintf for the
// text and line formats, SerializeToString of a copy plus one memcpy for the records.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "bench/detail/metrics_report.h"
#include "common/dispatcher.h"
#include "common/timer.h"
#include "metrics/metric_key.h"
#include "net/net_provider.h"
#include "ostrim/kova/metrics.pb.h"
#include "runtime/gulvane_exporter.h"
#include "runtime/proto_exporter.h"
#include "runtime/text_exporter.h"

namespace {

using ostrim::kova::metrics::MetricsReportMsg;

// Built on the first call and shared from then on, so the serializers and the plain loops read the
// very same message.
const MetricsReportMsg& Report() {
  static const MetricsReportMsg report = kova::bench::MakeMetricsReport(10, 1000);
  return report;
}

// Holds the three exporters on one dispatcher and one metric root. The benchmarks only call
// serialize on them: the dispatcher is not run, and neither Connect nor Process is called.
struct Fixture {
  Fixture()
      : timers(dispatcher.io_service()),
        net(kova::net::make_NetProvider(dispatcher, timers)),
        root(new kova::metrics::MetricKey("/")),
        text(boost::make_shared<kova::metrics::TextExporter>(
            kova::metrics::AsyncFileExporter::Options(boost::filesystem::path("/tmp/kova-serialize-bench/t.txt")),
            dispatcher, *root, kova::metrics::tags("type", "text"))),
        proto(boost::make_shared<kova::metrics::ProtoExporter>(
            kova::metrics::AsyncFileExporter::Options(boost::filesystem::path("/tmp/kova-serialize-bench/r.bin")),
            dispatcher, *root, kova::metrics::tags("type", "proto"))),
        line(boost::make_shared<kova::metrics::GulvaneExporter>(kova::metrics::AsyncNetExporter::Options(), timers,
                                                                *net, *root, kova::metrics::tags("type", "gulvane"))) {}
  // Declaration order matters, since members are initialised in this order: the timers take the
  // dispatcher's io service, the network provider takes both, and the exporters take all of these
  // plus the root.
  kova::AsioDispatcher dispatcher;
  kova::AsioTimerFactory timers;
  std::shared_ptr<kova::net::NetProvider> net;
  boost::intrusive_ptr<kova::metrics::MetricKey> root;
  boost::shared_ptr<kova::metrics::TextExporter> text;
  boost::shared_ptr<kova::metrics::ProtoExporter> proto;
  boost::shared_ptr<kova::metrics::GulvaneExporter> line;
};

// The fixture is never deleted, so none of its destructors run at process exit.
Fixture& F() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

void BM_TextExporterSerialize(benchmark::State& state) {
  // The returned buffer is dropped at the end of the statement, so each iteration pays for
  // releasing it as well as for making it.
  for (auto _ : state) benchmark::DoNotOptimize(F().text->serialize(Report()));
}

void BM_TextSnprintfLoop(benchmark::State& state) {
  const MetricsReportMsg& report = Report();
  // The append below uses snprintf's return value, which is the length the whole line needs, not
  // what was stored. That is right only while every line stays under 512 characters.
  char line[512];
  for (auto _ : state) {
    // A fresh string each time, so its growth by repeated append is part of the measured cost.
    std::string out;
    for (const auto& group : report.root().subkeys()) {
      for (const auto& key : group.subkeys()) {
        // With timestamp 5, group g1, key k2 and text 7 the line is "5 [app=bench] /g1/k2 7". The
        // tag is fixed in the format rather than read from the message, and only the two levels
        // that the report has are walked.
        const int n = snprintf(line, sizeof line, "%" PRIu64 " [app=bench] /%s/%s %s\n",
                               static_cast<uint64_t>(key.value().timestamp()), group.name().c_str(),
                               key.name().c_str(), key.value().text().c_str());
        out.append(line, n);
      }
    }
    benchmark::DoNotOptimize(out);
  }
}

void BM_LineExporterSerialize(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(F().line->serialize(Report()));
}

void BM_LineSnprintfLoop(benchmark::State& state) {
  const MetricsReportMsg& report = Report();
  char line[512];
  for (auto _ : state) {
    std::string out;
    for (const auto& group : report.root().subkeys()) {
      for (const auto& key : group.subkeys()) {
        // Only value_last is written, with the value ahead of the timestamp: value 7 at time 5
        // gives "g1.k2.value_last 7 5" and then the tag. %g keeps six significant digits, so
        // 1234567 comes out as 1.23457e+06.
        const int n = snprintf(line, sizeof line, "%s.%s.value_last %g %" PRIu64 " app=\"bench\"\n",
                               group.name().c_str(), key.name().c_str(), key.value().value_last(),
                               static_cast<uint64_t>(key.value().timestamp()));
        out.append(line, n);
      }
    }
    benchmark::DoNotOptimize(out);
  }
}

void BM_ProtoExporterSerialize(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(F().proto->serialize(Report()));
}

void BM_ProtoSerializeToStringAndMemcpy(benchmark::State& state) {
  for (auto _ : state) {
    // The message is copied inside the loop on purpose: the copy is part of the baseline's cost.
    MetricsReportMsg copy(Report());
    std::string bytes;
    copy.SerializeToString(&bytes);
    // The first 16 bytes are reserved and left unwritten, and the copy below must start at the
    // same offset. A record of 1,000 bytes takes an allocation of 1,016 and fills positions 16 to
    // 1,015.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes.size() + 16]);
    std::memcpy(buffer.get() + 16, bytes.data(), bytes.size());
    benchmark::DoNotOptimize(buffer.get());
  }
}

BENCHMARK(BM_TextExporterSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextSnprintfLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineExporterSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineSnprintfLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtoExporterSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtoSerializeToStringAndMemcpy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
