// Choice of the protocol version two RPC peers share; the local side supports 1, 2 and 3. Used
// by the connection for its settings and by the channels for their stream settings.
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>

#include <google/protobuf/repeated_field.h>

namespace kova {
namespace rpc {

// The largest version in the list that this side supports; 0 when there is none.
uint32_t SelectRpcVersion(const google::protobuf::RepeatedField<uint32_t>& remote_versions);
// A peer supporting every version from 1 to remote_max: min(remote_max, 3), 0 for 0.
uint32_t SelectRpcVersion(uint32_t remote_max);

}  // namespace rpc
}  // namespace kova
