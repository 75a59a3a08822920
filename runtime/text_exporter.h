// kova::metrics::TextExporter: the "text" file exporter. One line per exported value:
// "<timestamp> <report tags> <path>[ <instance tags>] <text>\n", tags as "[k=v k=v]"; control
// bytes of outside text become blanks, so every value is exactly one line.
#pragma once

#include <string>

#include "runtime/async_file_exporter.h"

namespace ostrim {
namespace kova {
namespace metrics {
class MetricKeyMsg;
class MetricTagMsg;
}  // namespace metrics
}  // namespace kova
}  // namespace ostrim

namespace kova {
namespace metrics {

class TextExporter : public AsyncFileExporter {
 public:
  TextExporter(const Options& options, kova::Dispatcher& dispatcher, MetricKey& key, const tags& tags);
  ~TextExporter() override = default;

  // Exposed for tests and benchmarks: the file's bytes for one report, null when none.
  boost::intrusive_ptr<kova::SharedBuffer> serialize(const ::ostrim::kova::metrics::MetricsReportMsg& report) override;

 private:
  template <class Tags>
  std::string formatTextTags(const Tags& tags);
  void append(const ::ostrim::kova::metrics::MetricKeyMsg& key, const std::string& report_tags, std::string& path,
              std::string& out);
};

}  // namespace metrics
}  // namespace kova
