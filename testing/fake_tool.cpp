/*
 * Builds a shell script from a table of canned replies and reads back the traces its runs leave.
 * The constructor, On and Otherwise each rewrite the whole script, so it can be run from the start
 * and follows the table as it grows. Reply bytes sit in hidden files beside the script; each run
 * overwrites a .pid file and appends to a .calls file there, which LastPid and Calls read.
 */
#include "testing/fake_tool.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kova {
namespace testing {
namespace {

// A shell word that stands for `text` exactly.
std::string Quote(const std::string& text) {
  // Single quotes stop the shell from expanding anything. A quote inside the text closes the word,
  // adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("FakeTool: cannot write " + path);
}

}  // namespace

FakeTool::FakeTool(std::string dir, std::string name)
    : dir_(std::move(dir)), name_(std::move(name)), path_(dir_ + "/" + name_) {
  Write();
}

FakeTool& FakeTool::On(const std::string& args, FakeToolReply reply) {
  for (auto& entry : replies_) {
    if (entry.first == args) {
      entry.second = std::move(reply);
      Write();
      return *this;
    }
  }
  replies_.emplace_back(args, std::move(reply));
  Write();
  return *this;
}

FakeTool& FakeTool::Otherwise(FakeToolReply reply) {
  has_default_ = true;
  default_ = std::move(reply);
  Write();
  return *this;
}

std::string FakeTool::DataFile(size_t index, const char* kind) const {
  return dir_ + "/." + name_ + "." + std::to_string(index) + "." + kind;
}

void FakeTool::Write() {
  std::ostringstream script;
  script << "#!/bin/sh\n";
  script << "echo $$ > " << Quote(dir_ + "/." + name_ + ".pid") << "\n";
  script << "printf '%s\\n' \"$*\" >> " << Quote(dir_ + "/." + name_ + ".calls") << "\n";
  auto emit = [&](size_t index, const FakeToolReply& reply) {
    if (reply.delay_ms > 0) {
      // sleep takes seconds, so the milliseconds are written digit by digit to keep leading zeros:
      // 1050 gives 1.050.
      script << "  /bin/sleep " << reply.delay_ms / 1000 << "." << (reply.delay_ms % 1000) / 100
             << (reply.delay_ms % 100) / 10 << reply.delay_ms % 10 << "\n";
    }
    // The bytes go through files and cat because shell text cannot carry NUL bytes.
    WriteFile(DataFile(index, "out"), reply.out);
    WriteFile(DataFile(index, "err"), reply.err);
    script << "  /bin/cat " << Quote(DataFile(index, "out")) << "\n";
    if (reply.close_stdout) script << "  exec 1>&-\n";
    script << "  /bin/cat " << Quote(DataFile(index, "err")) << " >&2\n";
    // exec keeps the process id, so killing the pid from LastPid ends the sleep itself, not a
    // parent shell.
    if (reply.hang) script << "  exec /bin/sleep 100000\n";
    script << "  exit " << reply.exit_status << "\n";
  };
  for (size_t i = 0; i < replies_.size(); ++i) {
    script << "if [ \"$*\" = " << Quote(replies_[i].first) << " ]; then\n";
    emit(i, replies_[i].second);
    script << "fi\n";
  }
  if (has_default_) {
    script << "if true; then\n";
    // The default takes the index after the last listed reply. A later On shifts that index, and
    // the same rewrite moves the default's files along.
    emit(replies_.size(), default_);
    script << "fi\n";
  } else {
    script << "printf 'fake tool: no reply for %s\\n' \"$*\" >&2\nexit 127\n";
  }
  // The rename swaps in a complete, executable script in one step, so a run started meanwhile
  // finds either the old script or the new one.
  const std::string temp = path_ + ".new";
  WriteFile(temp, script.str());
  if (chmod(temp.c_str(), 0755) != 0 || rename(temp.c_str(), path_.c_str()) != 0) {
    throw std::runtime_error("FakeTool: cannot install " + path_);
  }
}

std::vector<std::string> FakeTool::Calls() const {
  std::vector<std::string> calls;
  std::ifstream in(dir_ + "/." + name_ + ".calls");
  std::string line;
  while (std::getline(in, line)) calls.push_back(line);
  return calls;
}

int FakeTool::LastPid() const {
  std::ifstream in(dir_ + "/." + name_ + ".pid");
  int pid = -1;
  if (!(in >> pid)) return -1;
  return pid;
}

ScopedPathPrefix::ScopedPathPrefix(const std::string& dir) {
  const char* path = getenv("PATH");
  had_path_ = path != nullptr;
  // Copied before setenv, which may invalidate the pointer from getenv.
  if (had_path_) saved_ = path;
  const std::string value = had_path_ ? dir + ":" + saved_ : dir;
  setenv("PATH", value.c_str(), 1);
}

ScopedPathPrefix::~ScopedPathPrefix() {
  if (had_path_) {
    setenv("PATH", saved_.c_str(), 1);
  } else {
    unsetenv("PATH");
  }
}

}  // namespace testing
}  // namespace kova
