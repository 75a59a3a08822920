// Shared helpers of the profiling tests: a fresh child per profiler test (the CPU profiler and
// the allocator statistics are process-wide), profile names, directory listings, file times and
// reading profiles back with google-pprof.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "profiling/profiler_config.h"

namespace kova {
namespace testing {

// Runs `body` in a forked child and fails the calling test, with the child's output, unless the
// body ended without a GoogleTest failure within `timeout_seconds`.
void InProfilingChild(const std::function<void()>& body, int timeout_seconds = 120);

ProfilerConfig MakeConfig(const std::string& prefix, uint32_t cpu, uint32_t heap, uint32_t stats, uint32_t release);

// <prefix>-cpu-profile.<this process>.<counter, five digits>, and the same for "-mem-profile".
std::string CpuProfileName(const std::string& prefix, unsigned counter);
std::string MemProfileName(const std::string& prefix, unsigned counter);

// The entry names of `dir`, sorted ("." and ".." left out); empty when it cannot be read.
std::vector<std::string> DirNames(const std::string& dir);
// The names of `dir` that start with "." (the profiles' temporary names).
std::vector<std::string> HiddenNames(const std::string& dir);
bool IsRegularFile(const std::string& path);  // lstat: links are not followed
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// Sets the last write time (lstat's st_mtime) of `path`, a link itself for a link.
void SetMtime(const std::string& path, std::time_t when);

struct PprofResult {
  bool exited_zero = false;
  std::string output;
  long total_samples = -1;  // N of "Total: N samples"; -1 when absent (heap profiles)
  bool has_total = false;   // a "Total:" line was printed
};
// google-pprof --text <this test binary> <files...>, waited for at most 120 s.
PprofResult RunPprof(const std::vector<std::string>& files);

}  // namespace testing
}  // namespace kova
