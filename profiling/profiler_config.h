// Settings of kova::Profiling, filled by the daemon that profiles itself.
#pragma once

#include <cstdint>
#include <string>

namespace kova {

struct ProfilerConfig {
  // Path prefix of the profile files: directory part and start of the file names. The files
  // are <prefix>-cpu-profile.<pid>.<counter> and <prefix>-mem-profile.<pid>.<counter>, counter
  // in five digits. Empty (the default) disables CPU and heap profiles.
  std::string profile_prefix;
  // Seconds between CPU profile files; 0 (the default) disables CPU profiling.
  uint32_t cpu_profile_interval = 0;
  // Seconds between heap profile files; 0 (the default) disables them. Heap profiles also need
  // the allocator to sample the heap (TCMALLOC_SAMPLE_PARAMETER set to a non-zero number).
  uint32_t heap_profile_interval = 0;
  // Seconds between memory-statistics log lines and metric updates; 0 (the default) disables them.
  uint32_t mem_stats_interval = 0;
  // Seconds between forced releases of free allocator memory to the system; 0 (the default)
  // disables them.
  uint32_t mem_release_interval = 0;
};

}  // namespace kova
