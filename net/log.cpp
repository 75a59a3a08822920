#include "net/log.h"

namespace kova {
namespace net {
std::atomic<int> library_log_level{kova::log_level::kInfo};
}  // namespace net
}  // namespace kova
