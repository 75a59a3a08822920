// How an empty "root_namespace" is derived from the process name.
#pragma once

#include <string>

namespace kova {
namespace metrics {
namespace detail {

// The name without one leading "lt-" ("lt-agentd" gives "agentd", "bolt-x" stays "bolt-x"):
// the prefix that wrapper scripts give the real binaries of a build tree.
std::string StripLtPrefix(const std::string& process_name);

}  // namespace detail
}  // namespace metrics
}  // namespace kova
