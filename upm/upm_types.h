// The vocabulary of the profile manager's graph: node and entity types, graph operations as
// the decoders produce them, and the change records (ProfileUpdate) that observers receive.
// Threads: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include "ostrim/kova/tarkdb.pb.h"

namespace kova {
namespace upm {

using ProfileType = ostrim::kova::tarkdb::ProfileType;
using ProfileMsg = ostrim::kova::tarkdb::ProfileMsg;

// Types 1 to 4 are local entities, 5 and 6 groups (a logical switch is a group), 7 a profile.
enum NodeType : uint32_t {
  NODE_INVALID = 0,
  NODE_LSP = 1,
  NODE_TN = 2,
  NODE_VM = 3,
  NODE_LRP = 4,
  NODE_CONTAINER = 5,
  NODE_LS = 6,
  NODE_PROFILE = 7,
};

// "INVALID", "LSP", "TN", "VM", "LRP", "CONTAINER", "LS", "PROFILE"; "<UNKNOWN>" otherwise.
const char* NodeTypeText(NodeType type);

enum EntityType : uint32_t {
  ENTITY_INVALID = 0,
  ENTITY_LSP = 1,
  ENTITY_TN = 2,
  ENTITY_VM = 3,
  ENTITY_LRP = 4,
};

// 1 to 4 map to themselves, everything else to 0.
EntityType ConvertToEntityType(NodeType type);
NodeType ConvertToNodeType(EntityType type);

inline bool IsLocalEntity(NodeType type) { return type >= NODE_LSP && type <= NODE_LRP; }
inline bool IsGroup(NodeType type) { return type == NODE_CONTAINER || type == NODE_LS; }

// A node of the graph by type and id (ids are serialized identifiers, a VM's id its own text).
struct NodeKey {
  NodeType type = NODE_INVALID;
  std::string id;

  bool operator==(const NodeKey& other) const { return type == other.type && id == other.id; }
  bool operator<(const NodeKey& other) const {
    return type != other.type ? type < other.type : id < other.id;
  }
};

struct NodeKeyHash {
  size_t operator()(const NodeKey& key) const {
    return std::hash<std::string>()(key.id) * 31u + static_cast<size_t>(key.type);
  }
};

// The operation of a decoded change; NONE is dropped, UPDATE is for profiles only.
enum Operation : uint32_t {
  OPERATION_NONE = 0,
  OPERATION_ADD = 1,
  OPERATION_DELETE = 2,
  OPERATION_UPDATE = 3,
};

struct NodeOperation {
  Operation operation = OPERATION_NONE;
  NodeType type = NODE_INVALID;
  std::string id;
  uint32_t vdb_id = 0;
};

struct ProfileOperation {
  Operation operation = OPERATION_NONE;
  std::string id;
  ProfileMsg profile;
  uint32_t vdb_id = 0;
};

// type1/id1 points to type2/id2 (a profile to its target, a group to its member).
struct RelationOperation {
  Operation operation = OPERATION_NONE;
  NodeType type1 = NODE_INVALID;
  std::string id1;
  NodeType type2 = NODE_INVALID;
  std::string id2;
  uint32_t vdb_id1 = 0;
  uint32_t vdb_id2 = 0;
};

using NodeOperations = std::list<NodeOperation>;
using ProfileOperations = std::list<ProfileOperation>;
using RelationOperations = std::list<RelationOperation>;

// One entity's change of effective profiles: every profile before and after (by profile type),
// each without its applied-to list.
struct ProfileUpdate {
  EntityType entity_type = ENTITY_INVALID;
  std::string id;
  std::list<ProfileMsg> old_profiles;
  std::list<ProfileMsg> new_profiles;
};

// Per entity type: each changed entity with the profile types that changed for it.
using ProfileTypeList = std::list<ProfileType>;
using ProfileChanges = std::unordered_map<EntityType, std::list<std::pair<ProfileTypeList, ProfileUpdate>>>;

// The enumerator name of a profile type, its decimal number when it has none.
std::string ProfileTypeText(ProfileType type);

}  // namespace upm
}  // namespace kova
