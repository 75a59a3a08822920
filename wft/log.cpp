#include "wft/log.h"

namespace kova {
namespace wft {
std::atomic<int> library_log_level{4};
}  // namespace wft
}  // namespace kova
