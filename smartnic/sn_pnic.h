// Distributed-switch lookups by physical NIC, read from the hypervisor's sysinfo shell "murvet":
// the portsets, their uplink pnics and the switch id of an uplink. The demux mirror uses it for
// lookups by pnic name.
// Errors: nothing is thrown. A command that cannot start, or a name that may not go into a
// command line (anything but [A-Za-z0-9._:-]), logs an error (tag "errorCode:SNDEMUXEC000") and
// gives an empty list or false.
// Threads: no shared state; every call runs its own commands and blocks until they end.
#pragma once

#include <list>
#include <string>

#include "smartnic/demux_log.h"

namespace kova {
namespace smartnic {
namespace demux {

class SNPnic {
 public:
  // Runs `command` and appends, per output line, the part before the first '/' when it holds
  // `filter`.
  void GetNames(const std::string& command, const std::string& filter, std::list<std::string>& names);
  // The portsets ("PlexaPortset..." entries of /net/portsets/).
  void GetPortsetNames(std::list<std::string>& names);
  // The uplink pnics ("zolnic..." entries) of `portset`.
  void GetPnicNames(const std::string& portset, std::list<std::string>& names);
  // Finds the first portset with `pnic` as an uplink and reads its plexaSwitchId into
  // `switch_id`. True once that read ran, whether or not the id was there (`switch_id` is then
  // unchanged); false when no portset lists the pnic or the read could not start.
  bool GetPLEXAIDByPnicName(const std::string& pnic, std::string& switch_id);
};

}  // namespace demux
}  // namespace smartnic
}  // namespace kova
