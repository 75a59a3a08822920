#include "common/log.h"

namespace kova {
namespace core {
std::atomic<int> library_log_level{4};
}  // namespace core
}  // namespace kova
