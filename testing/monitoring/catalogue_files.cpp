/*
 * Builds property trees for catalogue and customization entries and writes them, or raw text, to
 * disk for tests. A test takes an entry, edits it, wraps it in whatever tree it needs and passes
 * that to the JSON writer. Both writers create the parent directory first and report failure by
 * exception, and the modification time can then be set on the finished file.
 */
#include "testing/monitoring/catalogue_files.h"

#include <ctime>
#include <fstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>

namespace kova {
namespace testing {

boost::property_tree::ptree CatalogueEntry(uint16_t feature_id, uint16_t event_type_id) {
  boost::property_tree::ptree e;
  e.put("feature_id", feature_id);
  e.put("cluster_event", false);
  e.put("description", "Link {port} down");
  e.put("description_on_clear", "Link {port} up");
  e.put("disallow_snmp_trap", false);
  e.put("entity_resource_type", "port");
  e.put("event_true_snmp_oid", "1.3.6.1.4.1.9999.1");
  e.put("event_false_snmp_oid", "1.3.6.1.4.1.9999.2");
  // Derived from the type id, so entries with different ids get different event ids: 7 gives
  // "EV7".
  e.put("event_id", "EV" + std::to_string(event_type_id));
  e.put("event_type", "link_down");
  e.put("event_type_id", event_type_id);
  e.put("feature_name", "links");
  e.put("is_disabled", false);
  e.put("is_poll_based", true);
  e.put("is_threshold_fixed", false);
  e.put("min_sampling_interval", 10);
  e.put("recommended_action", "check the cable");
  e.put("sample_size", 5);
  e.put("sampling_interval", 30);
  e.put("sensitivity", 60);
  e.put("severity", "warning");
  e.put("suppress_alarm", false);
  e.put("suppress_clear_oid", false);
  e.put("suppress_snmp_trap", false);
  return e;
}

boost::property_tree::ptree CustomizationEntry(bool is_disabled, uint32_t sampling_interval, uint8_t sensitivity,
                                               bool suppress_alarm, bool suppress_snmp_trap) {
  boost::property_tree::ptree e;
  e.put("is_disabled", is_disabled);
  e.put("sampling_interval", sampling_interval);
  // Widened from the 8-bit type so the value is put as a number: 60 is stored as the text "60".
  e.put("sensitivity", unsigned{sensitivity});
  e.put("suppress_alarm", suppress_alarm);
  e.put("suppress_snmp_trap", suppress_snmp_trap);
  return e;
}

namespace {
void MakeParent(const std::string& path) {
  boost::filesystem::path parent = boost::filesystem::path(path).parent_path();
  // A bare file name such as "a.json" has an empty parent, and there is then no directory to
  // create.
  if (!parent.empty()) boost::filesystem::create_directories(parent);
}
}  // namespace

void WriteJsonFile(const std::string& path, const boost::property_tree::ptree& tree) {
  MakeParent(path);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  // The tree holds its values as text, so write_json puts numbers and booleans in quotes, for
  // example "5" and "false".
  boost::property_tree::write_json(out, tree, true);
  out.close();
  // Closing flushes the buffer, so a late write error such as a full disk shows only here.
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteTextFile(const std::string& path, const std::string& text) {
  MakeParent(path);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // One check is enough: a failed open, write or flush leaves the stream in a failed state until
  // this point.
  if (!out) throw std::runtime_error("cannot write " + path);
}

void SetModificationTime(const std::string& path, long seconds) {
  boost::filesystem::last_write_time(path, static_cast<std::time_t>(seconds));  // throws on failure
}

}  // namespace testing
}  // namespace kova
