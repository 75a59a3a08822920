// Test helpers for the metric key tree: mint the collect token that only the registry's
// collection walk may otherwise make, and read a key's reference count from its log text.
#pragma once

#include <string>

#include "metrics/metric_key.h"

namespace kova {
namespace testing {

class MetricKeyTestPeer {
 public:
  static metrics::MetricKey::CollectAccessKey collect_token() { return metrics::MetricKey::CollectAccessKey(); }
  // key.collect(token) with a freshly minted token.
  static void collect(metrics::MetricKey& key) { key.collect(collect_token()); }
};

// The count shown by name_for_log ("MKey[<name> <count>]"); -1 when the text does not parse.
int KeyCount(const metrics::MetricKey& key);

}  // namespace testing
}  // namespace kova
