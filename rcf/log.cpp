#include "rcf/log.h"

namespace kova {
namespace rcf {
std::atomic<int> library_log_level{4};
}  // namespace rcf
}  // namespace kova
