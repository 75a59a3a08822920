#include "mev/log.h"

namespace kova {
namespace mev {
std::atomic<int> library_log_level{4};
}  // namespace mev
}  // namespace kova
