#include "upm/uuid_format.h"

#include <cstdint>

#include "common/uuid.h"
#include "ostrim/kova/core.pb.h"

namespace kova {
namespace upm {

std::string GetUUIDFormatString(const std::string& bytes) {
  ostrim::kova::UuidMsg msg;
  if (!msg.ParseFromString(bytes)) {
    msg.Clear();  // a failed parse may have read one half already
  }
  const uint64_t halves[2] = {msg.high(), msg.low()};
  UUID uuid;
  if (!uuid.from_integers(halves)) {
    return std::string();
  }
  return uuid.string();
}

}  // namespace upm
}  // namespace kova
