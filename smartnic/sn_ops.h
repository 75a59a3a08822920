// Maps the pnics of a SmartNIC to the host pnic names they appear as, and back, reading the
// hypervisor's sysinfo shell "murvet". libkova-snops logs through the logger of the process that
// loads it.
// Errors: nothing is thrown. A command that cannot start, or a pnic name that may not go into a
// command line (anything but [A-Za-z0-9._:-]), logs an error (tag "errorCode:SNOPSEC000") and
// gives an empty list or false.
// Threads: no shared state; every call runs its own commands and blocks until they end.
#pragma once

#include <list>
#include <string>

#include "smartnic/ops_log.h"

namespace kova {
namespace smartnic {
namespace ops {

class SNOps {
 public:
  // Appends the SmartNIC's pnics ("zolnic..." entries of /net/pNics).
  void GetPnicNames(std::list<std::string>& names);
  // The host pnic name ("Mapped Device Name") of a SmartNIC pnic; true only when it was found.
  bool GetHostPnicBySNPnic(const std::string& sn_pnic, std::string& host_pnic);
  // The first SmartNIC pnic whose host name equals `host_pnic` exactly; false, with `sn_pnic`
  // untouched, when none does.
  bool GetSNPnicByHostPnic(const std::string& host_pnic, std::string& sn_pnic);
};

}  // namespace ops
}  // namespace smartnic
}  // namespace kova
