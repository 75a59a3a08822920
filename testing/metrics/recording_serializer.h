// Test helper: a Serializer that records every call with its argument as text, in call order,
// so tests can check exactly what a key or value hands to reporters.
#pragma once

#include <string>
#include <vector>

#include "metrics/serializer.h"

namespace kova {
namespace testing {

class RecordingSerializer : public metrics::Serializer {
 public:
  struct Call {
    std::string op;   // "subkey", "set_type", ..., "set_impl"
    std::string kind; // for set_impl: the aggregation kind ("value_last", ...); else empty
    std::string arg;  // the argument as text (numbers in decimal, doubles as %g)
    bool operator==(const Call& other) const { return op == other.op && kind == other.kind && arg == other.arg; }
  };

  const std::vector<Call>& calls() const { return calls_; }
  // The calls as "op" or "op:kind", in order (arguments left out).
  std::vector<std::string> ops() const;
  void clear() { calls_.clear(); }

  void subkey(const std::string& name) override;
  void set_type(const uint64_t& type) override;
  void set_name(const std::string& name) override;
  void set_epoch(const std::chrono::milliseconds& epoch) override;
  void set_units(const std::string& units) override;
  void set_str(const std::string& text) override;
  void set_tags(const std::string& tags) override;
  void set_impl(const metrics::aggregation::value_last& data) override;
  void set_impl(const metrics::aggregation::sample_last& data) override;
  void set_impl(const metrics::aggregation::value_num& data) override;
  void set_impl(const metrics::aggregation::value_min_max& data) override;
  void set_impl(const metrics::aggregation::value_sum& data) override;
  void set_impl(const metrics::aggregation::value_avg& data) override;
  void set_impl(const metrics::aggregation::sample_num& data) override;
  void set_impl(const metrics::aggregation::sample_min_max& data) override;
  void set_impl(const metrics::aggregation::sample_sum& data) override;
  void set_impl(const metrics::aggregation::sample_avg& data) override;
  void set_impl(const metrics::aggregation::sample_rate& data) override;
  void set_impl(const metrics::aggregation::sample_frequency& data) override;
  void set_impl(const metrics::aggregation::sample_time_weighted_avg& data) override;
  void set_impl(const metrics::aggregation::sample_data_p90& data) override;
  void set_impl(const metrics::aggregation::sample_p95_data& data) override;
  void set_impl(const metrics::aggregation::sample_data_p99& data) override;

 private:
  void add(const char* op, const char* kind, std::string arg) { calls_.push_back(Call{op, kind, std::move(arg)}); }

  std::vector<Call> calls_;
};

}  // namespace testing
}  // namespace kova
