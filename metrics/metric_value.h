// The reference-counted base of every metric value (counters, string metrics): a type code that
// names the value's class, the start of its live window on both clocks, and the operations the
// registry drives (text, reset, collect, serialize). Always held by boost::intrusive_ptr.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/ref_counted.h"

namespace kova {
namespace metrics {

class Serializer;

class MetricValue : public RefCounted<MetricValue, IRefCountable> {
 public:
  using steady_clock = std::chrono::steady_clock;
  using system_clock = std::chrono::system_clock;

  ~MetricValue() override;

  // Text of the live window (true) or of the window closed by the last collection (false).
  virtual std::string string(bool live) = 0;
  // Restamp the window start only; counters also clear their per-window data.
  virtual void reset_impl();
  // Restamp the window start only; counters close their live window.
  virtual void collect_impl();
  // Hands one window's units, text and aggregates to the serializer.
  virtual void serialize_impl(Serializer& serializer, bool live) const = 0;

  // Stamps the window start with now on both clocks. Callers of counters in other libraries
  // reach it through their header copies; counters call it under their own lock.
  void reset_base();
  void reset() { reset_impl(); }
  void collect() { collect_impl(); }
  // set_type, set_epoch (the wall start in whole milliseconds), then serialize_impl.
  void serialize(Serializer& serializer, bool live) const;

  uint64_t type_code() const { return type_code_; }
  steady_clock::time_point steady_start() const { return steady_start_; }
  system_clock::time_point wall_start() const { return wall_start_; }

 protected:
  explicit MetricValue(uint64_t type_code);

 private:
  const uint64_t type_code_;
  steady_clock::time_point steady_start_;
  system_clock::time_point wall_start_;
};

}  // namespace metrics
}  // namespace kova
