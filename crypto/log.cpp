#include "crypto/log.h"

namespace kova {
namespace crypto {
std::atomic<int> library_log_level{4};
}  // namespace crypto
}  // namespace kova
