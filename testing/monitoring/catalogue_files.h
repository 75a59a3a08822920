// Test, fuzz and benchmark helper: catalogue entries and the files that hold them. An entry
// starts with every required key set to a valid value; tests change or erase members.
// Threads: plain functions.
#pragma once

#include <cstdint>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace kova {
namespace testing {

// A complete catalogue entry: poll-based, enabled, sample_size 5, sensitivity 60, sampling
// interval 30, severity "warning", no threshold, description "Link {port} down" and
// description_on_clear "Link {port} up".
boost::property_tree::ptree CatalogueEntry(uint16_t feature_id, uint16_t event_type_id);
// A customisation member with the five required keys.
boost::property_tree::ptree CustomizationEntry(bool is_disabled, uint32_t sampling_interval, uint8_t sensitivity,
                                               bool suppress_alarm, bool suppress_snmp_trap);

// Writes the tree as JSON (replacing the file, creating missing parent directories); throws
// on failure.
void WriteJsonFile(const std::string& path, const boost::property_tree::ptree& tree);
// Writes the bytes as they are (replacing the file, creating missing parent directories);
// throws on failure.
void WriteTextFile(const std::string& path, const std::string& text);
// Sets the file's modification time to `seconds` since the epoch (as touch -d does); throws.
void SetModificationTime(const std::string& path, long seconds);

}  // namespace testing
}  // namespace kova
