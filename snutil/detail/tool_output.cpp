/*
 * Turns the text of the hypervisor's tool and of the configuration file into plain strings and
 * records by way of Boost property trees. Both JSON readers go through one parsing step, while the
 * XML reader works on the caller's stream directly. Exceptions thrown while parsing are caught and
 * come back as false with a message. Results from JSON are added to the caller's vectors, which
 * are not cleared first, so a caller that repeats a query has to empty them itself.
 */
#include "snutil/detail/tool_output.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <exception>
#include <sstream>

namespace kova {
namespace snutil {
namespace {

namespace pt = boost::property_tree;

// The parser's error, or false when `text` is no JSON document.
bool ParseJson(const std::string& text, pt::ptree& tree, std::string& error) {
  try {
    std::istringstream in(text);
    pt::read_json(in, tree);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

// The first character that is not JSON white space, or 0 for none.
char FirstSignificant(const std::string& text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  }
  return 0;
}

}  // namespace

bool ReadSmartNicAnswer(const std::string& text, std::vector<std::string>& sn_ips,
                        std::vector<std::string>& host_ips, std::string& error) {
  // The property tree reads an array as an object with empty keys; only an object answers.
  if (FirstSignificant(text) != '{') {
    error = "not a JSON object";
    return false;
  }
  pt::ptree tree;
  if (!ParseJson(text, tree, error)) return false;
  // Only direct members of the object are looked at, and a repeated key adds one entry each time.
  for (const auto& member : tree) {
    const std::string& value = member.second.data();
    // A nested object or array has no text of its own in the tree, so it is skipped here like an
    // empty string.
    if (value.empty()) continue;
    if (member.first == "Local Endpoint Address") {
      sn_ips.push_back(value);
    } else if (member.first == "Peer Transport Address") {
      host_ips.push_back(value);
    }
  }
  return true;
}

bool ReadDpuList(const std::string& text, std::vector<DpuRecord>& dpus, std::string& error) {
  pt::ptree tree;
  if (!ParseJson(text, tree, error)) return false;
  std::vector<DpuRecord> records;
  for (const auto& element : tree) {
    DpuRecord record;
    // Two flags are needed because a later state can overrule an earlier one: "Managed" followed
    // by another value, with an address still missing at the first, ends as unmanaged.
    bool state_seen = false;
    bool unmanaged = false;
    for (const auto& member : element.second) {
      const std::string& key = member.first;
      const std::string& value = member.second.data();
      if (key == "Management State") {
        if (value != "Managed") {
          unmanaged = true;
          break;
        }
        state_seen = true;
        // The test is made only when a state is met. If the state comes before the addresses, the
        // walk goes on and collects them.
        if (!record.local.empty() && !record.transport.empty()) break;
      } else if (key == "Local Endpoint Address") {
        record.local = value;
      } else if (key == "Transport Address") {
        record.transport = value;
      }
    }
    record.managed = state_seen && !unmanaged;
    records.push_back(std::move(record));
  }
  // Records join the caller's list only once the whole array has been walked.
  dpus.insert(dpus.end(), records.begin(), records.end());
  return true;
}

bool ReadSnConfig(std::istream& in, SnConfig& config, std::string& error) {
  try {
    pt::ptree tree;
    pt::read_xml(in, tree);
    // The default turns an absent element into an empty text instead of an exception, so a
    // well-formed file without these elements still counts as read.
    config.sn_ip = tree.get<std::string>("config.sn_ip", "");
    config.host_ip = tree.get<std::string>("config.host_ip", "");
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace snutil
}  // namespace kova
