// Test helper: a fresh directory under $TMPDIR (or /tmp), removed with all its contents.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kova {
namespace testing {

class TempDir {
 public:
  TempDir();  // throws std::runtime_error when no directory can be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Fixture giving each test its own TempDir.
class TempDirTest : public ::testing::Test {
 protected:
  const std::string& dir() const { return temp_.path(); }
  std::string File(const std::string& name) const { return temp_.File(name); }

 private:
  TempDir temp_;
};

}  // namespace testing
}  // namespace kova
