#include "crypto/log.h"

namespace kova {
namespace crypto {
std::atomic<int> library_log_level{kova::log_level::kInfo};
}  // namespace crypto
}  // namespace kova
