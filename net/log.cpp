#include "net/log.h"

namespace kova {
namespace net {
std::atomic<int> library_log_level{4};
}  // namespace net
}  // namespace kova
