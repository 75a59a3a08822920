// Fuzz entry point: a report as a collector receives it, through the text and line
// serializers. Whatever the report holds, each output is whole lines with no other control
// byte, and every line of the line protocol carries a name, a number and a time stamp.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/make_shared.hpp>

#include "common/dispatcher.h"
#include "common/timer.h"
#include "metrics/metric_key.h"
#include "net/net_provider.h"
#include "ostrim/kova/metrics.pb.h"
#include "runtime/gulvane_exporter.h"
#include "runtime/text_exporter.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

struct Exporters {
  Exporters()
      : timers(dispatcher.io_service()),
        net(kova::net::make_NetProvider(dispatcher, timers)),
        root(new kova::metrics::MetricKey("/")),
        text(boost::make_shared<kova::metrics::TextExporter>(
            kova::metrics::AsyncFileExporter::Options(boost::filesystem::path("/tmp/kova-exporters-fuzz/t.txt")),
            dispatcher, *root, kova::metrics::tags("type", "text"))),
        line(boost::make_shared<kova::metrics::GulvaneExporter>(kova::metrics::AsyncNetExporter::Options(), timers,
                                                                *net, *root, kova::metrics::tags("type", "gulvane"))) {}

  kova::AsioDispatcher dispatcher;
  kova::AsioTimerFactory timers;
  std::shared_ptr<kova::net::NetProvider> net;
  boost::intrusive_ptr<kova::metrics::MetricKey> root;
  boost::shared_ptr<kova::metrics::TextExporter> text;
  boost::shared_ptr<kova::metrics::GulvaneExporter> line;
};

void CheckLines(const boost::intrusive_ptr<kova::SharedBuffer>& buffer, bool line_protocol) {
  if (!buffer) return;
  const std::string out(reinterpret_cast<const char*>(buffer->data()), buffer->size());
  KOVA_FUZZ_CHECK(!out.empty() && out.back() == '\n');
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    for (char c : line) {
      const unsigned char b = static_cast<unsigned char>(c);
      KOVA_FUZZ_CHECK(b >= 0x20 && b != 0x7F);
    }
    if (line_protocol) {
      const size_t first = line.find(' ');
      KOVA_FUZZ_CHECK(first != std::string::npos && first > 0);
      KOVA_FUZZ_CHECK(line.find(' ', first + 1) != std::string::npos);
    }
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Exporters* exporters = new Exporters();  // kept to the end of the process
  ostrim::kova::metrics::MetricsReportMsg report;
  if (!report.ParseFromArray(data, static_cast<int>(size))) return 0;
  CheckLines(exporters->text->serialize(report), false);
  CheckLines(exporters->line->serialize(report), true);
  return 0;
}
