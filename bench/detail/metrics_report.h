// Benchmark helper: a metrics report of `groups` groups of `keys` valued keys under the root,
// tagged app=bench, with the value texts a publisher would send.
#pragma once

#include <string>

#include "ostrim/kova/metrics.pb.h"

namespace kova {
namespace bench {

inline ::ostrim::kova::metrics::MetricsReportMsg MakeMetricsReport(int groups, int keys) {
  ::ostrim::kova::metrics::MetricsReportMsg report;
  report.mutable_root()->set_name("/");
  auto* tag = report.add_tags();
  tag->set_key("app");
  tag->set_value("bench");
  for (int g = 0; g < groups; ++g) {
    auto* group = report.mutable_root()->add_subkeys();
    group->set_name("group" + std::to_string(g));
    for (int i = 0; i < keys; ++i) {
      auto* key = group->add_subkeys();
      key->set_name("key" + std::to_string(i));
      auto* value = key->mutable_value();
      value->set_type(0x180000000ULL);
      value->set_timestamp(1798436676811ULL);
      value->set_text("v~last: " + std::to_string(i));
      value->set_value_last(i);
    }
  }
  return report;
}

}  // namespace bench
}  // namespace kova
