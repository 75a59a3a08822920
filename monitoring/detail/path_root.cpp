/*
 * Keeps one process-wide prefix and puts it in front of the paths it is given.
 */
#include "monitoring/detail/path_root.h"

namespace kova {
namespace monitoring {
namespace detail {
namespace {
std::string& Root() {
  // Built on first use, so static initialisers may call this in any order.
  static std::string root;
  return root;
}
}  // namespace

std::string RootedPath(const std::string& path) { return Root() + path; }
const std::string& PathRoot() { return Root(); }
void SetPathRootForTest(const std::string& root) { Root() = root; }

}  // namespace detail
}  // namespace monitoring
}  // namespace kova
