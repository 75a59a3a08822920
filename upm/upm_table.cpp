/*
 * Keeps the graph of nodes and relation records, applies batches of operations to it and works out
 * which local entities a batch can touch. Nodes and relations are stored apart, so a relation may
 * arrive before its nodes or outlast them, and walks that start from a node check that it exists.
 * Both kinds of group share one relation record under NODE_CONTAINER. The graph relies on a single
 * updating thread, while table_lock_ guards the effective profiles that queries read from other
 * threads.
 */
#include "upm/upm_table.h"

#include "upm/log.h"
#include "upm/uuid_format.h"
#include "wft/workflow_util.h"

namespace kova {
namespace upm {

std::string UPMTable::GetRegularStringID(NodeType type, const std::string& id) {
  return type == NODE_VM ? id : GetUUIDFormatString(id);
}

// Maps a group type to NODE_CONTAINER first, so asking for NODE_LS or NODE_CONTAINER with the same
// id reaches the same record.
const Relation* UPMTable::FindRelation(NodeType type, const std::string& id) const {
  return relations_.Find(RelationType(type), id);
}

// Returns a shared pointer copy, so the caller's node stays alive even if it is later deleted from
// the graph.
std::shared_ptr<Node> UPMTable::FindNode(NodeType type, const std::string& id) const {
  const auto* node = nodes_.Find(type, id);
  return node == nullptr ? nullptr : *node;
}

void UPMTable::Update(const NodeOperations& nodes, const ProfileOperations& profiles,
                      const RelationOperations& relations, ProfileChanges* changes) {
  wft::WorkflowUtil scope("UPMTable.Update", wft::INFO);
  NodeKeySet impacted;
  // Before the change, so that entities reached through what is about to go are still found.
  FindImpactedLocalEntityOnUpdate(nodes, profiles, relations, &impacted);
  UpdateUPMTable(nodes, profiles, relations);
  // Has to follow the graph change, since the effective profiles are derived from the new state;
  // the impacted set carries over what the old state knew.
  CalculateEffectiveProfile(impacted, changes);
}

// Operations within a list run in order, so deleting and then adding the same id leaves a fresh
// node, while the reverse leaves none. Only profiles have an update operation; for nodes and
// relations any operation other than add or delete is ignored.
void UPMTable::UpdateUPMTable(const NodeOperations& nodes, const ProfileOperations& profiles,
                              const RelationOperations& relations) {
  for (const auto& op : nodes) {
    if (op.operation == OPERATION_ADD) {
      AddNode(op.type, op.id, op.vdb_id);
    } else if (op.operation == OPERATION_DELETE) {
      DeleteNode(op.type, op.id);
    }
  }
  for (const auto& op : profiles) {
    if (op.operation == OPERATION_ADD) {
      AddProfile(op.id, op.profile, op.vdb_id);
    } else if (op.operation == OPERATION_DELETE) {
      DeleteProfile(op.id);
    } else if (op.operation == OPERATION_UPDATE) {
      UpdateProfile(op.id, op.profile);
    }
  }
  for (const auto& op : relations) {
    if (op.operation == OPERATION_ADD) {
      AddRelation(op.type1, op.id1, op.vdb_id1, op.type2, op.id2, op.vdb_id2);
    } else if (op.operation == OPERATION_DELETE) {
      DeleteRelation(op.type1, op.id1, op.type2, op.id2);
    }
  }
}

void UPMTable::AddNode(NodeType type, const std::string& id, uint32_t vdb_id) {
  if (nodes_.Find(type, id) != nullptr) {
    KOVA_UPM_LOG(log_level::kWarning)
        .put("UPMTable::AddNode: Skip duplicate node %s (id %s)", NodeTypeText(type),
             GetRegularStringID(type, id).c_str());
    return;
  }
  nodes_.Insert(type, id, std::make_shared<Node>(type, id, vdb_id));
  KOVA_UPM_LOG(log_level::kInfo)
      .put("UPMTable::AddNode: Add node %s (id %s, vdb_id %u)", NodeTypeText(type),
           GetRegularStringID(type, id).c_str(), vdb_id);
}

// Since the relation record stays, adding the same node again brings its old relations back into
// effect without new relation operations.
void UPMTable::DeleteNode(NodeType type, const std::string& id) {
  if (!nodes_.Erase(type, id)) {
    KOVA_UPM_LOG(log_level::kWarning)
        .put("UPMTable::DeleteNode: Ignore nonexistent node %s (id %s)", NodeTypeText(type),
             GetRegularStringID(type, id).c_str());
    return;
  }
  KOVA_UPM_LOG(log_level::kInfo)
      .put("UPMTable::DeleteNode: Delete node %s (id %s)", NodeTypeText(type), GetRegularStringID(type, id).c_str());
}

void UPMTable::AddProfile(const std::string& id, const ProfileMsg& profile, uint32_t vdb_id) {
  // An add never overwrites. New content for a stored id has to come as an update, or as a delete
  // followed by an add.
  if (nodes_.Find(NODE_PROFILE, id) != nullptr) {
    return;  // the stored profile is kept
  }
  nodes_.Insert(NODE_PROFILE, id, std::make_shared<Profile>(id, profile, vdb_id));
  KOVA_UPM_LOG(log_level::kInfo)
      .put("UPMTable::AddProfile: Add profile (id %s, vdb_id %u)", GetUUIDFormatString(id).c_str(), vdb_id);
}

void UPMTable::UpdateProfile(const std::string& id, const ProfileMsg& profile) {
  auto* node = nodes_.Find(NODE_PROFILE, id);
  auto* stored = node == nullptr ? nullptr : dynamic_cast<Profile*>(node->get());
  if (stored == nullptr) {
    return;
  }
  // Replaces the message inside the existing node, so the node keeps the VDb id it was added with,
  // and ClearByVdbId still matches it by that id.
  stored->set_profile(profile);
  KOVA_UPM_LOG(log_level::kInfo).put("UPMTable::UpdateProfile: Update profile (id %s)", GetUUIDFormatString(id).c_str());
}

void UPMTable::DeleteProfile(const std::string& id) {
  if (!nodes_.Erase(NODE_PROFILE, id)) {
    KOVA_UPM_LOG(log_level::kWarning)
        .put("UPMTable::DeleteProfile: Delete nonexistent profile %s", GetUUIDFormatString(id).c_str());
    return;
  }
  KOVA_UPM_LOG(log_level::kInfo).put("UPMTable::DeleteProfile: Delete profile (id %s)", GetUUIDFormatString(id).c_str());
}

void UPMTable::AddRelation(NodeType type1, const std::string& id1, uint32_t vdb_id1, NodeType type2,
                           const std::string& id2, uint32_t vdb_id2) {
  AddBiDirectionalRelation(type1, id1, vdb_id1, type2, id2, vdb_id2);
  KOVA_UPM_LOG(log_level::kDebug)
      .put("UPMTable::AddRelation: Add %s (id %s, vdb id %u) <--> %s (id %s vdb_id %u)", NodeTypeText(type1),
           GetRegularStringID(type1, id1).c_str(), vdb_id1, NodeTypeText(type2), GetRegularStringID(type2, id2).c_str(),
           vdb_id2);
}

void UPMTable::DeleteRelation(NodeType type1, const std::string& id1, NodeType type2, const std::string& id2) {
  DeleteBiDirectionalRelation(type1, id1, type2, id2);
  KOVA_UPM_LOG(log_level::kDebug)
      .put("UPMTable::DeleteRelation: Delete %s (id %s) <--> %s (id %s)", NodeTypeText(type1),
           GetRegularStringID(type1, id1).c_str(), NodeTypeText(type2), GetRegularStringID(type2, id2).c_str());
}

// Stores the link on both sides: node 2 among the children of node 1, and node 1 among the parents
// of node 2. Neither node has to exist. The ids are sets, so repeating a relation changes nothing.
void UPMTable::AddBiDirectionalRelation(NodeType type1, const std::string& id1, uint32_t vdb_id1, NodeType type2,
                                        const std::string& id2, uint32_t vdb_id2) {
  const NodeType key1 = RelationType(type1);
  const NodeType key2 = RelationType(type2);
  auto make = [](NodeType type, const std::string& id, uint32_t vdb_id) {
    // Captures the id by reference, which is sound because the maker is used within the same
    // statement, while the caller's string is still alive.
    return [type, &id, vdb_id] {
      Relation record;
      record.node_type = type;
      record.id = id;
      record.vdb_id = vdb_id;
      return record;
    };
  };
  // Children are filed under the mapped type, so a NODE_LS child is later listed as
  // NODE_CONTAINER. Code that walks children cannot tell the two kinds of group apart.
  relations_.FindOrMake(key1, id1, make(key1, id1, vdb_id1)).children[key2].insert(id2);
  relations_.FindOrMake(key2, id2, make(key2, id2, vdb_id2)).parents[key1].insert(id1);
}

namespace {
void EraseId(TypedIds* ids, NodeType type, const std::string& id) {
  auto it = ids->find(type);
  if (it == ids->end()) return;
  it->second.erase(id);
  // Drops the type's entry along with its last id, so no empty set is left behind.
  if (it->second.empty()) ids->erase(it);
}
}  // namespace

void UPMTable::DeleteBiDirectionalRelation(NodeType type1, const std::string& id1, NodeType type2,
                                           const std::string& id2) {
  const NodeType key1 = RelationType(type1);
  const NodeType key2 = RelationType(type2);
  // Each side is handled alone, so a missing record on one side does not keep the other from being
  // cleaned. The records themselves remain, even with no links left.
  if (Relation* first = relations_.Find(key1, id1)) EraseId(&first->children, key2, id2);
  if (Relation* second = relations_.Find(key2, id2)) EraseId(&second->parents, key1, id1);
}

void UPMTable::FindChildNode(NodeType type, const std::string& id, NodeKeyList* out) const {
  if (IsGroup(type)) {
    // A group listed as a child always carries NODE_CONTAINER, even when its node is a NODE_LS, so
    // a node of either type with this id counts as existing.
    if (!HasNode(NODE_CONTAINER, id) && !HasNode(NODE_LS, id)) return;
  } else if (!HasNode(type, id)) {
    return;
  }
  const Relation* record = FindRelation(type, id);
  if (record == nullptr) return;
  for (const auto& typed : record->children) {
    for (const auto& child : typed.second) out->push_back(NodeKey{typed.first, child});
  }
}

bool UPMTable::FindAssociatedEntity(NodeType type, const std::string& id, NodeKeyList* out) const {
  NodeKeyList children;
  FindChildNode(type, id, &children);
  AppendAssociatedEntities(children, out);
  // Looks at the whole output list, so entries the caller had there before the call also make the
  // result true.
  return !out->empty();
}

// Reads the first level without asking whether the node exists, but group children are still
// expanded through FindChildNode, which requires the group's node.
void UPMTable::FindAssociatedEntityOfRecord(NodeType type, const std::string& id, NodeKeyList* out) const {
  const Relation* record = FindRelation(type, id);
  if (record == nullptr) return;
  NodeKeyList children;
  for (const auto& typed : record->children) {
    for (const auto& child : typed.second) children.push_back(NodeKey{typed.first, child});
  }
  AppendAssociatedEntities(children, out);
}

// Example: children entity A and group G, where G holds A, B and group H, give A, A, B. H is not
// followed, and the repeated A disappears only when the caller puts the keys in a set.
void UPMTable::AppendAssociatedEntities(const NodeKeyList& children, NodeKeyList* out) const {
  for (const auto& child : children) {
    if (IsLocalEntity(child.type)) {
      out->push_back(child);
    } else if (IsGroup(child.type)) {
      NodeKeyList members;
      FindChildNode(child.type, child.id, &members);
      for (auto& member : members) {
        if (IsLocalEntity(member.type)) out->push_back(std::move(member));
      }
    }
  }
}

// Goes from each operation down to the entities it can affect, treating adds and deletes alike.
// Example: an update of profile P applied to group G with members A and B finds P's child G, then
// A and B.
void UPMTable::FindImpactedLocalEntityOnUpdate(const NodeOperations& nodes, const ProfileOperations& profiles,
                                               const RelationOperations& relations, NodeKeySet* impacted) const {
  NodeKeyList found;
  // A group or profile node that is about to be added has no node yet, but relations stored
  // before it take effect with it: its record is read whether or not the node exists.
  for (const auto& op : nodes) {
    if (IsLocalEntity(op.type)) {
      found.push_back(NodeKey{op.type, op.id});
    } else if (IsGroup(op.type)) {
      FindAssociatedEntityOfRecord(op.type, op.id, &found);
    }
  }
  for (const auto& op : profiles) {
    FindAssociatedEntityOfRecord(NODE_PROFILE, op.id, &found);
  }
  for (const auto& op : relations) {
    // A membership change alters which group profiles reach the entity, so the entity is taken
    // directly, with no check for its node.
    if (IsGroup(op.type1) && IsLocalEntity(op.type2)) {
      found.push_back(NodeKey{op.type2, op.id2});
    } else if (op.type1 == NODE_PROFILE) {
      if (IsLocalEntity(op.type2)) {
        // An entity without a node is skipped here. If the same batch adds that node, its node
        // operation has already put the entity in the list.
        if (HasNode(op.type2, op.id2)) found.push_back(NodeKey{op.type2, op.id2});
      } else if (IsGroup(op.type2)) {
        // Finds nothing while the group has no node. When the batch adds the group too, its
        // members come from the node operation, which reads the stored record, or from membership
        // relations in the batch.
        FindAssociatedEntity(op.type2, op.id2, &found);
      }
    }
  }
  // The set removes entities reached along several paths, so each one is recomputed once.
  for (auto& key : found) impacted->insert(std::move(key));
  for (const auto& key : *impacted) {
    KOVA_UPM_LOG(log_level::kDebug)
        .put("UPMTable::FindImpactedLocalEntity: %s (id %s)", NodeTypeText(key.type),
             GetRegularStringID(key.type, key.id).c_str());
  }
}

void UPMTable::Clear() {
  nodes_.Clear();
  relations_.Clear();
  std::lock_guard<std::mutex> lock(table_lock_);
  effective_profile_table_.clear();
}

void UPMTable::ClearByVdbId(uint32_t vdb_id, ProfileChanges* changes) {
  KOVA_UPM_LOG(log_level::kInfo).put("UPMTable::ClearByVdbId: Clear all data got from vdb id %u", vdb_id);
  NodeKeySet impacted;
  {
    std::lock_guard<std::mutex> lock(table_lock_);
    nodes_.EraseIf([&](NodeType type, const std::string& id, const std::shared_ptr<Node>& node) {
      if (node->get_vdb_id() != vdb_id) return false;
      // Entities are noted while being erased, since afterwards the graph no longer tells which
      // ones belonged to this VDb.
      if (IsLocalEntity(type)) impacted.insert(NodeKey{type, id});
      return true;
    });
    KOVA_UPM_LOG(log_level::kDebug)
        .put("UPMTable::ClearByVdbId: %lu entities impacted by clearing vdb id %u",
             static_cast<unsigned long>(impacted.size()), vdb_id);
    // A record goes by its own VDb id, independently of whether its node was just erased.
    relations_.EraseIf([&](NodeType, const std::string&, const Relation& record) { return record.vdb_id == vdb_id; });
  }
  // The recomputation takes the lock again.
  CalculateEffectiveProfile(impacted, changes);
}

size_t UPMTable::effective_profile_count() const {
  std::lock_guard<std::mutex> lock(table_lock_);
  return effective_profile_table_.size();
}

}  // namespace upm
}  // namespace kova
