#include "tarkdb/log.h"

namespace kova {
namespace tarkdb {
std::atomic<int> library_log_level(4);
}  // namespace tarkdb
}  // namespace kova
