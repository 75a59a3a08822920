/*
 * Picks the highest protocol version shared with a peer, from either its list or its maximum.
 */
#include "rpc/rpc_version.h"

namespace kova {
namespace rpc {

namespace {
constexpr uint32_t kHighestLocalVersion = 3;
}  // namespace

uint32_t SelectRpcVersion(const google::protobuf::RepeatedField<uint32_t>& remote_versions) {
  uint32_t best = 0;
  for (uint32_t v : remote_versions) {
    // The list 2, 7 gives 2, because 7 exceeds the local maximum.
    if (v >= 1 && v <= kHighestLocalVersion && v > best) best = v;
  }
  return best;
}

uint32_t SelectRpcVersion(uint32_t remote_max) {
  return remote_max < kHighestLocalVersion ? remote_max : kHighestLocalVersion;
}

}  // namespace rpc
}  // namespace kova
