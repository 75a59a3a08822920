// Fuzz entry point: the bytes of one message on a collector's Report call. Whatever parses as
// a report survives a round trip unchanged, and its key tree can be walked to the end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ostrim/kova/metrics.pb.h"
#include "testing/fuzz/fuzz_check.h"

using ostrim::kova::metrics::MetricKeyMsg;
using ostrim::kova::metrics::MetricsReportMsg;

namespace {

size_t CountKeys(const MetricKeyMsg& key) {
  size_t count = 1;
  for (const auto& child : key.subkeys()) count += CountKeys(child);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MetricsReportMsg report;
  if (!report.ParseFromArray(data, static_cast<int>(size))) return 0;
  const std::string bytes = report.SerializeAsString();
  MetricsReportMsg again;
  KOVA_FUZZ_CHECK(again.ParseFromString(bytes));
  KOVA_FUZZ_CHECK(again.SerializeAsString() == bytes);
  if (report.has_root()) KOVA_FUZZ_CHECK(CountKeys(report.root()) >= 1);
  return 0;
}
