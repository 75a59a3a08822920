#include "cli/log.h"

namespace kova {
namespace cli {
std::atomic<int> library_log_level{4};
}  // namespace cli
}  // namespace kova
