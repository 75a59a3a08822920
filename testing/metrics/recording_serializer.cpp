/*
 * Turns each serializer call into one text record, so a test can compare a whole sequence of calls
 * with plain strings. The overrides format their argument and pass it to add(), which appends to
 * calls_ in call order. Calls that carry aggregation data share the op "set_impl" and are told
 * apart by their kind. Records pile up until clear(), so a test that reuses the object must clear
 * it between checks.
 */
#include "testing/metrics/recording_serializer.h"

#include "common/string_format.h"

namespace kova {
namespace testing {

namespace {
// The cast makes the argument match %lu whatever type uint64_t is an alias of.
std::string num(uint64_t v) { return string_format("%lu", static_cast<unsigned long>(v)); }
// %g keeps six significant digits, so 0.25 gives "0.25" but 1234567.0 gives "1.23457e+06";
// expected strings must be written in that form.
std::string dbl(double v) { return string_format("%g", v); }
}  // namespace

std::vector<std::string> RecordingSerializer::ops() const {
  std::vector<std::string> out;
  // An empty kind leaves out the colon: a name gives "set_name", a last value gives
  // "set_impl:value_last".
  for (const Call& call : calls_) out.push_back(call.kind.empty() ? call.op : call.op + ":" + call.kind);
  return out;
}

void RecordingSerializer::subkey(const std::string& name) { add("subkey", "", name); }
void RecordingSerializer::set_type(const uint64_t& type) { add("set_type", "", num(type)); }
void RecordingSerializer::set_name(const std::string& name) { add("set_name", "", name); }
void RecordingSerializer::set_epoch(const std::chrono::milliseconds& epoch) {
  add("set_epoch", "", string_format("%lld", static_cast<long long>(epoch.count())));
}
void RecordingSerializer::set_units(const std::string& units) { add("set_units", "", units); }
void RecordingSerializer::set_str(const std::string& text) { add("set_str", "", text); }
void RecordingSerializer::set_tags(const std::string& tags) { add("set_tags", "", tags); }

using namespace metrics::aggregation;
void RecordingSerializer::set_impl(const value_last& d) { add("set_impl", "value_last", num(d.last)); }
void RecordingSerializer::set_impl(const sample_last& d) { add("set_impl", "sample_last", num(d.last)); }
void RecordingSerializer::set_impl(const value_num& d) { add("set_impl", "value_num", num(d.count)); }
// Pairs are joined as min, then max, without a space: 3 and 9 give "3,9".
void RecordingSerializer::set_impl(const value_min_max& d) {
  add("set_impl", "value_min_max", num(d.min) + "," + num(d.max));
}
void RecordingSerializer::set_impl(const value_sum& d) { add("set_impl", "value_sum", dbl(d.sum)); }
void RecordingSerializer::set_impl(const value_avg& d) { add("set_impl", "value_avg", dbl(d.avg)); }
void RecordingSerializer::set_impl(const sample_num& d) { add("set_impl", "sample_num", num(d.count)); }
void RecordingSerializer::set_impl(const sample_min_max& d) {
  add("set_impl", "sample_min_max", num(d.min) + "," + num(d.max));
}
void RecordingSerializer::set_impl(const sample_sum& d) { add("set_impl", "sample_sum", dbl(d.sum)); }
void RecordingSerializer::set_impl(const sample_avg& d) { add("set_impl", "sample_avg", dbl(d.avg)); }
void RecordingSerializer::set_impl(const sample_rate& d) { add("set_impl", "sample_rate", dbl(d.rate)); }
void RecordingSerializer::set_impl(const sample_frequency& d) {
  add("set_impl", "sample_frequency", dbl(d.frequency));
}
// Field order is part of the expected text: last value 5, change at 1000, accumulated 2.5 and
// average 0.5 give "5,1000,2.5,0.5".
void RecordingSerializer::set_impl(const sample_time_weighted_avg& d) {
  add("set_impl", "sample_time_weighted_avg",
      num(d.last_value) + "," + num(d.last_change_ms) + "," + dbl(d.accumulated) + "," + dbl(d.average));
}
void RecordingSerializer::set_impl(const sample_data_p90& d) { add("set_impl", "sample_data_p90", dbl(d.percentile)); }
void RecordingSerializer::set_impl(const sample_p95_data& d) { add("set_impl", "sample_p95_data", dbl(d.percentile)); }
void RecordingSerializer::set_impl(const sample_data_p99& d) { add("set_impl", "sample_data_p99", dbl(d.percentile)); }

}  // namespace testing
}  // namespace kova
