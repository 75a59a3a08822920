// kova::metrics::GulvaneExporter: the "gulvane" exporter, streaming each report as lines of
// the gulvane metrics line protocol over TCP: "<name>.<aggregate> <%g value> <timestamp>[ k="v"...]\n",
// one line per present aggregate. Names and tag keys keep letters, digits, "_", "-" and ".";
// tag values are escaped ("\\", "\"") and control bytes blanked, so every line stays one line.
#pragma once

#include <string>

#include "runtime/async_net_exporter.h"

namespace ostrim {
namespace kova {
namespace metrics {
class MetricKeyMsg;
}  // namespace metrics
}  // namespace kova
}  // namespace ostrim

namespace kova {
namespace metrics {

class GulvaneExporter : public AsyncNetExporter {
 public:
  GulvaneExporter(const Options& options, kova::TimerFactory& timers, kova::net::NetProvider& net, MetricKey& key,
                  const tags& tags);
  ~GulvaneExporter() override = default;

  // Exposed for tests and benchmarks: the lines of one report as one frame, null when none.
  boost::intrusive_ptr<kova::SharedBuffer> serialize(const ::ostrim::kova::metrics::MetricsReportMsg& report) override;

 private:
  template <class Tags>
  std::string formatGulvaneTags(const Tags& tags);
  void writeGulvaneKey(const ::ostrim::kova::metrics::MetricKeyMsg& key, const std::string& tags_text,
                       std::string& path, std::string& out);
};

}  // namespace metrics
}  // namespace kova
