#include "monitoring/log.h"

namespace kova {
namespace monitoring {
std::atomic<int> library_log_level{4};
}  // namespace monitoring
}  // namespace kova
