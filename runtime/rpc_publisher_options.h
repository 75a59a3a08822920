// kova::metrics::RpcPublisherOptions: what one "rpc" entry under "metrics" / "publishers" of a
// daemon's configuration says about its RPC publisher (rpc_publisher.h): the collector's endpoint,
// the back-off of the connection to it, the report queue, the flush interval and the tags sent
// with every report. kova::metrics::METRICS_COLLECTOR_ENDPOINT is also the collector's default.
// Failure: malformed numbers keep their defaults; exceptions of the tree reach the caller.
// Threads: a value record; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "common/retry_policy.h"
#include "net/endpoint.h"

namespace kova {
namespace metrics {

// "tcp://127.0.0.1:4554".
extern const char* const METRICS_COLLECTOR_ENDPOINT;

struct RpcPublisherOptions {
  // Where the collector is reached; "endpoint", default METRICS_COLLECTOR_ENDPOINT, not checked.
  kova::net::Endpoint endpoint;
  // Back-off of the kept connection: 5000 ms doubling up to 900000 ms, never giving up. Fixed.
  kova::RetryPolicy retry;
  // Reports kept while no call is active, oldest dropped first; 0 keeps none. Default 5.
  size_t max_report_queue_size = 5;
  // After how many reports the report message is replaced instead of cleared; <= 0 replaces it
  // after every report. Default 360.
  int32_t report_flush_interval = 360;
  // Sent with every report, in order: the configured tags, "source" (empty: the host name,
  // filled in at each report) unless configured, then "app".
  typedef std::vector<std::pair<std::string, std::string>> Tags;
  Tags tags;

  // The defaults; no tags.
  RpcPublisherOptions();
  // One "rpc" entry; `app` (the registry's root namespace) trimmed of non-alphanumeric
  // characters at both ends becomes the "app" tag.
  RpcPublisherOptions(const boost::property_tree::ptree& config, const std::string& app);

  // "{ endpoint:'<uri>', max_report_queue_size:<n>, tags:<n> report_flush_interval:<n>}".
  std::string to_string() const;
};

}  // namespace metrics
}  // namespace kova
