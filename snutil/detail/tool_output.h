// The text-reading steps of the node utility, apart from the command runs so that tests and the
// fuzz target feed them text directly: the SmartNIC-side answer and the DPU list of the
// hypervisor's tool (JSON) and the configuration file (XML).
// Errors: each returns false with the parser's message in `error`; nothing is thrown.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace kova {
namespace snutil {

// A JSON object: every non-empty "Local Endpoint Address" is appended to `sn_ips` and every
// non-empty "Peer Transport Address" to `host_ips`, in document order. Anything but an object
// (an array, a bare value, no text, invalid JSON) is an error and appends nothing.
bool ReadSmartNicAnswer(const std::string& text, std::vector<std::string>& sn_ips,
                        std::vector<std::string>& host_ips, std::string& error);

// One DPU of the list: whether its "Management State" is "Managed", and its addresses.
struct DpuRecord {
  bool managed = false;
  std::string local;      // "Local Endpoint Address"
  std::string transport;  // "Transport Address"
};

// A JSON array of DPU objects, one record per element, in order. Within an element the members
// are walked in order: a "Management State" other than "Managed" makes it unmanaged at once;
// "Managed" while both addresses are already read ends the walk; without any "Management State"
// it is unmanaged. Invalid JSON is an error and gives no records.
bool ReadDpuList(const std::string& text, std::vector<DpuRecord>& dpus, std::string& error);

// The configuration file: config.sn_ip and config.host_ip, empty texts where absent.
struct SnConfig {
  std::string sn_ip;
  std::string host_ip;
};
bool ReadSnConfig(std::istream& in, SnConfig& config, std::string& error);

}  // namespace snutil
}  // namespace kova
