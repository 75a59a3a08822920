// Graph operations for tests that drive UPMTable directly, with ids as in update_builders.h.
// Threads: plain functions.
#pragma once

#include <cstdint>

#include "testing/upm/update_builders.h"
#include "upm/upm_types.h"

namespace kova {
namespace upm {
namespace testing {

inline NodeOperation NodeOp(Operation operation, NodeType type, uint64_t id, uint32_t vdb_id = 1) {
  return NodeOperation{operation, type, Id(id), vdb_id};
}

inline ProfileOperation ProfileOp(Operation operation, const ProfileMsg& profile, uint32_t vdb_id = 1) {
  return ProfileOperation{operation, profile.id().SerializeAsString(), profile, vdb_id};
}

inline RelationOperation RelationOp(Operation operation, NodeType type1, uint64_t id1, NodeType type2, uint64_t id2,
                                    uint32_t vdb_id1 = 1, uint32_t vdb_id2 = 1) {
  return RelationOperation{operation, type1, Id(id1), type2, Id(id2), vdb_id1, vdb_id2};
}

}  // namespace testing
}  // namespace upm
}  // namespace kova
