#include "common/log.h"

namespace kova {
namespace core {
std::atomic<int> library_log_level{kova::log_level::kInfo};
}  // namespace core
}  // namespace kova
