#include "metrics/log.h"

namespace kova {
namespace metrics {
std::atomic<int> library_log_level{kova::log_level::kInfo};
}  // namespace metrics
}  // namespace kova
