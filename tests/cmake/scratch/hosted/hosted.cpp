/*
 * Logs the text at host level 4 or above and returns its length.
 */
#include <string>

#include "host/scratch_host.h"

int HostedReport(const std::string& text) {
  if (scratch::host_level >= 4) scratch::HostLog(text.c_str());
  return static_cast<int>(text.size());
}
