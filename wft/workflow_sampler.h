// The root-span sampler: for every root-span scope, whether a new trace is started. Three
// policies, chosen by the tracer configuration: a constant decision, a deterministic probability
// that admits a fixed number of root spans out of every 1024 consecutive decisions (no random
// numbers), and a limit of root spans per whole second of the steady clock. Only root spans are
// sampled. Before the first InitSampler nothing is sampled.
// Threads: all static. IsSampled runs on any number of threads at once without a lock; the
// state is atomic (relaxed), so a decision racing InitSampler sees either policy, and a
// pattern word either old or new. InitSampler itself is called by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>

namespace kova {
namespace wft {

enum TraceSamplerType : uint32_t {
  CONST = 1,          // param 1.0 samples every root span, 0.0 none
  PROBABILISTIC = 2,  // param: the fraction sampled, 0.0 to 1.0
  RATE_LIMITING = 3,  // param: root spans sampled per whole second, 0.0 or more
};

class WorkflowSampler {
 public:
  static constexpr uint32_t MODE_ALL = 1;
  static constexpr uint32_t MODE_NONE = 2;
  static constexpr uint32_t MODE_BITMAP = 3;
  static constexpr uint32_t MODE_RATE = 4;
  static constexpr uint32_t kPatternBits = 1024;
  static constexpr uint32_t kPatternWords = kPatternBits / 64;

  // Sets the policy from a configuration and logs it (info). CONST with a parameter other than
  // exactly 0.0 or 1.0, any other type and a NaN parameter leave the policy in force.
  static void InitSampler(TraceSamplerType type, double param);
  // The decision for one root span.
  static bool IsSampled();

  // 1.0: every root span, 0.0: none, both without touching the pattern. Otherwise a pattern
  // of count = p * 1024 (truncated) admissions spaced 1024 / count apart from position 0, and
  // the cursor at 0. A count of 0 (p below 1/1024) samples nothing; a count above 1024 (p above
  // 1) admits every decision; NaN and negative p leave the policy in force.
  static void InitProbaSamplerBitmap(double probability);
  // The pattern's bit at the cursor; the cursor moves on, from 1023 back to 0.
  static bool IsProbaSampled();

  // 0.0 samples nothing; otherwise up to spans_per_second root spans in each whole second of
  // the steady clock (a fractional part never admits one more; a negative rate admits none).
  // NaN leaves the policy in force.
  static void InitRateSampler(double spans_per_second);
  static bool IsRateSampled();

  // Process-wide state, zero at load. The cursor counts decisions; the pattern position is its
  // value modulo 1024. last_tick_ is the steady-clock time (ns) of InitRateSampler or of the first
  // rate decision of the latest whole second seen.
  alignas(64) static std::atomic<uint32_t> sampler_mode_;
  alignas(64) static std::atomic<uint64_t> sampler_bitmap_[kPatternWords];
  alignas(64) static std::atomic<uint32_t> next_sampler_bit_;
  alignas(64) static std::atomic<double> spans_per_second_;
  alignas(64) static std::atomic<double> spans_capacity_;
  alignas(64) static std::atomic<int64_t> last_tick_;

 private:
  // The decisions themselves, shared by IsSampled and the policy entry points.
  static bool ProbaDecision();
  static bool RateDecision();
};

}  // namespace wft
}  // namespace kova
