/*
 * Gives the profiling tests a child process to run in, the configuration and file names they
 * expect, small file helpers and a way to read profiles back with google-pprof. Profile names
 * contain the current process id, so a test must build them in the same process that writes the
 * profiles, normally inside the body passed to InProfilingChild. Type checks and time changes act
 * on a link itself, which lets tests see whether a planted link was replaced. Listing and reading
 * give empty results on failure, while writing, setting times and finding the test binary throw.
 */
#include "profiling/tests/profiling_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/string_format.h"
#include "testing/child_process.h"
#include "testing/child_test_body.h"
#include "testing/outside_program.h"

namespace kova {
namespace testing {

void InProfilingChild(const std::function<void()>& body, int timeout_seconds) {
  ChildResult result = RunInChild([&] { RunTestBodyAndExit(body); }, timeout_seconds);
  // GoogleTest failures recorded in the child do not reach the parent's test state, so the exit
  // code carries the verdict and the captured output explains it.
  EXPECT_TRUE(result.ExitedWith(0)) << "child " << (result.signaled ? "killed by signal " : "exit code ")
                                    << (result.signaled ? result.signal : result.exit_code) << ":\n"
                                    << result.output;
}

// The four numbers are periods in seconds; the tests pass zero to leave a part without a timer.
ProfilerConfig MakeConfig(const std::string& prefix, uint32_t cpu, uint32_t heap, uint32_t stats, uint32_t release) {
  ProfilerConfig config;
  config.profile_prefix = prefix;
  config.cpu_profile_interval = cpu;
  config.heap_profile_interval = heap;
  config.mem_stats_interval = stats;
  config.mem_release_interval = release;
  return config;
}

// For process 17 and counter 3, "/t/agent" becomes "/t/agent-cpu-profile.17.00003". Five digits is
// a minimum width, so counter 100000 would take six.
std::string CpuProfileName(const std::string& prefix, unsigned counter) {
  return prefix + "-cpu-profile" + string_format(".%d.%05u", static_cast<int>(getpid()), counter);
}

std::string MemProfileName(const std::string& prefix, unsigned counter) {
  return prefix + "-mem-profile" + string_format(".%d.%05u", static_cast<int>(getpid()), counter);
}

std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  boost::system::error_code ec;
  // The error_code overloads do not throw: a directory that cannot be opened yields no names, and
  // an error on the way ends the listing early.
  for (boost::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // The system returns entries in no fixed order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> HiddenNames(const std::string& dir) {
  std::vector<std::string> hidden;
  for (const std::string& name : DirNames(dir)) {
    if (!name.empty() && name[0] == '.') hidden.push_back(name);
  }
  return hidden;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file that cannot be opened reads as an empty string, so check that it exists where the
// difference matters.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

void SetMtime(const std::string& path, std::time_t when) {
  struct timeval times[2];
  times[0].tv_sec = when;
  times[0].tv_usec = 0;
  times[1] = times[0];
  if (lutimes(path.c_str(), times) != 0) {
    throw std::runtime_error("cannot set the times of " + path);
  }
}

PprofResult RunPprof(const std::vector<std::string>& files) {
  char self[4096];
  // readlink adds no terminator, hence the byte kept free for the one written below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
  self[n] = '\0';
  std::vector<std::string> argv = {"google-pprof", "--text", self};
  argv.insert(argv.end(), files.begin(), files.end());
  OutsideProgram pprof(argv);
  PprofResult result;
  bool ended = pprof.WaitForExit(std::chrono::seconds(120));
  result.output = pprof.Output();
  int status = pprof.Stop();
  // A run that hit the time limit does not count as a success, whatever status Stop then returns.
  result.exited_zero = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::smatch match;
  static const std::regex total_samples("Total: ([0-9]+) samples");
  // "Total: 12 samples" sets 12. A total in another unit does not match and leaves -1, though
  // has_total still becomes true.
  if (std::regex_search(result.output, match, total_samples)) result.total_samples = std::stol(match[1].str());
  result.has_total = result.output.find("Total:") != std::string::npos;
  return result;
}

}  // namespace testing
}  // namespace kova
