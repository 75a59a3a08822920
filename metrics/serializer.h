// How one key's window is described to reporters: keys and values call a Serializer (its
// virtual slot order is shared by every library that counts), and BasicSerializer writes the
// calls into a MetricData record that the registry hands to each reporter.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/optional.hpp>

#include "metrics/aggregation.h"

namespace kova {
namespace metrics {

class Serializer {
 public:
  virtual void subkey(const std::string& name) = 0;
  virtual void set_type(const uint64_t& type) = 0;
  virtual void set_name(const std::string& name) = 0;
  // Wall-clock start of the window, milliseconds since the Unix epoch.
  virtual void set_epoch(const std::chrono::milliseconds& epoch) = 0;
  virtual void set_units(const std::string& units) = 0;
  virtual void set_str(const std::string& text) = 0;
  virtual void set_tags(const std::string& tags) = 0;
  virtual ~Serializer();
  virtual void set_impl(const aggregation::value_last& data) = 0;
  virtual void set_impl(const aggregation::sample_last& data) = 0;
  virtual void set_impl(const aggregation::value_num& data) = 0;
  virtual void set_impl(const aggregation::value_min_max& data) = 0;
  virtual void set_impl(const aggregation::value_sum& data) = 0;
  virtual void set_impl(const aggregation::value_avg& data) = 0;
  virtual void set_impl(const aggregation::sample_num& data) = 0;
  virtual void set_impl(const aggregation::sample_min_max& data) = 0;
  virtual void set_impl(const aggregation::sample_sum& data) = 0;
  virtual void set_impl(const aggregation::sample_avg& data) = 0;
  virtual void set_impl(const aggregation::sample_rate& data) = 0;
  virtual void set_impl(const aggregation::sample_frequency& data) = 0;
  virtual void set_impl(const aggregation::sample_time_weighted_avg& data) = 0;
  virtual void set_impl(const aggregation::sample_data_p90& data) = 0;
  virtual void set_impl(const aggregation::sample_p95_data& data) = 0;
  virtual void set_impl(const aggregation::sample_data_p99& data) = 0;
};

// One key's window as a plain record. Which optionals are set depends on the value's class
// alone; a key without a value gives the name and nothing else (type 0).
struct MetricData {
  uint64_t type = 0;
  std::string name;
  boost::optional<std::chrono::milliseconds> epoch;
  std::string units;
  std::string str;
  std::string tags;
  boost::optional<uint64_t> value_last;
  boost::optional<uint64_t> sample_last;
  boost::optional<uint64_t> value_num;
  boost::optional<aggregation::value_min_max> value_min_max;
  boost::optional<double> value_sum;
  boost::optional<double> value_avg;
  boost::optional<uint64_t> sample_num;
  boost::optional<aggregation::sample_min_max> sample_min_max;
  boost::optional<double> sample_sum;
  boost::optional<double> sample_avg;
  boost::optional<double> sample_rate;
  boost::optional<double> sample_frequency;
  boost::optional<aggregation::sample_time_weighted_avg> sample_time_weighted_avg;
  boost::optional<double> sample_data_p90;
  boost::optional<double> sample_p95_data;
  boost::optional<double> sample_data_p99;
};

// Stores every call into its record; a later call for the same field overwrites the earlier.
class BasicSerializer : public Serializer {
 public:
  BasicSerializer();
  ~BasicSerializer() override;

  const MetricData& data() const { return data_; }
  // Back to the record of a new serializer; the texts keep their storage for the next key.
  void clear();

  void subkey(const std::string& name) override;
  void set_type(const uint64_t& type) override;
  void set_name(const std::string& name) override;
  void set_epoch(const std::chrono::milliseconds& epoch) override;
  void set_units(const std::string& units) override;
  void set_str(const std::string& text) override;
  void set_tags(const std::string& tags) override;
  void set_impl(const aggregation::value_last& data) override;
  void set_impl(const aggregation::sample_last& data) override;
  void set_impl(const aggregation::value_num& data) override;
  void set_impl(const aggregation::value_min_max& data) override;
  void set_impl(const aggregation::value_sum& data) override;
  void set_impl(const aggregation::value_avg& data) override;
  void set_impl(const aggregation::sample_num& data) override;
  void set_impl(const aggregation::sample_min_max& data) override;
  void set_impl(const aggregation::sample_sum& data) override;
  void set_impl(const aggregation::sample_avg& data) override;
  void set_impl(const aggregation::sample_rate& data) override;
  void set_impl(const aggregation::sample_frequency& data) override;
  void set_impl(const aggregation::sample_time_weighted_avg& data) override;
  void set_impl(const aggregation::sample_data_p90& data) override;
  void set_impl(const aggregation::sample_p95_data& data) override;
  void set_impl(const aggregation::sample_data_p99& data) override;

 private:
  MetricData data_;
};

}  // namespace metrics
}  // namespace kova
