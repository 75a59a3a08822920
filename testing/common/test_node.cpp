#include "testing/common/test_node.h"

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
  const std::string path = core_dir_ + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out << "live core of " << name << "\n";
  out.close();
  if (!out) return false;
  core_path = path;
  return true;
}

}  // namespace testing
}  // namespace kova
