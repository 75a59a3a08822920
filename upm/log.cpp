#include "upm/log.h"

namespace kova {
namespace upm {
std::atomic<int> library_log_level{4};
}  // namespace upm
}  // namespace kova
