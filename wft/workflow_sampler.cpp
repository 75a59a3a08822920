#include "wft/workflow_sampler.h"

#include <chrono>
#include <cmath>

#include "wft/log.h"

namespace kova {
namespace wft {

constexpr uint32_t WorkflowSampler::MODE_ALL;
constexpr uint32_t WorkflowSampler::MODE_NONE;
constexpr uint32_t WorkflowSampler::MODE_BITMAP;
constexpr uint32_t WorkflowSampler::MODE_RATE;
constexpr uint32_t WorkflowSampler::kPatternBits;
constexpr uint32_t WorkflowSampler::kPatternWords;

alignas(64) std::atomic<uint32_t> WorkflowSampler::sampler_mode_{0};
alignas(64) std::atomic<uint64_t> WorkflowSampler::sampler_bitmap_[kPatternWords] = {};
alignas(64) std::atomic<uint32_t> WorkflowSampler::next_sampler_bit_{0};
alignas(64) std::atomic<double> WorkflowSampler::spans_per_second_{0.0};
alignas(64) std::atomic<double> WorkflowSampler::spans_capacity_{0.0};
alignas(64) std::atomic<int64_t> WorkflowSampler::last_tick_{0};

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr int64_t kNanosPerSecond = 1000000000;

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void WorkflowSampler::InitSampler(TraceSamplerType type, double param) {
  if (!std::isnan(param)) {
    switch (type) {
      case PROBABILISTIC:
        InitProbaSamplerBitmap(param);
        break;
      case RATE_LIMITING:
        InitRateSampler(param);
        break;
      case CONST:
        if (param == 1.0) {
          sampler_mode_.store(MODE_ALL, relaxed);
        } else if (param == 0.0) {
          sampler_mode_.store(MODE_NONE, relaxed);
        }
        break;
      default:
        break;
    }
  }
  KOVA_WFT_LOG(log_level::kInfo)
      .put("InitSampler type %d param %f mode %d", static_cast<int>(type), param,
           static_cast<int>(sampler_mode_.load(relaxed)));
}

bool WorkflowSampler::IsSampled() {
  switch (sampler_mode_.load(relaxed)) {
    case MODE_BITMAP:
      return ProbaDecision();
    case MODE_RATE:
      return RateDecision();
    case MODE_ALL:
      return true;
    default:
      return false;
  }
}

void WorkflowSampler::InitProbaSamplerBitmap(double probability) {
  if (probability == 1.0) {
    sampler_mode_.store(MODE_ALL, relaxed);
    return;
  }
  if (probability == 0.0) {
    sampler_mode_.store(MODE_NONE, relaxed);
    return;
  }
  // Converting NaN or a value below -1 to an unsigned count is undefined.
  if (!(probability > 0.0)) return;
  const double scaled = probability * kPatternBits;
  const uint32_t count = scaled >= kPatternBits ? kPatternBits : static_cast<uint32_t>(scaled);
  if (count == 0) {
    // Below one admission in 1024: nothing to spread, and the spacing would divide by zero.
    sampler_mode_.store(MODE_NONE, relaxed);
    return;
  }
  const uint32_t interval = kPatternBits / count - 1;
  KOVA_WFT_LOG(log_level::kDebug).put("Workflow trace sampler count %u sampler interval %u", count, interval);

  // Built aside and stored word by word, so a racing decision reads whole words.
  uint64_t pattern[kPatternWords] = {};
  pattern[0] = 1;
  uint32_t remaining = count - 1;
  uint32_t skipped = 0;
  for (uint32_t position = 1; position < kPatternBits && remaining > 0; ++position) {
    if (kPatternBits - position > remaining) {
      ++skipped;
      if (skipped <= interval) continue;
    }
    pattern[position / 64] |= uint64_t{1} << (position % 64);
    KOVA_WFT_LOG(log_level::kDebug).put("Workflow trace proba sampler set bit %u", position);
    --remaining;
    skipped = 0;
  }
  for (uint32_t word = 0; word < kPatternWords; ++word) sampler_bitmap_[word].store(pattern[word], relaxed);
  next_sampler_bit_.store(0, relaxed);
  sampler_mode_.store(MODE_BITMAP, relaxed);
}

bool WorkflowSampler::IsProbaSampled() { return ProbaDecision(); }

inline bool WorkflowSampler::ProbaDecision() {
  // 2^32 is a multiple of 1024, so the position cycles cleanly when the counter wraps.
  const uint32_t position = next_sampler_bit_.fetch_add(1, relaxed) % kPatternBits;
  return (sampler_bitmap_[position / 64].load(relaxed) >> (position % 64)) & 1;
}

void WorkflowSampler::InitRateSampler(double spans_per_second) {
  if (spans_per_second == 0.0) {
    sampler_mode_.store(MODE_NONE, relaxed);
    return;
  }
  if (std::isnan(spans_per_second)) return;
  spans_per_second_.store(spans_per_second, relaxed);
  spans_capacity_.store(spans_per_second, relaxed);
  last_tick_.store(SteadyNanos(), relaxed);
  sampler_mode_.store(MODE_RATE, relaxed);
}

bool WorkflowSampler::IsRateSampled() { return RateDecision(); }

inline bool WorkflowSampler::RateDecision() {
  const int64_t now = SteadyNanos();
  const uint64_t now_s = static_cast<uint64_t>(now / kNanosPerSecond);
  int64_t last = last_tick_.load(relaxed);
  // Only the first decision of a later second moves last_tick_ and refills: a decision whose
  // clock reading lost a race against a later one neither moves it back nor refills again.
  bool refill = false;
  while (now / kNanosPerSecond > last / kNanosPerSecond) {
    if (last_tick_.compare_exchange_weak(last, now, relaxed)) {
      refill = true;
      break;
    }
  }
  const uint64_t last_s = static_cast<uint64_t>(last / kNanosPerSecond);
  KOVA_WFT_LOG(log_level::kDebug)
      .put("IsRateSampled diff %lu now %lu last %lu", last_s - now_s, now_s, last_s);
  if (refill) spans_capacity_.store(spans_per_second_.load(relaxed), relaxed);

  // A whole admission must be left: a fractional rest never admits one more.
  double capacity = spans_capacity_.load(relaxed);
  while (capacity >= 1.0) {
    if (spans_capacity_.compare_exchange_weak(capacity, capacity - 1.0, relaxed)) return true;
  }
  return false;
}

}  // namespace wft
}  // namespace kova
