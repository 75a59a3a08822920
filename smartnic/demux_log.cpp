#include "smartnic/demux_log.h"

namespace kova {
namespace smartnic {
namespace demux {
std::atomic<int> library_log_level{4};
}  // namespace demux
}  // namespace smartnic
}  // namespace kova
