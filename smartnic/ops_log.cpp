#include "smartnic/ops_log.h"

namespace kova {
namespace smartnic {
namespace ops {
std::atomic<int> library_log_level{4};
}  // namespace ops
}  // namespace smartnic
}  // namespace kova
