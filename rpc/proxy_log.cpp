#include "rpc/proxy_log.h"

namespace kova {
namespace proxy {
std::atomic<int> library_log_level{4};
}  // namespace proxy
}  // namespace kova
