#include "rpc/log.h"

namespace kova {
namespace rpc {
std::atomic<int> library_log_level{4};
}  // namespace rpc
}  // namespace kova
