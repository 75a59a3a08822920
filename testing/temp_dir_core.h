// Test and benchmark helper: a fresh directory under $TMPDIR (or /tmp), removed with all its
// contents. Free of GoogleTest; tests usually include "testing/temp_dir.h", which adds the
// TempDirTest fixture.
// Threads: one object per thread; path() may be read from any thread while the object lives.
#pragma once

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

}  // namespace testing
}  // namespace kova
