/*
 * Finds the distributed switch behind a pnic by walking murvet's tree. It lists the portsets, then
 * the uplinks of each in turn, and reads the switch id at the first uplink with the wanted name.
 * Each step is a separate command, so the walk stops as soon as it can.
 */
#include "smartnic/sn_pnic.h"

#include "smartnic/detail/murvet_reader.h"

namespace kova {
namespace smartnic {
namespace demux {
namespace {

const detail::ReaderStyle kStyle{detail::ReaderStyle::Library::kDemux, &library_log_level, "errorCode:SNDEMUXEC000"};

}  // namespace

void SNPnic::GetNames(const std::string& command, const std::string& filter, std::list<std::string>& names) {
  KOVA_SNDEMUX_LOG(log_level::kDebug).put("Command is %s", command.c_str());
  detail::ListNames(command, filter, names, kStyle);
}

void SNPnic::GetPortsetNames(std::list<std::string>& names) {
  GetNames("murvet -e ls /net/portsets/", "PlexaPortset", names);
}

void SNPnic::GetPnicNames(const std::string& portset, std::list<std::string>& names) {
  if (!detail::CheckName(portset, kStyle)) return;
  GetNames("murvet -e ls /net/portsets/" + portset + "/uplinks/", "zolnic", names);
}

bool SNPnic::GetPLEXAIDByPnicName(const std::string& pnic, std::string& switch_id) {
  // Checked before anything runs, so a refused name costs no command.
  if (!detail::CheckName(pnic, kStyle)) return false;
  std::list<std::string> portsets;
  GetPortsetNames(portsets);
  for (const std::string& portset : portsets) {
    std::list<std::string> uplinks;
    GetPnicNames(portset, uplinks);  // refuses an unsafe portset name, so it lists nothing
    for (const std::string& uplink : uplinks) {
      if (uplink != pnic) continue;
      // Both names passed the check: the portset in GetPnicNames, the uplink as the pnic.
      const std::string command = "murvet -e get /net/portsets/" + portset + "/uplinks/" + uplink + "/plexaPort";
      bool found = false;
      const bool started = detail::ReadProperty(command, "plexaSwitchId", switch_id, found, kStyle);
      if (found) {
        KOVA_SNDEMUX_LOG(log_level::kDebug).put("Found PLEXA ID %s for pnic %s", switch_id.c_str(), pnic.c_str());
      }
      // The result tells whether the read started, not whether an id was found. Later portsets are
      // not tried even if this one gave no id.
      return started;
    }
  }
  return false;
}

}  // namespace demux
}  // namespace smartnic
}  // namespace kova
