// Counting threads against the registry's thread: updates, collections, serialisation and
// sweeps at once. Run under ThreadSanitizer and AddressSanitizer as well.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "metrics/metric.h"
#include "metrics/serializer.h"
#include "testing/metrics/metric_key_peer.h"

namespace kova {
namespace metrics {
namespace {

using KeyPtr = boost::intrusive_ptr<MetricKey>;
using Unit = UnitCounterT<uint64_t>;
using Latency = LatencyCounterT<latency_aggregators>;

constexpr int kThreads = 8;

// A key whose value never sets sample_num, or that has no value, counts as 0.
uint64_t SampleCount(const MetricKey& key, bool live) {
  BasicSerializer serializer;
  key.serialize(serializer, live);
  return serializer.data().sample_num.value_or(0);
}

TEST(MetricsConcurrencyTest, UpdatesWhileCollectingLoseNothing) {
  constexpr int kUpdates = 20000;
  KeyPtr root(new MetricKey("/"));
  Metric<Unit> unit(root->key("c/unit"));
  Metric<Latency> latency(root->key("c/latency"), tags("ep", "x"));
  Metric<FrequencyCounter> frequency(root->key("c/frequency"));
  std::vector<KeyPtr> keys{unit.key(), latency.key(), frequency.key()};
  // Samples summed over closed windows, one slot per key. Only the registry thread writes it, and
  // the main thread reads it after that thread is joined.
  std::vector<uint64_t> closed(keys.size(), 0);

  std::atomic<bool> done{false};
  std::thread registry([&] {
    auto token = kova::testing::MetricKeyTestPeer::collect_token();
    while (!done.load()) {
      for (size_t i = 0; i < keys.size(); ++i) {
        keys[i]->collect(token);
        // Read before the next collect() replaces the closed window. This thread is the only
        // collector, so each closed window is added exactly once.
        closed[i] += SampleCount(*keys[i], false);
        keys[i]->value_string(true);
      }
      root->sweep_released_subkeys();
    }
  });
  std::vector<std::thread> counters;
  for (int t = 0; t < kThreads; ++t) {
    counters.emplace_back([&, t] {
      for (int i = 0; i < kUpdates; ++i) {
        unit->update(static_cast<uint64_t>(i));
        ++*frequency;
        // The stopwatch lives for one iteration and accounts for one latency sample, which the
        // total below relies on.
        LatencyStopwatchT<Latency> watch(latency);
        if (i % 1000 == 0) Metric<Unit> extra(root->key("c/unit"));  // handles come and go too
        (void)t;
      }
    });
  }
  for (auto& thread : counters) thread.join();
  done.store(true);
  registry.join();

  for (size_t i = 0; i < keys.size(); ++i) {
    // Closed windows plus what is still live must give 8 * 20000 = 160000 samples for each key; a
    // sample lost or counted twice at a collection changes the sum.
    EXPECT_EQ(closed[i] + SampleCount(*keys[i], true), uint64_t{kThreads} * kUpdates) << keys[i]->name();
  }
}

TEST(MetricsConcurrencyTest, HandlesComeAndGoWhileSweeping) {
  constexpr int kRounds = 3000;
  KeyPtr root(new MetricKey("/"));
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done.load()) root->sweep_released_subkeys();
  });
  std::vector<std::thread> users;
  for (int t = 0; t < kThreads; ++t) {
    users.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Four parents and six leaf names make the threads meet on the same keys: t = 0, i = 7 and
        // t = 1, i = 6 both use k1, under s/3 and s/2.
        std::string path = "s/" + std::to_string(i % 4) + "/k" + std::to_string((t + i) % 6);
        Metric<Unit> handle(root->key(path), i % 3 == 0 ? tags("ep", "a") : tags());
        handle->update(static_cast<uint64_t>(i));
        // The map holds references to the children it lists and drops them at the end of the
        // round, so listing also competes with the sweep.
        MetricKey::subkey_map seen;
        root->key("s")->subkeys(&seen);
      }
    });
  }
  for (auto& thread : users) thread.join();
  done.store(true);
  sweeper.join();

  // The sweeper may have passed a key before its last handle went, so one more sweep runs when no
  // other thread is left.
  root->sweep_released_subkeys();
  MetricKey::subkey_map left;
  root->subkeys(&left);
  EXPECT_TRUE(left.empty());
  // Only the reference of root itself remains; a higher count would mean that a child's release
  // did not reach it.
  EXPECT_EQ(kova::testing::KeyCount(*root), 1);
}

}  // namespace
}  // namespace metrics
}  // namespace kova
