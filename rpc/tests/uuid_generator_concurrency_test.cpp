/*
 * Eight threads draw 100,000 UUIDs from one shared Locked generator; after the join, the main
 * thread checks the version and variant bits and that no value repeats.
 */
#include "rpc/uuid_generator.h"

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kova {
namespace uuids {
namespace {

TEST(UuidGeneratorConcurrencyTest, LockedGeneratorSharedByEightThreadsGivesDistinctUuids) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 12500;
  UuidGenerator<kova::policy::threading::Locked> generate;
  std::vector<std::vector<boost::uuids::uuid>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread fills only its own, already existing element of `drawn`, so the generator is the
    // only object they contend for.
    threads.emplace_back([&, t] {
      drawn[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(generate());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<boost::uuids::uuid> seen;
  for (const auto& ids : drawn) {
    for (const auto& id : ids) {
      EXPECT_EQ(id.data[6] & 0xF0, 0x40);
      EXPECT_EQ(id.data[8] & 0xC0, 0x80);
      seen.insert(id);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace uuids
}  // namespace kova
