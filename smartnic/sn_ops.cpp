/*
 * Answers pnic name questions by running murvet commands through the reader helpers. The forward
 * lookup reads one property of one pnic. The reverse lookup lists the SmartNIC pnics and repeats
 * the forward lookup on each until a host name matches, so its cost grows with their number.
 */
#include "smartnic/sn_ops.h"

#include "smartnic/detail/murvet_reader.h"

namespace kova {
namespace smartnic {
namespace ops {
namespace {

const detail::ReaderStyle kStyle{detail::ReaderStyle::Library::kOps, &library_log_level, "errorCode:SNOPSEC000"};

}  // namespace

void SNOps::GetPnicNames(std::list<std::string>& names) {
  detail::ListNames("murvet -e ls /net/pNics", "zolnic", names, kStyle);
}

bool SNOps::GetHostPnicBySNPnic(const std::string& sn_pnic, std::string& host_pnic) {
  // The name becomes part of a command line, so it is checked before the string is built.
  if (!detail::CheckName(sn_pnic, kStyle)) return false;
  bool found = false;
  detail::ReadProperty("murvet -e get /net/pNics/" + sn_pnic + "/properties", "Mapped Device Name", host_pnic, found,
                       kStyle);
  if (found) {
    KOVA_SNOPS_LOG(log_level::kInfo)
        .put("Found mapped pnic name %s for SmartNIC pnic %s", host_pnic.c_str(), sn_pnic.c_str());
  }
  return found;
}

bool SNOps::GetSNPnicByHostPnic(const std::string& host_pnic, std::string& sn_pnic) {
  std::list<std::string> names;
  GetPnicNames(names);
  for (const std::string& name : names) {
    // Fresh for each pnic, so an earlier name cannot be left over for the comparison.
    std::string mapped;
    if (GetHostPnicBySNPnic(name, mapped) && mapped == host_pnic) {
      sn_pnic = name;
      KOVA_SNOPS_LOG(log_level::kInfo).put("Found SmartNIC pnic %s by host pnic %s", name.c_str(), host_pnic.c_str());
      return true;
    }
  }
  return false;
}

}  // namespace ops
}  // namespace smartnic
}  // namespace kova
