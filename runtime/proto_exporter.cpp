/*
 * Turns a report into one binary record, a fixed header followed by the protobuf bytes, working on
 * a copy because the report is shared with other exporters.
 */
#include "runtime/proto_exporter.h"

#include <cstring>

#include "metrics/log.h"
#include "ostrim/kova/metrics.pb.h"

namespace kova {
namespace metrics {

namespace {

constexpr uint64_t kStringType = 6;

// Walks the whole key tree. A value without a type keeps its text.
void ClearTexts(::ostrim::kova::metrics::MetricKeyMsg& key) {
  if (key.has_value() && key.value().has_type() && key.value().type() != kStringType) {
    key.mutable_value()->clear_text();
  }
  for (auto& subkey : *key.mutable_subkeys()) ClearTexts(subkey);
}

void PutLe32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
  out[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

ProtoExporter::ProtoExporter(const Options& options, kova::Dispatcher& dispatcher, MetricKey& key, const tags& tags)
    : AsyncFileExporter("Metrics: ProtoExporter", options, dispatcher, key, tags) {}

boost::intrusive_ptr<kova::SharedBuffer> ProtoExporter::serialize(const ::ostrim::kova::metrics::MetricsReportMsg& report) {
  KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s serializing", name().c_str());
  ::ostrim::kova::metrics::MetricsReportMsg copy(report);
  ClearTexts(*copy.mutable_root());
  ++*stats().metric_processed;
  const size_t length = copy.ByteSizeLong();
  boost::intrusive_ptr<kova::SharedBuffer> buffer(new kova::SharedBuffer());
  buffer->resize(kHeaderSize + length);
  uint8_t* out = buffer->data();
  out[0] = 1;
  out[1] = out[2] = out[3] = 0;
  // Written low byte first, so the bytes are 58 52 54 4D, "XRTM".
  PutLe32(out + 4, 0x4D545258u);
  // A payload of 300 bytes is stored as 2C 01 00 00, and the record is 316 bytes long.
  PutLe32(out + 8, static_cast<uint32_t>(length));
  PutLe32(out + 12, 0);  // the checksum field is always zero
  // Uses the sizes cached by ByteSizeLong above, so the copy must not change in between.
  copy.SerializeWithCachedSizesToArray(out + kHeaderSize);
  return buffer;
}

}  // namespace metrics
}  // namespace kova
