/*
 * Turns one catalogue entry into a shared event definition and writes a definition back out as
 * JSON. ConfigFromCatalogue pulls the fields through the Read functions, which look a member up by
 * its plain name and convert its text: common forms such as plain digits take a short route, other
 * texts go through a stream in the classic locale. Required values throw when missing or
 * malformed, while the optional numbers come back unset. Definitions are compared on a chosen
 * subset of fields, and ConfigMgr relies on that to decide whether a reloaded entry is a change.
 */
#include "monitoring/config.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale>
#include <type_traits>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "monitoring/log.h"

namespace kova {
namespace monitoring {

namespace pt = boost::property_tree;

// Delegates with an unset threshold_floating_point so that the member list is written once.
// Arguments are matched by position and many neighbours share a type, such as the three suppress
// flags, so a swapped pair still compiles.
Config::Config(uint16_t feature_id, const std::string& source_id, const std::string& config_key, bool cluster_event,
               const std::string& description, const std::string& description_on_clear, bool disallow_snmp_trap,
               const std::string& entity_resource_type, const std::string& event_true_snmp_oid,
               const std::string& event_false_snmp_oid, const std::string& event_id, const std::string& event_type,
               uint16_t event_type_id, const std::string& feature_name,
               const boost::optional<std::string>& interrupt_delta_log_level, bool is_disabled, bool is_poll_based,
               bool is_threshold_fixed, uint32_t min_sampling_interval, const std::string& recommended_action,
               uint8_t sample_size, uint32_t sampling_interval, uint8_t sensitivity, const std::string& severity,
               bool suppress_alarm, bool suppress_clear_oid, bool suppress_snmp_trap,
               const boost::optional<int32_t>& threshold)
    : Config(feature_id, source_id, config_key, cluster_event, description, description_on_clear,
             disallow_snmp_trap, entity_resource_type, event_true_snmp_oid, event_false_snmp_oid, event_id,
             event_type, event_type_id, feature_name, interrupt_delta_log_level, is_disabled, is_poll_based,
             is_threshold_fixed, min_sampling_interval, recommended_action, sample_size, sampling_interval,
             sensitivity, severity, suppress_alarm, suppress_clear_oid, suppress_snmp_trap, threshold,
             boost::none) {}

// A new field has to be added here, in the copy constructor and, if it is part of the catalogue
// form, in ToJsonString and ConfigFromCatalogue; the copy constructor lists its members by hand,
// so the compiler does not object to a forgotten one.
Config::Config(uint16_t feature_id, const std::string& source_id, const std::string& config_key, bool cluster_event,
               const std::string& description, const std::string& description_on_clear, bool disallow_snmp_trap,
               const std::string& entity_resource_type, const std::string& event_true_snmp_oid,
               const std::string& event_false_snmp_oid, const std::string& event_id, const std::string& event_type,
               uint16_t event_type_id, const std::string& feature_name,
               const boost::optional<std::string>& interrupt_delta_log_level, bool is_disabled, bool is_poll_based,
               bool is_threshold_fixed, uint32_t min_sampling_interval, const std::string& recommended_action,
               uint8_t sample_size, uint32_t sampling_interval, uint8_t sensitivity, const std::string& severity,
               bool suppress_alarm, bool suppress_clear_oid, bool suppress_snmp_trap,
               const boost::optional<int32_t>& threshold, const boost::optional<double>& threshold_floating_point)
    : feature_id(feature_id),
      source_id(source_id),
      config_key(config_key),
      cluster_event(cluster_event),
      description(description),
      description_on_clear(description_on_clear),
      disallow_snmp_trap(disallow_snmp_trap),
      entity_resource_type(entity_resource_type),
      event_true_snmp_oid(event_true_snmp_oid),
      event_false_snmp_oid(event_false_snmp_oid),
      event_id(event_id),
      event_type(event_type),
      event_type_id(event_type_id),
      feature_name(feature_name),
      interrupt_delta_log_level(interrupt_delta_log_level),
      is_disabled(is_disabled),
      is_poll_based(is_poll_based),
      is_threshold_fixed(is_threshold_fixed),
      min_sampling_interval(min_sampling_interval),
      recommended_action(recommended_action),
      sample_size(sample_size),
      sampling_interval(sampling_interval),
      sensitivity(sensitivity),
      severity(severity),
      suppress_alarm(suppress_alarm),
      suppress_clear_oid(suppress_clear_oid),
      suppress_snmp_trap(suppress_snmp_trap),
      threshold(threshold),
      threshold_floating_point(threshold_floating_point) {}

// The base is default-constructed so that the copy's weak self-link starts empty.
Config::Config(const Config& other)
    : boost::enable_shared_from_this<Config>(),
      feature_id(other.feature_id),
      source_id(other.source_id),
      config_key(other.config_key),
      cluster_event(other.cluster_event),
      description(other.description),
      description_on_clear(other.description_on_clear),
      disallow_snmp_trap(other.disallow_snmp_trap),
      entity_resource_type(other.entity_resource_type),
      event_true_snmp_oid(other.event_true_snmp_oid),
      event_false_snmp_oid(other.event_false_snmp_oid),
      event_id(other.event_id),
      event_type(other.event_type),
      event_type_id(other.event_type_id),
      feature_name(other.feature_name),
      interrupt_delta_log_level(other.interrupt_delta_log_level),
      is_disabled(other.is_disabled),
      is_poll_based(other.is_poll_based),
      is_threshold_fixed(other.is_threshold_fixed),
      min_sampling_interval(other.min_sampling_interval),
      recommended_action(other.recommended_action),
      sample_size(other.sample_size),
      sampling_interval(other.sampling_interval),
      sensitivity(other.sensitivity),
      severity(other.severity),
      suppress_alarm(other.suppress_alarm),
      suppress_clear_oid(other.suppress_clear_oid),
      suppress_snmp_trap(other.suppress_snmp_trap),
      threshold(other.threshold),
      threshold_floating_point(other.threshold_floating_point) {}

Config::~Config() = default;

// ConfigMgr::ProcessConfig drops an entry that compares equal, so a difference in the description
// alone is not published. The seven fields that ConfigMgr::Customize can change are all tested
// here; a further customisable field must be added too, or its change would be ignored. For the
// optionals, unset equals unset, but unset differs from a stored 0.
bool Config::compare(const Config& other) const {
  return event_type_id == other.event_type_id && is_disabled == other.is_disabled &&
         sample_size == other.sample_size && sampling_interval == other.sampling_interval &&
         sensitivity == other.sensitivity && suppress_alarm == other.suppress_alarm &&
         suppress_snmp_trap == other.suppress_snmp_trap && threshold == other.threshold &&
         threshold_floating_point == other.threshold_floating_point;
}

namespace {

// Gives the same words that ReadBool accepts, so a written flag reads back unchanged.
const char* BoolText(bool value) { return value ? "true" : "false"; }

// An optional value printed as a stream prints it: a blank, then the value in the default form.
template <class T>
std::string OptionalText(const T& value) {
  // A threshold of 90 becomes " 90". FastUnsigned refuses that text because of the blank, but the
  // stream conversion skips leading blanks, so ReadOptionalI32 still gets 90.
  std::ostringstream out;
  // The default form keeps six significant digits: a double of 1234567 is written in exponent form
  // as 1.23457e+06, so the text can carry less than the stored value.
  out << ' ' << value;
  return out.str();
}

}  // namespace

// Builds a two-level tree, the fields under one member named config_key, and lets the JSON writer
// print it. The tree stores every value as text, which is why numbers and flags come out quoted.
std::string Config::ToJsonString() const {
  try {
    pt::ptree members;
    // push_back appends without looking for an existing key, so members are written in the order
    // of the calls below and the key is not split at dots.
    auto add = [&members](const char* key, const std::string& value) { members.push_back({key, pt::ptree(value)}); };
    add("feature_id", std::to_string(feature_id));
    add("cluster_event", BoolText(cluster_event));
    add("description", description);
    add("description_on_clear", description_on_clear);
    add("disallow_snmp_trap", BoolText(disallow_snmp_trap));
    add("entity_resource_type", entity_resource_type);
    add("event_true_snmp_oid", event_true_snmp_oid);
    add("event_false_snmp_oid", event_false_snmp_oid);
    add("event_id", event_id);
    add("event_type", event_type);
    add("event_type_id", std::to_string(event_type_id));
    add("feature_name", feature_name);
    // An unset optional is left out altogether instead of being written as an empty text, so
    // reading the entry back gives unset again. The two thresholds below follow the same rule.
    if (interrupt_delta_log_level) add("interrupt_delta_log_level", *interrupt_delta_log_level);
    add("is_disabled", BoolText(is_disabled));
    add("is_poll_based", BoolText(is_poll_based));
    add("is_threshold_fixed", BoolText(is_threshold_fixed));
    add("min_sampling_interval", std::to_string(min_sampling_interval));
    add("recommended_action", recommended_action);
    add("sample_size", std::to_string(static_cast<unsigned>(sample_size)));
    add("sampling_interval", std::to_string(sampling_interval));
    add("sensitivity", std::to_string(static_cast<unsigned>(sensitivity)));
    add("severity", severity);
    add("suppress_alarm", BoolText(suppress_alarm));
    add("suppress_clear_oid", BoolText(suppress_clear_oid));
    add("suppress_snmp_trap", BoolText(suppress_snmp_trap));
    if (threshold) add("threshold", OptionalText(*threshold));
    if (threshold_floating_point) add("threshold_floating_point", OptionalText(*threshold_floating_point));

    // The key is pushed as a member name, not a path, so a config_key with '.' stays one member.
    pt::ptree root;
    root.push_back({config_key, members});
    std::ostringstream out;
    pt::write_json(out, root, true);
    return out.str();
  } catch (const std::exception& e) {
    // The failure ends here because ConfigMgr::LogAllConfigs calls this outside the try block of
    // ReadAndProcessConfig; an exception would turn a logging problem into a failed load.
    KOVA_MON_LOG(log_level::kDebug).put("Error serializing config %s", e.what());
    return std::string();
  }
}

namespace {

// The member named `key` (a plain name, no path); throws as the tree's get would.
const pt::ptree& Member(const pt::ptree& entry, const std::string& key) {
  // find searches the direct children only and treats the key as a plain name. If a key is
  // repeated in the entry, do not rely on which of the members it returns.
  auto found = entry.find(key);
  // The zero character as path separator keeps a key with dots in one piece in the error. A
  // missing severity is reported as "No such node (severity)".
  if (found == entry.not_found()) throw pt::ptree_bad_path("No such node", pt::ptree::path_type(key, '\0'));
  return found->second;
}

// Plain decimal digits only (the form every catalogue writer uses), up to `max`; anything else
// is left to the tree's stream conversion, whose result it equals where it answers.
bool FastUnsigned(const std::string& text, uint64_t max, uint64_t& out) {
  // Ten digits are enough for the largest uint32_t, 4294967295, and the largest ten-digit number
  // fits easily in uint64_t, so the sum below cannot overflow. Longer texts, such as a small
  // number with many leading zeros, are left to the stream.
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char ch : text) {
    // A sign, blank or decimal point ends the short route; it does not yet mean that the text is
    // invalid.
    if (ch < '0' || ch > '9') return false;
    // "300" builds up as 3, 30, 300.
    value = value * 10 + static_cast<uint64_t>(ch - '0');
  }
  // With a max of 65535 the text "65536" is refused here, and the stream then fails on it as well.
  // out is written only on success.
  if (value > max) return false;
  out = value;
  return true;
}

// The tree's stream conversion: the value's text through a stream in the classic locale, blanks
// after it allowed, nothing else; bools also in word form.
template <class T>
bool StreamConvert(const std::string& text, T& out) {
  // Works in three steps: convert, skip blanks, then require the end of the text. "12 " is
  // accepted, while "12 x" is refused because x is left over.
  std::istringstream in(text);
  // A new stream takes the global locale, under which digit grouping or another decimal sign could
  // change the result.
  in.imbue(std::locale::classic());
  in >> out;
  // The first attempt reads a bool as a number, so a word such as "true " fails it. The error
  // state must be cleared before the second attempt, since a failed stream reads nothing more.
  if (std::is_same<T, bool>::value && in.fail()) {
    in.clear();
    in.setf(std::ios_base::boolalpha);
    in >> out;
  }
  // Reading "12" already reaches the end of the text. Skipping blanks after that could set the
  // fail bit and make a complete value look malformed.
  if (!in.eof()) in >> std::ws;
  // fail() has to be tested before get(), because a get() at the end of the text sets the fail bit
  // itself.
  return !in.fail() && in.get() == std::char_traits<char>::eof();
}

// Attaches the offending text as the exception's data; the message itself names neither the key
// nor the value. Being noreturn, it lets callers go on to their return without an else branch.
[[noreturn]] void ConversionFailed(const pt::ptree& member) {
  throw pt::ptree_bad_data("conversion of data to the field's type failed", member.data());
}

// Meant for unsigned types of two bytes or more: the short route yields no negative values, and a
// stream would read a one-byte type as a character.
template <class T>
T Convert(const pt::ptree& member) {
  uint64_t value;
  // The type's own maximum is the limit, so the cast back to T loses nothing.
  if (FastUnsigned(member.data(), std::numeric_limits<T>::max(), value)) return static_cast<T>(value);
  T out{};
  if (!StreamConvert(member.data(), out)) ConversionFailed(member);
  return out;
}

}  // namespace

// The four exact texts are answered without building a stream. Others, such as "true " with a
// trailing blank, go through StreamConvert; "True" is refused because the word form is
// case-sensitive.
bool ReadBool(const pt::ptree& entry, const std::string& key) {
  const pt::ptree& member = Member(entry, key);
  const std::string& text = member.data();
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  bool out = false;
  if (!StreamConvert(text, out)) ConversionFailed(member);
  return out;
}

uint8_t ReadU8(const pt::ptree& entry, const std::string& key) {
  // Read as a wider number: the tree would take a one-byte type as a character.
  const pt::ptree& member = Member(entry, key);
  // "300" converts here without error, since it fits an unsigned, and is refused by the range test
  // below; casting it directly would give 44.
  unsigned value = Convert<unsigned>(member);
  if (value > 255) throw pt::ptree_bad_data("conversion of data to type \"uint8\" failed", member.data());
  return static_cast<uint8_t>(value);
}

uint16_t ReadU16(const pt::ptree& entry, const std::string& key) { return Convert<uint16_t>(Member(entry, key)); }

uint32_t ReadU32(const pt::ptree& entry, const std::string& key) { return Convert<uint32_t>(Member(entry, key)); }

std::string ReadString(const pt::ptree& entry, const std::string& key) { return Member(entry, key).data(); }

// Uses find instead of Member because an absent key is an ordinary result here. A malformed value
// also gives unset, so a bad threshold does not stop the entry from loading.
boost::optional<int32_t> ReadOptionalI32(const pt::ptree& entry, const std::string& key) {
  auto found = entry.find(key);
  if (found == entry.not_found()) return boost::none;
  uint64_t value;
  // The short route covers 0 to 2147483647. "-5" fails it on the sign and is read by the stream
  // below, while "2147483648" fails both and comes back unset.
  if (FastUnsigned(found->second.data(), std::numeric_limits<int32_t>::max(), value)) {
    return static_cast<int32_t>(value);
  }
  int32_t out = 0;
  // "90.5" is not rounded: the stream stops at the point, the remainder counts as left over, and
  // the result is unset.
  if (!StreamConvert(found->second.data(), out)) return boost::none;
  return out;
}

boost::optional<double> ReadOptionalDouble(const pt::ptree& entry, const std::string& key) {
  auto found = entry.find(key);
  if (found == entry.not_found()) return boost::none;
  // The classic locale, as the tree converts: the host's locale must not change what a file means.
  double value = 0;
  // Refusing values that are not finite also keeps a NaN read here out of compare, where it would
  // differ from itself and make each reload look like a change.
  if (!StreamConvert(found->second.data(), value) || !std::isfinite(value)) return boost::none;
  return value;
}

// The entry's own feature_id is not read here; the caller's value is stored, and
// ConfigMgr::ProcessConfig has matched the two beforehand. A floating-point threshold in the entry
// is not read either: that field stays unset until a customisation sets it.
boost::shared_ptr<Config> ConfigFromCatalogue(const std::string& config_key, const pt::ptree& entry,
                                              uint16_t feature_id, const std::string& source_id) {
  // Read in the catalogue's key order, so the first failing key is the one reported.
  bool cluster_event = ReadBool(entry, "cluster_event");
  std::string description = ReadString(entry, "description");
  std::string description_on_clear = ReadString(entry, "description_on_clear");
  bool disallow_snmp_trap = ReadBool(entry, "disallow_snmp_trap");
  std::string entity_resource_type = ReadString(entry, "entity_resource_type");
  std::string event_true_snmp_oid = ReadString(entry, "event_true_snmp_oid");
  std::string event_false_snmp_oid = ReadString(entry, "event_false_snmp_oid");
  std::string event_id = ReadString(entry, "event_id");
  std::string event_type = ReadString(entry, "event_type");
  uint16_t event_type_id = ReadU16(entry, "event_type_id");
  std::string feature_name = ReadString(entry, "feature_name");
  // Stays unset when the key is absent, which keeps a missing level distinct from an empty one.
  boost::optional<std::string> interrupt_delta_log_level;
  auto level = entry.find("interrupt_delta_log_level");
  if (level != entry.not_found()) interrupt_delta_log_level = level->second.data();
  bool is_disabled = ReadBool(entry, "is_disabled");
  bool is_poll_based = ReadBool(entry, "is_poll_based");
  bool is_threshold_fixed = ReadBool(entry, "is_threshold_fixed");
  uint32_t min_sampling_interval = ReadU32(entry, "min_sampling_interval");
  std::string recommended_action = ReadString(entry, "recommended_action");
  uint8_t sample_size = ReadU8(entry, "sample_size");
  uint32_t sampling_interval = ReadU32(entry, "sampling_interval");
  uint8_t sensitivity = ReadU8(entry, "sensitivity");
  std::string severity = ReadString(entry, "severity");
  bool suppress_alarm = ReadBool(entry, "suppress_alarm");
  bool suppress_clear_oid = ReadBool(entry, "suppress_clear_oid");
  bool suppress_snmp_trap = ReadBool(entry, "suppress_snmp_trap");
  boost::optional<int32_t> threshold = ReadOptionalI32(entry, "threshold");
  // The values are held in locals because C++ does not fix the order in which call arguments are
  // evaluated; reading them inside this call would lose the key order. Giving the new object to a
  // shared_ptr also sets its weak self-link, which shared_from_this needs.
  return boost::shared_ptr<Config>(new Config(
      feature_id, source_id, config_key, cluster_event, description, description_on_clear, disallow_snmp_trap,
      entity_resource_type, event_true_snmp_oid, event_false_snmp_oid, event_id, event_type, event_type_id,
      feature_name, interrupt_delta_log_level, is_disabled, is_poll_based, is_threshold_fixed,
      min_sampling_interval, recommended_action, sample_size, sampling_interval, sensitivity, severity,
      suppress_alarm, suppress_clear_oid, suppress_snmp_trap, threshold));
}

}  // namespace monitoring
}  // namespace kova
