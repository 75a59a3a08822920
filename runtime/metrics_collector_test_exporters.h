// Test-only entries of the metrics collector's exporter table (not installed): a key with an
// options check and a factory, used by the collector like its own entries.
// Threads: register before building a collector; the table has its own lock.
#pragma once

#include <functional>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include "metrics/metric_key.h"
#include "metrics/tags.h"
#include "runtime/asio_kova_provider.h"
#include "runtime/metrics_exporter.h"

namespace kova {
namespace metrics {

struct TestExporterEntry {
  // True when the options of the entry are valid; `text` gets their text form either way.
  std::function<bool(const boost::property_tree::ptree& options, std::string& text)> check;
  // The exporter over the entry's options, the provider, the exporter key and the tags
  // ("type" = the entry's key); may throw.
  std::function<boost::shared_ptr<MetricsExporter>(const boost::property_tree::ptree& options,
                                                   AsioKovaProvider& provider, MetricKey& key, const tags& tags)>
      create;
};

// Adds or replaces the entry of `key` (also over a built-in key) until removed.
void RegisterTestExporter(const std::string& key, const TestExporterEntry& entry);
void UnregisterTestExporter(const std::string& key);

}  // namespace metrics
}  // namespace kova
