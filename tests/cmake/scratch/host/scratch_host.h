#pragma once
namespace scratch {
extern int host_level;
void HostLog(const char* text);
}  // namespace scratch
