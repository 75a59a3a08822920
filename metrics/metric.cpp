/*
 * Emits the three get_or_create_value instantiations that the header declares extern; without one
 * of them, callers relying on it could fail to link.
 */
#include "metrics/metric.h"

namespace kova {
namespace metrics {

template boost::intrusive_ptr<MetricValue> MetricKey::get_or_create_value(
    const detail::create0<UnitCounterT<uint64_t>>&);
template boost::intrusive_ptr<MetricValue> MetricKey::get_or_create_value(
    const detail::create0<LatencyCounterT<latency_aggregators>>&);
template boost::intrusive_ptr<MetricValue> MetricKey::get_or_create_value(
    const detail::create0<SimpleUnitCounterT<uint64_t>>&);

}  // namespace metrics
}  // namespace kova
