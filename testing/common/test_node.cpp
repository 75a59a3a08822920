#include "testing/common/test_node.h"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace kova {
namespace testing {

bool TestNode::GenerateLiveCore(std::string& core_path, const std::string& name) {
  ++calls_;
  switch (mode_.load()) {
    case Mode::kFail:
      return false;
    case Mode::kThrow:
      throw std::runtime_error("test node: live core failed");
    case Mode::kEdge:
      core_path.clear();
      return true;
    case Mode::kWrite:
      break;
  }
  // Two cores asked for within one second get the same name; the later one must not replace
  // the earlier one.
  std::string path = core_dir_ + "/" + name;
  for (int n = 1; ::access(path.c_str(), F_OK) == 0; ++n) path = core_dir_ + "/" + name + "." + std::to_string(n);
  std::ofstream out(path, std::ios::binary);
  out << "live core of " << name << "\n";
  out.close();
  if (!out) return false;
  core_path = path;
  return true;
}

}  // namespace testing
}  // namespace kova
