#include "monitoring/event_instance.h"

namespace kova {
namespace monitoring {

// The event source refuses sizes outside 1..16; the clamp keeps a stray size from indexing
// past the 16 bits or dividing by zero.
EventInstance::EventInstance(uint8_t windowSize)
    : windowSize(windowSize == 0 ? 1 : (windowSize > 16 ? 16 : windowSize)) {}

void EventInstance::SetEventInstSample(bool sample) {
  samples[writePosition] = sample;
  if (++writePosition >= windowSize) writePosition = 0;
}

}  // namespace monitoring
}  // namespace kova
