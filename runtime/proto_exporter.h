// kova::metrics::ProtoExporter: the "proto" file exporter. Each report becomes one record: a
// 16-byte header (version 1, three reserved zero bytes, the magic "XRTM", the little-endian
// payload length, a zero checksum) and the report as protobuf, texts kept only for type 6.
#pragma once

#include "runtime/async_file_exporter.h"

namespace kova {
namespace metrics {

class ProtoExporter : public AsyncFileExporter {
 public:
  static constexpr size_t kHeaderSize = 16;

  ProtoExporter(const Options& options, kova::Dispatcher& dispatcher, MetricKey& key, const tags& tags);
  ~ProtoExporter() override = default;

  // Exposed for tests and benchmarks: one record for the report.
  boost::intrusive_ptr<kova::SharedBuffer> serialize(const ::ostrim::kova::metrics::MetricsReportMsg& report) override;
};

}  // namespace metrics
}  // namespace kova
