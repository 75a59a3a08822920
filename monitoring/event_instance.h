// EventInstance: the sample window of one entity of one event type (up to 16 boolean samples,
// the oldest overwritten first), its current status for interrupt-driven types and the alarm
// state last reported.
// Threads: none of its own; the owning EventType's mutex guards it.
#pragma once

#include <bitset>
#include <cstdint>

#include <boost/enable_shared_from_this.hpp>

namespace kova {
namespace monitoring {

class EventInstance : public boost::enable_shared_from_this<EventInstance> {
 public:
  // A window of `windowSize` samples (1..16; a larger value is taken as 16, 0 as 1), all false.
  explicit EventInstance(uint8_t windowSize);

  // Writes the sample at the write position and moves it on, wrapping at the window size.
  void SetEventInstSample(bool sample);
  uint8_t GetNumTrueBits() const { return static_cast<uint8_t>(samples.count()); }
  bool GetInstanceStatus() const { return status; }
  void SetInstanceStatus(bool value) { status = value; }
  bool GetLastReported() const { return lastReported; }
  void SetLastReported(bool value) { lastReported = value; }
  uint8_t GetNumSamples() const { return windowSize; }

 private:
  uint8_t writePosition = 0;
  uint8_t windowSize;
  std::bitset<16> samples;
  bool status = false;
  bool lastReported = false;
};

}  // namespace monitoring
}  // namespace kova
