// kova_metrics_publisher URI [--log-level N]: a daemon whose configuration has one "rpc"
// publisher to URI and a report every second, with a counter and an instance that change at
// each report. Prints "started"; stops at SIGTERM through the provider's signal handler.
#include <cstdio>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "common/log.h"
#include "metrics/counters.h"
#include "metrics/log.h"
#include "metrics/metric.h"
#include "platform/logging/logger.h"
#include "rpc/log.h"
#include "runtime/asio_kova_provider.h"

int main(int argc, char** argv) {
  std::string uri;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--log-level" && i + 1 < argc) {
      const int level = std::stoi(argv[++i]);
      kova::Logger::logLevel = level;
      kova::rpc::library_log_level = level;
      kova::metrics::library_log_level = level;
      kova::core::library_log_level = level;
    } else {
      uri = arg;
    }
  }
  if (uri.empty()) {
    std::fprintf(stderr, "usage: %s [--log-level N] URI\n", argv[0]);
    return 2;
  }
  try {
    boost::property_tree::ptree config;
    config.put("metrics.report_interval_sec", 1);
    config.put("metrics.use_aligned_timers", false);
    config.put("metrics.publishers.rpc.endpoint", uri);
    config.put("metrics.publishers.rpc.tags.tag.key", "role");
    config.put("metrics.publishers.rpc.tags.tag.value", "publisher-program");
    kova::AsioKovaProvider provider(config, "metrics-publisher");
    kova::metrics::Metric<kova::metrics::UnitCounterT<uint64_t>> level(provider.metrics().key("program/level"));
    kova::metrics::Metric<kova::metrics::FrequencyCounter> events(provider.metrics().key("program/events"),
                                                                  kova::metrics::tags("kind", "tick"));
    level->update(42);
    ++*events;
    std::printf("started\n");
    std::fflush(stdout);
    provider.Run(1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "metrics publisher: %s\n", e.what());
    return 1;
  }
  return 0;
}
