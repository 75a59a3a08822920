// One event-type definition of the monitoring plug-in (`Config`) and the catalogue entry format
// it is read from. A definition is never changed once it is published: a change builds a copy
// that replaces it, so every holder of a shared pointer sees a stable value.
// Threads: a published definition may be read from any thread. Failure: ConfigFromCatalogue
// throws boost::property_tree::ptree_error (missing key, value that does not convert);
// ToJsonString returns the empty text.
#pragma once

#include <cstdint>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

namespace kova {
namespace monitoring {

class Config : public boost::enable_shared_from_this<Config> {
 public:
  // Fields 1 to 28; threshold_floating_point is left unset (the catalogue's form).
  Config(uint16_t feature_id, const std::string& source_id, const std::string& config_key, bool cluster_event,
         const std::string& description, const std::string& description_on_clear, bool disallow_snmp_trap,
         const std::string& entity_resource_type, const std::string& event_true_snmp_oid,
         const std::string& event_false_snmp_oid, const std::string& event_id, const std::string& event_type,
         uint16_t event_type_id, const std::string& feature_name,
         const boost::optional<std::string>& interrupt_delta_log_level, bool is_disabled, bool is_poll_based,
         bool is_threshold_fixed, uint32_t min_sampling_interval, const std::string& recommended_action,
         uint8_t sample_size, uint32_t sampling_interval, uint8_t sensitivity, const std::string& severity,
         bool suppress_alarm, bool suppress_clear_oid, bool suppress_snmp_trap,
         const boost::optional<int32_t>& threshold);
  // Fields 1 to 29.
  Config(uint16_t feature_id, const std::string& source_id, const std::string& config_key, bool cluster_event,
         const std::string& description, const std::string& description_on_clear, bool disallow_snmp_trap,
         const std::string& entity_resource_type, const std::string& event_true_snmp_oid,
         const std::string& event_false_snmp_oid, const std::string& event_id, const std::string& event_type,
         uint16_t event_type_id, const std::string& feature_name,
         const boost::optional<std::string>& interrupt_delta_log_level, bool is_disabled, bool is_poll_based,
         bool is_threshold_fixed, uint32_t min_sampling_interval, const std::string& recommended_action,
         uint8_t sample_size, uint32_t sampling_interval, uint8_t sensitivity, const std::string& severity,
         bool suppress_alarm, bool suppress_clear_oid, bool suppress_snmp_trap,
         const boost::optional<int32_t>& threshold, const boost::optional<double>& threshold_floating_point);
  // Copies every field; the copy's shared-from-this link starts empty.
  Config(const Config& other);
  Config& operator=(const Config&) = delete;
  ~Config();

  // Equal when the fields that change how samples are judged and reported are equal:
  // event_type_id, is_disabled, sample_size, sampling_interval, sensitivity, suppress_alarm,
  // suppress_snmp_trap, threshold and threshold_floating_point. Texts and OIDs do not count.
  bool compare(const Config& other) const;
  bool operator==(const Config& other) const { return compare(other); }
  bool operator!=(const Config& other) const { return !compare(other); }

  // Pretty JSON: one member named config_key holding every catalogue key (source_id is not
  // written), every value a JSON string, 4 blanks per level. The empty text when writing fails.
  std::string ToJsonString() const;

  uint16_t feature_id;
  std::string source_id;
  std::string config_key;
  bool cluster_event;
  std::string description;
  std::string description_on_clear;
  bool disallow_snmp_trap;
  std::string entity_resource_type;
  std::string event_true_snmp_oid;
  std::string event_false_snmp_oid;
  std::string event_id;
  std::string event_type;
  uint16_t event_type_id;
  std::string feature_name;
  boost::optional<std::string> interrupt_delta_log_level;
  bool is_disabled;
  bool is_poll_based;
  bool is_threshold_fixed;
  uint32_t min_sampling_interval;
  std::string recommended_action;
  uint8_t sample_size;
  uint32_t sampling_interval;
  uint8_t sensitivity;
  std::string severity;
  bool suppress_alarm;
  bool suppress_clear_oid;
  bool suppress_snmp_trap;
  boost::optional<int32_t> threshold;
  boost::optional<double> threshold_floating_point;
};

// Conversions of catalogue and customisation values (the property tree's rules on the value's
// text, trailing blanks allowed). Each throws boost::property_tree::ptree_error when the key is
// missing or its value does not convert.
bool ReadBool(const boost::property_tree::ptree& entry, const std::string& key);
uint8_t ReadU8(const boost::property_tree::ptree& entry, const std::string& key);  // decimal 0..255
uint16_t ReadU16(const boost::property_tree::ptree& entry, const std::string& key);
uint32_t ReadU32(const boost::property_tree::ptree& entry, const std::string& key);
std::string ReadString(const boost::property_tree::ptree& entry, const std::string& key);  // "" for an object
// Unset when the member is absent or does not convert; never throws.
boost::optional<int32_t> ReadOptionalI32(const boost::property_tree::ptree& entry, const std::string& key);
// Unset when the member is absent or its whole text (blanks around it allowed) is not a finite
// decimal number in the classic locale ("nan", "inf", hexadecimal and out-of-range texts are
// not). Never throws.
boost::optional<double> ReadOptionalDouble(const boost::property_tree::ptree& entry, const std::string& key);

// Builds the definition of one catalogue entry (its member name is config_key) for the given
// feature and source; "feature_id" is not checked here. Throws as the Read functions.
boost::shared_ptr<Config> ConfigFromCatalogue(const std::string& config_key,
                                              const boost::property_tree::ptree& entry, uint16_t feature_id,
                                              const std::string& source_id);

}  // namespace monitoring
}  // namespace kova
