/*
 * Stamps when a value's window starts and writes the part of serialization shared by all value
 * types before the derived class adds its own.
 */
#include "metrics/metric_value.h"

#include "metrics/serializer.h"

namespace kova {
namespace metrics {

MetricValue::MetricValue(uint64_t type_code) : type_code_(type_code) { reset_base(); }

MetricValue::~MetricValue() = default;

void MetricValue::reset_impl() { reset_base(); }

void MetricValue::collect_impl() { reset_base(); }

void MetricValue::reset_base() {
  wall_start_ = system_clock::now();
  steady_start_ = steady_clock::now();
}

void MetricValue::serialize(Serializer& serializer, bool live) const {
  serializer.set_type(type_code_);
  // The cast drops fractions of a millisecond: a start at 1.9996 s is written as 1999.
  serializer.set_epoch(std::chrono::duration_cast<std::chrono::milliseconds>(wall_start_.time_since_epoch()));
  serialize_impl(serializer, live);
}

}  // namespace metrics
}  // namespace kova
