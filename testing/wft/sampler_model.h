// An independent model of the root-span sampler's probability policy, for tests: the mode a
// probability selects and the admission pattern it builds, worked out from the policy's rules
// (count = p * 1024 truncated; bits at multiples of 1024 / count from 0) rather than by
// replaying the sampler's own loop.
#pragma once

#include <bitset>
#include <cstdint>

namespace kova {
namespace wft {
namespace testing {

struct SamplerModel {
  uint32_t mode = 0;          // the WorkflowSampler mode the probability selects
  uint32_t count = 0;         // admissions per 1024 decisions (MODE_BITMAP only)
  uint32_t spacing = 0;       // distance between admissions (MODE_BITMAP only)
  std::bitset<1024> pattern;  // the pattern (MODE_BITMAP only)
};

// For 0 <= p <= 1.
SamplerModel ModelProbability(double p);

}  // namespace testing
}  // namespace wft
}  // namespace kova
