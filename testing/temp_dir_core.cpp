/*
 * Creates the directory with mkdtemp and deletes its whole tree on destruction.
 */
#include "testing/temp_dir_core.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace kova {
namespace testing {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/kova-test-XXXXXX";
  // mkdtemp overwrites the X's inside templ, so templ names the created directory afterwards.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed for " + templ);
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testing
}  // namespace kova
