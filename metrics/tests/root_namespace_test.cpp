// The root namespace of a program under its real file name: copies (not links, which would
// show the original name) of a small program run as children.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kova {
namespace metrics {
namespace {

std::string RunCopy(const std::string& dir, const std::string& name) {
  const std::string copy = dir + "/" + name;
  boost::filesystem::copy_file(KOVA_ROOT_NAMESPACE_PROBE, copy);
  ::chmod(copy.c_str(), 0755);
  FILE* pipe = popen(("'" + copy + "'").c_str(), "r");
  if (!pipe) return "<popen failed>";
  std::string out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  EXPECT_EQ(pclose(pipe), 0);
  return out;
}

TEST(RootNamespaceProcessTest, CopiesUnderOtherNames) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"lt-agentd", "/kova/agentd\n"},
      {"bolt-x", "/kova/bolt-x\n"},
      {"agent.bin", "/kova/agent\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(RunCopy(dir.path(), c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace metrics
}  // namespace kova
