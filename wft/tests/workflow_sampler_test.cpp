// The root-span sampler: the probability pattern against an independent model, the modes each
// policy selects, the per-second rate on the real steady clock, and its log lines.
#include "wft/workflow_sampler.h"

#include <bitset>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/wft/sampler_model.h"
#include "wft/log.h"

namespace kova {
namespace wft {
namespace {

using Sampler = WorkflowSampler;

// Bit i sits in word i / 64 at position i % 64, so bit 102 is position 38 of word 1. Each word is
// loaded on its own, so the result is one consistent pattern only while no other thread
// initializes the sampler.
std::bitset<1024> Pattern() {
  std::bitset<1024> bits;
  for (uint32_t i = 0; i < 1024; ++i) {
    bits[i] = (Sampler::sampler_bitmap_[i / 64].load() >> (i % 64)) & 1;
  }
  return bits;
}

uint32_t Mode() { return Sampler::sampler_mode_.load(); }

// Must stay the first test of this binary: it needs the state as loaded.
TEST(WorkflowSamplerTest, NothingIsSampledBeforeTheFirstInit) {
  EXPECT_EQ(Mode(), 0u);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(Sampler::IsSampled());
}

TEST(WorkflowSamplerTest, ProbabilityPatternMatchesTheModel) {
  // The list brackets the edges of the 1024-bit pattern: 0.0005 lies below 1/1024, 1023.0 / 1024
  // is one bit short of full, and nextafter gives the largest double below 1.
  const double probabilities[] = {0.5, 0.1, 0.3, 0.75, 0.01, 0.001, 0.002, 0.25, 0.33, 0.6, 0.9, 0.999,
                                  1.0 / 1024, 1023.0 / 1024, 0.0005, std::nextafter(1.0, 0.0)};
  for (double p : probabilities) {
    const auto model = testing::ModelProbability(p);
    Sampler::InitSampler(PROBABILISTIC, p);
    ASSERT_EQ(Mode(), model.mode) << p;
    // The other modes leave the bitmap of an earlier probability in place, so comparing it here
    // would test stale bits.
    if (model.mode != Sampler::MODE_BITMAP) continue;
    const auto pattern = Pattern();
    EXPECT_EQ(pattern, model.pattern) << p;
    EXPECT_EQ(pattern.count(), model.count) << p;
    EXPECT_TRUE(pattern[0]) << p;
    // Two full cycles from the cursor at 0: decision i is bit i mod 1024.
    for (uint32_t i = 0; i < 2048; ++i) {
      // IsSampled moves the cursor, so it must be called exactly once per pass; a further call
      // would shift the later decisions against the pattern.
      ASSERT_EQ(Sampler::IsSampled(), pattern[i % 1024]) << p << " decision " << i;
    }
  }
}

TEST(WorkflowSamplerTest, ProbabilityExamples) {
  // The number of set bits is 1024 * p rounded down, and the step is 1024 divided by that number,
  // again rounded down. For 0.3 that is 307 bits at step 3, so the last one is 306 * 3 = 918; for
  // 0.01 it is 10 bits at step 102, ending at 9 * 102 = 918.
  const struct {
    double p;
    uint32_t first, step, last;  // set bits first, first + step, ... last; all others clear
  } cases[] = {
      {0.5, 0, 2, 1022}, {0.1, 0, 10, 1010}, {0.3, 0, 3, 918}, {0.75, 0, 1, 767}, {0.01, 0, 102, 918}, {0.001, 0, 1, 0},
  };
  for (const auto& c : cases) {
    Sampler::InitProbaSamplerBitmap(c.p);
    std::bitset<1024> expected;
    // The step must not be 0 or the loop would not end; the 0.001 row uses step 1 with last 0 to
    // set bit 0 alone.
    for (uint32_t bit = c.first; bit <= c.last; bit += c.step) expected.set(bit);
    EXPECT_EQ(Pattern(), expected) << c.p;
  }
  kova::testing::LogCapture logs;
  kova::testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
  Sampler::InitProbaSamplerBitmap(0.1);
  // The logged interval counts the clear bits between two set ones, so it is one less than the
  // step of 10.
  EXPECT_TRUE(logs.FindText("Workflow trace sampler count 102 sampler interval 9"));
  EXPECT_EQ(logs.CountText("Workflow trace proba sampler set bit "), 101u) << "bit 0 is set without a line";
  EXPECT_TRUE(logs.FindText("Workflow trace proba sampler set bit 1010"));
}

TEST(WorkflowSamplerTest, ModesThatLeaveThePatternAlone) {
  Sampler::InitSampler(PROBABILISTIC, 0.3);
  const auto pattern = Pattern();
  // Five decisions move the cursor off 0, so that a step which reset it would be noticed at the
  // end.
  for (int i = 0; i < 5; ++i) Sampler::IsSampled();
  const uint32_t cursor = Sampler::next_sampler_bit_.load();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The rows run in order and depend on each other: a "keeps" row expects the mode left by the row
  // before it. CONST 0.5 therefore appears twice, once after MODE_NONE and once after MODE_ALL.
  const struct {
    const char* what;
    TraceSamplerType type;
    double param;
    uint32_t mode;
  } steps[] = {
      {"probability 1", PROBABILISTIC, 1.0, Sampler::MODE_ALL},
      {"probability 0", PROBABILISTIC, 0.0, Sampler::MODE_NONE},
      {"const 1", CONST, 1.0, Sampler::MODE_ALL},
      {"probability below 1/1024", PROBABILISTIC, 0.0005, Sampler::MODE_NONE},
      {"const 0.5 keeps", CONST, 0.5, Sampler::MODE_NONE},
      {"unknown type 4 keeps", static_cast<TraceSamplerType>(4), 1.0, Sampler::MODE_NONE},
      {"const 1 again", CONST, 1.0, Sampler::MODE_ALL},
      {"const 0.5 keeps", CONST, 0.5, Sampler::MODE_ALL},
      {"NaN probability keeps", PROBABILISTIC, nan, Sampler::MODE_ALL},
      {"negative probability keeps", PROBABILISTIC, -0.1, Sampler::MODE_ALL},
      {"NaN rate keeps", RATE_LIMITING, nan, Sampler::MODE_ALL},
      {"NaN const keeps", CONST, nan, Sampler::MODE_ALL},
      {"const 0", CONST, 0.0, Sampler::MODE_NONE},
      {"rate 0", RATE_LIMITING, 0.0, Sampler::MODE_NONE},
  };
  for (const auto& s : steps) {
    Sampler::InitSampler(s.type, s.param);
    EXPECT_EQ(Mode(), s.mode) << s.what;
    EXPECT_EQ(Sampler::IsSampled(), s.mode == Sampler::MODE_ALL) << s.what;
  }
  EXPECT_EQ(Pattern(), pattern);
  // Each step above also made a decision, so an equal cursor shows that MODE_ALL and MODE_NONE
  // answer without consuming pattern bits.
  EXPECT_EQ(Sampler::next_sampler_bit_.load(), cursor);
}

TEST(WorkflowSamplerTest, ProbabilityAboveOneAdmitsEveryDecision) {
  // This calls the bitmap setup directly, because InitSampler selects MODE_ALL for probability 1
  // without touching the bitmap.
  Sampler::InitProbaSamplerBitmap(1.5);
  EXPECT_EQ(Mode(), Sampler::MODE_BITMAP);
  EXPECT_TRUE(Pattern().all());
}

TEST(WorkflowSamplerTest, InitLogsTypeParamAndMode) {
  kova::testing::LogCapture logs;
  Sampler::InitSampler(PROBABILISTIC, 0.5);
  Sampler::InitSampler(CONST, 0.5);
  const auto messages = logs.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, "InitSampler type 2 param 0.500000 mode 3");
  // CONST 0.5 changes no mode, so the line reports mode 3 left by the probabilistic call before
  // it.
  EXPECT_EQ(messages[1].text, "InitSampler type 1 param 0.500000 mode 3");
  EXPECT_EQ(messages[0].level, log_level::kInfo);
  EXPECT_EQ(messages[0].component, "wft");
}

// Waits until a whole second of the steady clock has just begun, so the next few decisions
// fall into one second.
void WaitForSecondStart() {
  using Clock = std::chrono::steady_clock;
  // A new second begins within one second, so three seconds only bound the loop if the clock or
  // the thread stalls. The ASSERT in the loop returns from this helper alone; the calling test
  // goes on.
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  const auto second = [](Clock::time_point t) {
    // The cast drops the fraction: 12.9 s and 12.1 s both give 12, and the value changes only at a
    // whole second.
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  const auto start = second(Clock::now());
  while (second(Clock::now()) == start) {
    ASSERT_LT(Clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<bool> Decide(int n) {
  std::vector<bool> decisions;
  for (int i = 0; i < n; ++i) decisions.push_back(Sampler::IsSampled());
  return decisions;
}

TEST(WorkflowSamplerTest, RateAdmitsPerWholeSecond) {
  const struct {
    double rate;
    std::vector<bool> first_second, next_second;
  } cases[] = {
      {2.0, {true, true, false, false, false}, {true, true, false}},
      {2.5, {true, true, false, false}, {true, true, false}},  // a fractional rest admits none
      {1.0, {true, false}, {true, false}},
  };
  for (const auto& c : cases) {
    // Waiting before the initialization leaves nearly a full second for the setup and the
    // decisions; if they straddled a boundary, extra ones would be admitted.
    WaitForSecondStart();
    Sampler::InitSampler(RATE_LIMITING, c.rate);
    ASSERT_EQ(Mode(), Sampler::MODE_RATE);
    EXPECT_EQ(Decide(static_cast<int>(c.first_second.size())), c.first_second) << c.rate;
    // The first second's allowance is used up by now, so new admissions can come only from the
    // change of second. At rate 2.5 two are admitted again and the third is refused.
    WaitForSecondStart();
    EXPECT_EQ(Decide(static_cast<int>(c.next_second.size())), c.next_second) << c.rate;
  }
}

TEST(WorkflowSamplerTest, RateDecisionLogsTheSeconds) {
  WaitForSecondStart();
  // The sampler is set up before the capture starts and right after a second began, so the
  // decision below falls into the same second and its difference is 0.
  Sampler::InitRateSampler(5);
  kova::testing::LogCapture logs;
  kova::testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
  EXPECT_TRUE(Sampler::IsRateSampled());
  const auto line = logs.FindText("IsRateSampled diff ");
  ASSERT_TRUE(line);
  // The starting values contradict the expectations below, so they can hold only if the numbers
  // were read from the line.
  unsigned long diff = 1, now = 0, last = 1;
  ASSERT_EQ(std::sscanf(line->text.c_str(), "IsRateSampled diff %lu now %lu last %lu", &diff, &now, &last), 3);
  EXPECT_EQ(diff, 0u);
  EXPECT_EQ(now, last);
  EXPECT_EQ(line->level, log_level::kDebug);
}

}  // namespace
}  // namespace wft
}  // namespace kova
