/*
 * Defines the level and the stderr log function that hosted code uses.
 */
#include "host/scratch_host.h"

#include <cstdio>

namespace scratch {
int host_level = 4;
void HostLog(const char* text) { std::fputs(text, stderr); }
}  // namespace scratch
