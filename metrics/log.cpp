#include "metrics/log.h"

namespace kova {
namespace metrics {
std::atomic<int> library_log_level{4};
}  // namespace metrics
}  // namespace kova
