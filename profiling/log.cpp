#include "profiling/log.h"

namespace kova {
namespace profiling {
std::atomic<int> library_log_level{4};
}  // namespace profiling
}  // namespace kova
