// An endpoint that is no endpoint: the publisher keeps its back-offs on real timers, and the
// process stays quiet over 30 s (no busy loop, no crash).
#include "runtime/rpc_publisher.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "metrics/log.h"
#include "runtime/tests/rpc_publisher_test_support.h"
#include "testing/log_capture.h"

namespace kova {
namespace metrics {
namespace {

// A publisher spinning on its retries would use most of the 30 s; an instrumented build pays a
// few times the CPU for the same retries and log lines.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kCpuBoundSeconds = 10.0;
#else
constexpr double kCpuBoundSeconds = 3.0;
#endif

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(RpcPublisherSlowTest, GarbageEndpointBacksOffQuietly) {
  testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
  testing::LogCapture log;
  testing::ProviderStack client;
  std::unique_ptr<MetricRegistry> registry = testing::QuietRegistry(client.timers);
  boost::property_tree::ptree entry;
  entry.put("endpoint", "garbage");
  registry->add(new RpcPublisher(client.timers, *client.provider, RpcPublisherOptions(entry, "/kova")));
  const double start = CpuSeconds();
  // The real clock is what is under test here.
  for (int i = 0; i < 30; ++i) {
    registry->Report();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const double used = CpuSeconds() - start;
  EXPECT_LT(used, kCpuBoundSeconds) << "CPU seconds over 30 s";
  EXPECT_EQ(0u, log.CountText("Metrics: RpcPublisher - got stub"));
  EXPECT_LE(log.CountText("Metrics: RpcPublisher - requesting new stub"), 2u);
  client.provider->Shutdown();
  client.DrainInternal();
  client.DrainUser();
  registry.reset();
}

}  // namespace
}  // namespace metrics
}  // namespace kova
