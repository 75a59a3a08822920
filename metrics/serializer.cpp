/*
 * Gathers what one key reports about itself into a single MetricData record. The key calls the
 * setters while it serializes itself, and the registry's walk then passes the record to the
 * reporters. Setters only overwrite their own field, so clear() has to run between two keys, or
 * values of the first would show up in the second.
 */
#include "metrics/serializer.h"

#include <utility>

namespace kova {
namespace metrics {

Serializer::~Serializer() = default;

BasicSerializer::BasicSerializer() = default;
BasicSerializer::~BasicSerializer() = default;

// Resets the record but saves the four strings' storage: they are moved out, emptied and moved
// back, so the next key can usually fill them without allocating.
void BasicSerializer::clear() {
  std::string name = std::move(data_.name);
  std::string units = std::move(data_.units);
  std::string str = std::move(data_.str);
  std::string tags = std::move(data_.tags);
  // Assigning a fresh record resets all remaining fields at once, without a list to maintain here.
  data_ = MetricData();
  name.clear();
  units.clear();
  str.clear();
  tags.clear();
  data_.name = std::move(name);
  data_.units = std::move(units);
  data_.str = std::move(str);
  data_.tags = std::move(tags);
}

// Ignored, as the record describes one key; the path comes from the walk.
void BasicSerializer::subkey(const std::string&) {}
void BasicSerializer::set_type(const uint64_t& type) { data_.type = type; }
void BasicSerializer::set_name(const std::string& name) { data_.name = name; }
void BasicSerializer::set_epoch(const std::chrono::milliseconds& epoch) { data_.epoch = epoch; }
void BasicSerializer::set_units(const std::string& units) { data_.units = units; }
void BasicSerializer::set_str(const std::string& text) { data_.str = text; }
void BasicSerializer::set_tags(const std::string& tags) { data_.tags = tags; }
// The argument's type selects the overload and so the field. Most aggregations are reduced to
// their one number; the min_max and time-weighted ones are stored whole.
void BasicSerializer::set_impl(const aggregation::value_last& d) { data_.value_last = d.last; }
void BasicSerializer::set_impl(const aggregation::sample_last& d) { data_.sample_last = d.last; }
void BasicSerializer::set_impl(const aggregation::value_num& d) { data_.value_num = d.count; }
void BasicSerializer::set_impl(const aggregation::value_min_max& d) { data_.value_min_max = d; }
void BasicSerializer::set_impl(const aggregation::value_sum& d) { data_.value_sum = d.sum; }
void BasicSerializer::set_impl(const aggregation::value_avg& d) { data_.value_avg = d.avg; }
void BasicSerializer::set_impl(const aggregation::sample_num& d) { data_.sample_num = d.count; }
void BasicSerializer::set_impl(const aggregation::sample_min_max& d) { data_.sample_min_max = d; }
void BasicSerializer::set_impl(const aggregation::sample_sum& d) { data_.sample_sum = d.sum; }
void BasicSerializer::set_impl(const aggregation::sample_avg& d) { data_.sample_avg = d.avg; }
void BasicSerializer::set_impl(const aggregation::sample_rate& d) { data_.sample_rate = d.rate; }
void BasicSerializer::set_impl(const aggregation::sample_frequency& d) { data_.sample_frequency = d.frequency; }
void BasicSerializer::set_impl(const aggregation::sample_time_weighted_avg& d) {
  data_.sample_time_weighted_avg = d;
}
void BasicSerializer::set_impl(const aggregation::sample_data_p90& d) { data_.sample_data_p90 = d.percentile; }
void BasicSerializer::set_impl(const aggregation::sample_p95_data& d) { data_.sample_p95_data = d.percentile; }
void BasicSerializer::set_impl(const aggregation::sample_data_p99& d) { data_.sample_data_p99 = d.percentile; }

}  // namespace metrics
}  // namespace kova
