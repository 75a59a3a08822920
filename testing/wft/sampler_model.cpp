/*
 * Computes, in closed form, the sampler mode and bit pattern that a probability should select.
 */
#include "testing/wft/sampler_model.h"

#include <cmath>

#include "wft/workflow_sampler.h"

namespace kova {
namespace wft {
namespace testing {

SamplerModel ModelProbability(double p) {
  SamplerModel model;
  if (p == 1.0) {
    model.mode = WorkflowSampler::MODE_ALL;
    return model;
  }
  // For p = 0.3, 307.2 truncates to 307, the spacing is 1024 / 307 = 3, and the last bit set is
  // 306 * 3 = 918.
  model.count = static_cast<uint32_t>(std::floor(p * 1024));
  if (model.count == 0) {
    model.mode = WorkflowSampler::MODE_NONE;
    return model;
  }
  model.mode = WorkflowSampler::MODE_BITMAP;
  model.spacing = 1024 / model.count;
  for (uint32_t k = 0; k < model.count; ++k) model.pattern.set(k * model.spacing);
  return model;
}

}  // namespace testing
}  // namespace wft
}  // namespace kova
