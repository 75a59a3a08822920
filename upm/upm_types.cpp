/*
 * Gives node and profile types a printable name and casts between node and entity types. The casts
 * hold only while both enums keep the same numbers for LSP, TN, VM and LRP.
 */
#include "upm/upm_types.h"

namespace kova {
namespace upm {

const char* NodeTypeText(NodeType type) {
  switch (type) {
    case NODE_INVALID: return "INVALID";
    case NODE_LSP: return "LSP";
    case NODE_TN: return "TN";
    case NODE_VM: return "VM";
    case NODE_LRP: return "LRP";
    case NODE_CONTAINER: return "CONTAINER";
    case NODE_LS: return "LS";
    case NODE_PROFILE: return "PROFILE";
  }
  // Reached by numbers outside the enum, for example 8.
  return "<UNKNOWN>";
}

EntityType ConvertToEntityType(NodeType type) {
  return IsLocalEntity(type) ? static_cast<EntityType>(type) : ENTITY_INVALID;
}

NodeType ConvertToNodeType(EntityType type) {
  return (type >= ENTITY_LSP && type <= ENTITY_LRP) ? static_cast<NodeType>(type) : NODE_INVALID;
}

std::string ProfileTypeText(ProfileType type) {
  // Protobuf returns an empty name for a number it has no enumerator for.
  const std::string& name = ostrim::kova::tarkdb::ProfileType_Name(type);
  return name.empty() ? std::to_string(static_cast<int>(type)) : name;
}

}  // namespace upm
}  // namespace kova
