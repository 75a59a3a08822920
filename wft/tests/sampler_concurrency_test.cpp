// The sampler shared by deciding threads: no decision of the probability cycle is lost or
// repeated, the rate holds across threads, and decisions may race a change of policy.
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/wft/sampler_model.h"
#include "wft/log.h"
#include "wft/workflow_sampler.h"

namespace kova {
namespace wft {
namespace {

using Sampler = WorkflowSampler;

// Each thread gets its own copy of the body, but what a lambda captured by reference stays shared.
// All threads are joined before the return, so the body may refer to the caller's locals.
template <class Body>
void OnThreads(int count, Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) threads.emplace_back(body);
  for (auto& thread : threads) thread.join();
}

TEST(SamplerConcurrencyTest, HalfOfTheDecisionsOfEightThreadsAreSampled) {
  constexpr int kThreads = 8;
  // A whole number of 1024-decision cycles, so the start position does not matter: 1000 cycles of
  // 512 hits give exactly 512000. The total also divides evenly by 8, leaving 128000 decisions per
  // thread.
  constexpr uint64_t kDecisions = 1024 * 1000;
  Sampler::InitSampler(PROBABILISTIC, 0.5);
  std::atomic<uint64_t> sampled{0};
  OnThreads(kThreads, [&] {
    uint64_t mine = 0;
    // Counted locally and added once, so the threads contend on the sampler and not on the test's
    // counter.
    for (uint64_t i = 0; i < kDecisions / kThreads; ++i) mine += Sampler::IsSampled() ? 1 : 0;
    sampled += mine;
  });
  EXPECT_EQ(sampled.load(), kDecisions / 2);
}

TEST(SamplerConcurrencyTest, RateHoldsAcrossThreads) {
  using Clock = std::chrono::steady_clock;
  const auto second = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  };
  constexpr double kRate = 50;
  Sampler::InitSampler(RATE_LIMITING, kRate);
  const auto first_second = second();
  std::atomic<uint64_t> admitted{0};
  OnThreads(8, [&] {
    for (int i = 0; i < 20000; ++i) admitted += Sampler::IsSampled() ? 1 : 0;
  });
  // Counts the clock seconds the run touched, both ends included. A run from second 10 to second
  // 12 touches 3 and may admit at most 150.
  const auto seconds_touched = second() - first_second + 1;
  // With 160000 attempts the allowance of the first second has to be used up.
  EXPECT_GE(admitted.load(), kRate);
  EXPECT_LE(admitted.load(), kRate * seconds_touched);
}

TEST(SamplerConcurrencyTest, DecisionsRaceChangesOfPolicy) {
  kova::testing::ScopedLogLevel quiet(library_log_level, log_level::kWarning);  // 1500 policy lines
  constexpr int kDeciders = 4;
  std::atomic<bool> done{false};
  std::atomic<int> deciding{0};
  std::atomic<uint64_t> decisions{0};
  std::thread changer([&] {
    while (deciding.load() < kDeciders) std::this_thread::yield();  // the deciders run first
    const struct {
      TraceSamplerType type;
      double param;
    } policies[] = {{PROBABILISTIC, 0.3}, {RATE_LIMITING, 100}, {CONST, 1.0}, {PROBABILISTIC, 0.7}, {CONST, 0.0}};
    for (int round = 0; round < 300; ++round) {
      for (const auto& p : policies) Sampler::InitSampler(p.type, p.param);
    }
    // The last policy is fixed before done is set, so the state checked after the join is known.
    Sampler::InitSampler(PROBABILISTIC, 0.5);
    done = true;
  });
  OnThreads(kDeciders, [&] {
    Sampler::IsSampled();
    ++decisions;
    // Raised after a first decision, so the changer starts only when all four threads are
    // deciding.
    ++deciding;
    while (!done.load()) {
      Sampler::IsSampled();
      ++decisions;
    }
  });
  changer.join();
  EXPECT_GE(decisions.load(), uint64_t{kDeciders});
  EXPECT_EQ(Sampler::sampler_mode_.load(), Sampler::MODE_BITMAP);
  std::bitset<1024> pattern;
  // Decision i is bit i % 64 of word i / 64; decision 130, for instance, is bit 2 of word 2.
  for (uint32_t i = 0; i < 1024; ++i) pattern[i] = (Sampler::sampler_bitmap_[i / 64].load() >> (i % 64)) & 1;
  EXPECT_EQ(pattern, testing::ModelProbability(0.5).pattern);
}

}  // namespace
}  // namespace wft
}  // namespace kova
