// Every fixed path of the plug-in is formed under one prefix, empty in production. Only tests set
// it (through SetPathRootForTest), so fixture files stand in for the node's own; nothing of the
// C interface or the environment reaches it.
// Threads: set before any event source exists; read from any thread afterwards.
#pragma once

#include <string>

namespace kova {
namespace monitoring {
namespace detail {

// The prefix followed by `path` (an absolute path).
std::string RootedPath(const std::string& path);
const std::string& PathRoot();
// Test hook: the directory that stands for "/" (no trailing '/'); "" restores the real paths.
void SetPathRootForTest(const std::string& root);

}  // namespace detail
}  // namespace monitoring
}  // namespace kova
