// Test-only library a host program loads before the plug-in: it sets the hooks a test needs
// (path root, the fake quorcli, no retry delay) through the plug-in's internal test hooks.
#include <cstdint>
#include <string>

#include "monitoring/detail/path_root.h"
#include "snutil/sn_util.h"

extern "C" __attribute__((visibility("default"))) void HostShim_Setup(const char* root, const char* quorcli) {
  kova::monitoring::detail::SetPathRootForTest(root ? root : "");
  if (quorcli) bareMetalCmd = std::string(quorcli) + " hardwareinternal baremetal get";
  RETRY_IP_FETCH_DELAY = 0;
}
