/*
 * Replays graph operations into three ordered maps and derives the effective profiles from them on
 * demand, caching nothing. Apply fills nodes, profiles and link records independently, so a link
 * may name a node or profile that is absent; Compute joins the three and skips what is missing.
 * Snapshot reads the table into the same map shape, and both sides pass through WithoutAppliedTo,
 * so the two states can be compared directly.
 */
#include "testing/upm/reference_model.h"

#include <list>

namespace kova {
namespace upm {
namespace testing {

std::string WithoutAppliedTo(const ProfileMsg& profile) {
  ProfileMsg copy(profile);
  copy.clear_applied_to();
  return copy.SerializeAsString();
}

// Group types collapse to NODE_CONTAINER in records_, while nodes_ keeps the type as given.
// Compute therefore probes nodes_ to tell a switch from a container.
NodeKey ReferenceModel::Key(NodeType type, const std::string& id) {
  return NodeKey{IsGroup(type) ? NODE_CONTAINER : type, id};
}

void ReferenceModel::Apply(const NodeOperations& nodes, const ProfileOperations& profiles,
                           const RelationOperations& relations) {
  for (const auto& op : nodes) {
    NodeKey key{op.type, op.id};
    if (op.operation == OPERATION_ADD) {
      // emplace keeps an existing entry, so a repeated add does not change the VDb. Deleting a
      // node leaves its links in records_, and they count again if the node returns.
      nodes_.emplace(key, op.vdb_id);
    } else if (op.operation == OPERATION_DELETE) {
      nodes_.erase(key);
    }
  }
  for (const auto& op : profiles) {
    if (op.operation == OPERATION_ADD) {
      profiles_.emplace(op.id, std::make_pair(op.profile, op.vdb_id));
    } else if (op.operation == OPERATION_DELETE) {
      profiles_.erase(op.id);
    } else if (op.operation == OPERATION_UPDATE) {
      auto it = profiles_.find(op.id);
      // An update of an unknown id is ignored, and a known one keeps the VDb it was added with.
      if (it != profiles_.end()) it->second.first = op.profile;
    }
  }
  for (const auto& op : relations) {
    NodeKey first = Key(op.type1, op.id1);
    NodeKey second = Key(op.type2, op.id2);
    if (op.operation == OPERATION_ADD) {
      // The record must exist with its VDb before operator[] touches it, since operator[] alone
      // would create one with VDb 0. An existing record keeps its first VDb.
      records_.emplace(first, Record{op.vdb_id1, {}, {}});
      records_[first].children.insert(second);
      records_.emplace(second, Record{op.vdb_id2, {}, {}});
      records_[second].parents.insert(first);
    } else if (op.operation == OPERATION_DELETE) {
      // Deleting a link uses find so that it creates no record; a record left without links stays.
      auto a = records_.find(first);
      if (a != records_.end()) a->second.children.erase(second);
      auto b = records_.find(second);
      if (b != records_.end()) b->second.parents.erase(first);
    }
  }
}

void ReferenceModel::Clear() {
  nodes_.clear();
  profiles_.clear();
  records_.clear();
}

void ReferenceModel::ClearByVdbId(uint32_t vdb_id) {
  for (auto it = nodes_.begin(); it != nodes_.end();) it = it->second == vdb_id ? nodes_.erase(it) : std::next(it);
  for (auto it = profiles_.begin(); it != profiles_.end();) {
    it = it->second.second == vdb_id ? profiles_.erase(it) : std::next(it);
  }
  // A record goes by its own VDb alone. If a port of VDb 2 has a parent of VDb 1, clearing VDb 1
  // leaves the parent key in the port's record, and Direct then finds no record for that parent.
  for (auto it = records_.begin(); it != records_.end();) {
    it = it->second.vdb_id == vdb_id ? records_.erase(it) : std::next(it);
  }
}

std::map<ProfileType, std::string> ReferenceModel::Direct(const NodeKey& key) const {
  std::map<ProfileType, std::string> best;  // type -> profile id
  auto record = records_.find(key);
  if (record == records_.end()) return best;
  for (const auto& parent : record->second.parents) {
    if (parent.type != NODE_PROFILE) continue;
    auto profile = profiles_.find(parent.id);
    // Links to absent profiles are skipped here, so each id in best is a key of profiles_ and the
    // at() calls here and in Compute find it.
    if (profile == profiles_.end()) continue;
    const ProfileMsg& p = profile->second.first;
    auto it = best.find(p.type());
    if (it == best.end()) {
      best.emplace(p.type(), parent.id);
      continue;
    }
    const ProfileMsg& q = profiles_.at(it->second).first;
    // Precedence 5 beats 7; at 5 against 5 the smaller id string wins, so the result does not
    // depend on the order of the parents.
    if (p.precedence() < q.precedence() || (p.precedence() == q.precedence() && parent.id < it->second)) {
      it->second = parent.id;
    }
  }
  return best;
}

EffectiveState ReferenceModel::Compute() const {
  EffectiveState state;
  auto better = [this](const std::string& a, const std::string& b) {
    const ProfileMsg& p = profiles_.at(a).first;
    const ProfileMsg& q = profiles_.at(b).first;
    return p.precedence() < q.precedence() || (p.precedence() == q.precedence() && a < b);
  };
  for (const auto& node : nodes_) {
    const NodeKey& entity = node.first;
    // Entities come from nodes_, so one that has links but was never added as a node gets no
    // state.
    if (!IsLocalEntity(entity.type)) continue;
    std::map<ProfileType, std::string> chosen = Direct(entity);
    auto record = records_.find(entity);
    if (record != records_.end()) {
      std::map<ProfileType, std::string> by_switch;
      std::map<ProfileType, std::string> by_container;
      for (const auto& parent : record->second.parents) {
        if (parent.type != NODE_CONTAINER) continue;
        std::map<ProfileType, std::string>* level = nullptr;
        // The container is probed first, so an id present both as container and as switch counts
        // as a container. A group with no node contributes nothing, even if profiles are linked to
        // it.
        if (nodes_.count(NodeKey{NODE_CONTAINER, parent.id})) {
          level = &by_container;
        } else if (nodes_.count(NodeKey{NODE_LS, parent.id})) {
          level = &by_switch;
        } else {
          continue;
        }
        for (const auto& candidate : Direct(parent)) {
          // Groups of the same level compete by precedence and id, whichever parent is visited
          // first.
          auto it = level->find(candidate.first);
          if (it == level->end()) {
            level->emplace(candidate);
          } else if (better(candidate.second, it->second)) {
            it->second = candidate.second;
          }
        }
      }
      // emplace never overwrites, so the order of these two loops is the ranking. A direct profile
      // of precedence 9 beats a switch's profile of precedence 1 of the same type, while a type
      // found only on a container is still taken.
      for (const auto& p : by_switch) chosen.emplace(p);
      for (const auto& p : by_container) chosen.emplace(p);
    }
    // Entities without a profile get no entry, as in Snapshot, where an entry appears only for a
    // returned update.
    if (chosen.empty()) continue;
    auto& out = state[entity];
    for (const auto& p : chosen) out[p.first] = WithoutAppliedTo(profiles_.at(p.second).first);
  }
  return state;
}

EffectiveState Snapshot(const UPMTable& table, const std::set<ProfileType>& types) {
  EffectiveState state;
  // For a fair comparison this list has to cover the types IsLocalEntity accepts, and types the
  // profile types in use; otherwise entries appear in Compute alone.
  for (EntityType entity : {ENTITY_LSP, ENTITY_TN, ENTITY_VM, ENTITY_LRP}) {
    for (ProfileType type : types) {
      std::list<ProfileUpdate> found;
      table.QueryEffectiveProfile(entity, type, &found);
      for (const auto& update : found) {
        state[NodeKey{ConvertToNodeType(entity), update.id}][type] = WithoutAppliedTo(update.new_profiles.front());
      }
    }
  }
  return state;
}

}  // namespace testing
}  // namespace upm
}  // namespace kova
