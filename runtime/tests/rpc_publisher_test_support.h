// Shared helpers of the RPC publisher tests: tree lookups in a report and the includes of an
// in-process shipping pair.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "metrics/metric_registry.h"
#include "ostrim/kova/metrics.pb.h"
#include "runtime/rpc_publisher.h"
#include "runtime/rpc_publisher_impl.h"
#include "testing/rpc/provider_stack.h"
#include "testing/runtime/manual_rpc_stack.h"
#include "testing/runtime/quiet_registry.h"
#include "testing/runtime/recording_collector.h"
#include "testing/temp_dir_core.h"
#include "testing/wait_until.h"

namespace kova {
namespace testing {

// The children of `key` named `name`, in report order.
inline std::vector<const ostrim::kova::metrics::MetricKeyMsg*> Children(const ostrim::kova::metrics::MetricKeyMsg& key,
                                                                        const std::string& name) {
  std::vector<const ostrim::kova::metrics::MetricKeyMsg*> found;
  for (const auto& child : key.subkeys()) {
    if (child.name() == name) found.push_back(&child);
  }
  return found;
}

// The one plain (tag-less) child of that name, or null.
inline const ostrim::kova::metrics::MetricKeyMsg* Child(const ostrim::kova::metrics::MetricKeyMsg& key,
                                                        const std::string& name) {
  for (const auto* child : Children(key, name)) {
    if (!child->has_value() || child->value().tags_size() == 0) return child;
  }
  return nullptr;
}

inline std::string TagValue(const ostrim::kova::metrics::MetricsReportMsg& report, const std::string& key) {
  for (const auto& tag : report.tags()) {
    if (tag.key() == key) return tag.value();
  }
  return "<absent>";
}

}  // namespace testing
}  // namespace kova
