// Test helpers that read what a key would publish: its last collected window as a MetricData.
#pragma once

#include <string>

#include "metrics/metric_key.h"
#include "metrics/serializer.h"

namespace kova {
namespace testing {

// The key's window closed by the last collection, serialised as the registry does.
metrics::MetricData ClosedData(const metrics::MetricKey& key);
// Collects the key at `path` below `root` (closing its live window), then ClosedData. The key
// is made when missing, so a missing value shows as type 0 without any value field.
metrics::MetricData CollectData(metrics::MetricKey& root, const std::string& path);

}  // namespace testing
}  // namespace kova
