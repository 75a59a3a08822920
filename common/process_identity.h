// The running executable's path and name (the metric registry takes the name as its default).
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace kova {
namespace detail {
// The target of "/proc/self/exe" (or of the BSD-style fallbacks), read on every call; empty
// when none exists. A failure other than absence throws boost::filesystem::filesystem_error.
boost::filesystem::path current_process_exe_path();
}  // namespace detail

// Computed once (thread-safe) and kept; a throwing first computation is retried next call.
const boost::filesystem::path& current_process_path();
// The stem of the executable's file name ("agent" for /usr/sbin/agent.bin).
const std::string& current_process_name();

}  // namespace kova
