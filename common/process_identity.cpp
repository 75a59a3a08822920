/*
 * Resolves the executable through /proc links and caches path and name in separate statics, each
 * filled on first use.
 */
#include "common/process_identity.h"

#include <boost/filesystem/operations.hpp>

namespace kova {
namespace detail {

boost::filesystem::path current_process_exe_path() {
  for (const char* link : {"/proc/self/exe", "/proc/curproc/file", "/proc/curproc/exe"}) {
    if (boost::filesystem::exists(link)) return boost::filesystem::read_symlink(link);
  }
  return boost::filesystem::path();
}

}  // namespace detail

const boost::filesystem::path& current_process_path() {
  static const boost::filesystem::path path = detail::current_process_exe_path();
  return path;
}

const std::string& current_process_name() {
  // stem() strips only the last extension: "agent.1.bin" gives "agent.1"; an empty path gives an
  // empty name.
  static const std::string name = detail::current_process_exe_path().stem().string();
  return name;
}

}  // namespace kova
