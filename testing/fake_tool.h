// Test helper: a stand-in for a command-line tool that exists only on the hypervisor. It writes
// an executable shell script that answers per argument line (the arguments joined by single
// blanks) with given standard output and error bytes (NUL bytes included), an exit status, a delay
// or a hang, and records every call. The script names every program by absolute path, since a
// child may be given no PATH.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kova {
namespace testing {

struct FakeToolReply {
  std::string out;             // written to standard output first
  std::string err;             // then to standard error
  int exit_status = 0;
  int delay_ms = 0;            // slept before anything is written
  bool close_stdout = false;   // standard output is closed before the error bytes are written
  bool hang = false;           // after writing, the tool sleeps until it is killed
};

class FakeTool {
 public:
  // The script is `dir`/`name`; it answers nothing until On or Otherwise (and exits 127 with
  // "fake tool: no reply for <args>" on standard error for unknown argument lines).
  FakeTool(std::string dir, std::string name);

  // The reply for exactly this argument line; rewrites the script. A later reply for the same
  // line replaces the earlier one.
  FakeTool& On(const std::string& args, FakeToolReply reply);
  // The reply for every other argument line.
  FakeTool& Otherwise(FakeToolReply reply);

  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }
  // The argument lines of every run so far, in order.
  std::vector<std::string> Calls() const;
  // The process id of the last run (read from the file the script writes first), or -1.
  int LastPid() const;

 private:
  void Write();
  std::string DataFile(size_t index, const char* kind) const;

  std::string dir_;
  std::string name_;
  std::string path_;
  std::vector<std::pair<std::string, FakeToolReply>> replies_;
  bool has_default_ = false;
  FakeToolReply default_;
};

// Puts `dir` first on this process's PATH for its lifetime, so commands run through a shell
// find a fake tool there.
class ScopedPathPrefix {
 public:
  explicit ScopedPathPrefix(const std::string& dir);
  ~ScopedPathPrefix();
  ScopedPathPrefix(const ScopedPathPrefix&) = delete;
  ScopedPathPrefix& operator=(const ScopedPathPrefix&) = delete;

 private:
  bool had_path_ = false;
  std::string saved_;
};

}  // namespace testing
}  // namespace kova
