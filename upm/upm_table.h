// The profile manager's graph of local entities, groups, profiles and their relations, and the
// table of each entity's effective profile per profile type. UPMTable::Update applies one batch
// of decoded operations and recomputes exactly the entities the batch can affect, reporting
// their changes; the queries read the effective profiles.
// Ties: among competing profiles of one type and one level the smaller precedence number wins
// (unsigned); equal numbers go to the smaller profile id (its serialized bytes).
// Failure: nothing fails; duplicates and missing items are logged and skipped.
// Threads: Update, UpdateUPMTable, Clear and ClearByVdbId (and every graph operation) run on one
// thread at a time, the database client's delivery thread; the queries may run on any thread
// meanwhile: the effective-profile table has its own lock, never held while callers run.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index_container.hpp>

#include "upm/detail/typed_map.h"
#include "upm/upm_types.h"

namespace kova {
namespace upm {

class Node {
 public:
  Node(NodeType type, const std::string& id, uint32_t vdb_id) : type_(type), id_(id), vdb_id_(vdb_id) {}
  virtual ~Node() = default;

  NodeType get_node_type() const { return type_; }
  const std::string& get_id() const { return id_; }
  uint32_t get_vdb_id() const { return vdb_id_; }

 private:
  NodeType type_;
  std::string id_;
  uint32_t vdb_id_;
};

// A profile node: the whole profile message, applied-to included.
class Profile : public Node {
 public:
  Profile(const std::string& id, const ProfileMsg& profile, uint32_t vdb_id)
      : Node(NODE_PROFILE, id, vdb_id), profile_(profile) {}

  const ProfileMsg& profile() const { return profile_; }
  void set_profile(const ProfileMsg& profile) { profile_ = profile; }

 private:
  ProfileMsg profile_;
};

using IdSet = std::unordered_set<std::string>;
using TypedIds = std::unordered_map<NodeType, IdSet>;

// The relations of one node: parents point to it, it points to its children. Groups (CONTAINER
// and LS nodes) keep their record under CONTAINER.
struct Relation {
  NodeType node_type = NODE_INVALID;
  std::string id;
  uint32_t vdb_id = 0;
  TypedIds parents;
  TypedIds children;
};

// One entity's effective profiles; an entry exists only while it holds one.
struct EffectiveProfile {
  NodeType entity_type = NODE_INVALID;
  std::string id;
  // No index reads it, so it is changed in place (a modify() would re-link the element in the
  // entity-type index, whose one group holds every entity of the type).
  mutable std::map<ProfileType, ProfileMsg> profiles;
};

struct EntityTypeIDIndex {};
struct EntityTypeIndex {};

using EffectiveProfileTable = boost::multi_index_container<
    EffectiveProfile,
    boost::multi_index::indexed_by<
        boost::multi_index::hashed_unique<
            boost::multi_index::tag<EntityTypeIDIndex>,
            boost::multi_index::composite_key<
                EffectiveProfile, boost::multi_index::member<EffectiveProfile, NodeType, &EffectiveProfile::entity_type>,
                boost::multi_index::member<EffectiveProfile, std::string, &EffectiveProfile::id>>>,
        boost::multi_index::hashed_non_unique<
            boost::multi_index::tag<EntityTypeIndex>,
            boost::multi_index::member<EffectiveProfile, NodeType, &EffectiveProfile::entity_type>>>>;

using NodeKeySet = std::set<NodeKey>;
using NodeKeyList = std::list<NodeKey>;
// The profile of each type chosen so far, by its node (valid while the graph is unchanged).
using ProfilePicks = std::map<ProfileType, const Profile*>;
using GroupProfiles = std::unordered_map<NodeKey, ProfilePicks, NodeKeyHash>;

class UPMTable {
 public:
  UPMTable() = default;
  UPMTable(const UPMTable&) = delete;
  UPMTable& operator=(const UPMTable&) = delete;

  // Finds the impacted entities on the graph as it is, applies the operations, recomputes the
  // impacted entities and appends their changes.
  void Update(const NodeOperations& nodes, const ProfileOperations& profiles, const RelationOperations& relations,
              ProfileChanges* changes);
  // Applies the operations only: nodes, then profiles, then relations, each in order.
  void UpdateUPMTable(const NodeOperations& nodes, const ProfileOperations& profiles,
                      const RelationOperations& relations);

  void AddNode(NodeType type, const std::string& id, uint32_t vdb_id);
  void DeleteNode(NodeType type, const std::string& id);  // the relation record stays
  void AddProfile(const std::string& id, const ProfileMsg& profile, uint32_t vdb_id);  // keeps a stored one
  void UpdateProfile(const std::string& id, const ProfileMsg& profile);               // only a stored one
  void DeleteProfile(const std::string& id);
  void AddRelation(NodeType type1, const std::string& id1, uint32_t vdb_id1, NodeType type2, const std::string& id2,
                   uint32_t vdb_id2);
  void DeleteRelation(NodeType type1, const std::string& id1, NodeType type2, const std::string& id2);
  void AddBiDirectionalRelation(NodeType type1, const std::string& id1, uint32_t vdb_id1, NodeType type2,
                                const std::string& id2, uint32_t vdb_id2);
  void DeleteBiDirectionalRelation(NodeType type1, const std::string& id1, NodeType type2, const std::string& id2);

  // Null when absent.
  std::shared_ptr<Node> FindNode(NodeType type, const std::string& id) const;
  // The children of an existing node (a group's record is read under CONTAINER).
  void FindChildNode(NodeType type, const std::string& id, NodeKeyList* out) const;
  // The local entities among the children, and those among the children of group children (one
  // level). Whether *out is non-empty afterwards.
  bool FindAssociatedEntity(NodeType type, const std::string& id, NodeKeyList* out) const;
  void FindImpactedLocalEntityOnUpdate(const NodeOperations& nodes, const ProfileOperations& profiles,
                                       const RelationOperations& relations, NodeKeySet* impacted) const;

  // Empties the graph and the effective-profile table (before a full sync).
  void Clear();
  // Removes the nodes and relation records of one VDb; the removed entities' lost profiles are
  // appended to *changes.
  void ClearByVdbId(uint32_t vdb_id, ProfileChanges* changes);

  // Effective profiles.
  void CalculateEffectiveProfile(const NodeKeySet& impacted, ProfileChanges* changes);
  void SearchContainersAttachedToEntities(const NodeKeySet& impacted, NodeKeySet* groups) const;
  void CalculateDirectlyAppliedToProfile(NodeType type, const std::string& id, ProfilePicks* out) const;
  void CalculateEffictiveProfilesForContainers(NodeType group_type, const IdSet& group_ids,
                                               const GroupProfiles& group_profiles, ProfilePicks* out) const;
  static void MergeProfiles(const ProfilePicks& from, ProfilePicks* into);
  void CalculateEffectiveProfileForEntity(NodeType type, const std::string& id, const GroupProfiles& group_profiles,
                                          ProfilePicks* out) const;
  // Whether the entity's effective profiles changed; then *update and *changed_types describe it
  // and the table holds the new ones.
  bool UpdateEffectiveProfile(NodeType type, const std::string& id, const std::map<ProfileType, ProfileMsg>& profiles,
                              ProfileUpdate* update, ProfileTypeList* changed_types);

  // A copy of the entity's profile of one type (with applied-to); false and *out untouched when
  // it has none.
  bool QueryEffectiveProfile(EntityType entity, const std::string& id, ProfileType type, ProfileMsg* out) const;
  // Every profile of the entity; *out is emptied first.
  bool QueryEffectiveProfile(EntityType entity, const std::string& id, std::list<ProfileMsg>* out) const;
  // One update per entity of the type holding a profile of the type (old lists empty); *out is
  // emptied first; whether it is non-empty.
  bool QueryEffectiveProfile(EntityType entity, ProfileType type, std::list<ProfileUpdate>* out) const;

  // The id text of log lines: a VM's id as it is, the uuid text otherwise.
  static std::string GetRegularStringID(NodeType type, const std::string& id);

  size_t node_count() const { return nodes_.Size(); }
  size_t relation_count() const { return relations_.Size(); }
  size_t effective_profile_count() const;

 private:
  static NodeType RelationType(NodeType type) { return IsGroup(type) ? NODE_CONTAINER : type; }
  const Relation* FindRelation(NodeType type, const std::string& id) const;
  bool HasNode(NodeType type, const std::string& id) const { return nodes_.Find(type, id) != nullptr; }
  // FindAssociatedEntity over the node's relation record, whether or not the node exists.
  void FindAssociatedEntityOfRecord(NodeType type, const std::string& id, NodeKeyList* out) const;
  // The local entities among children, and those among the children of group children.
  void AppendAssociatedEntities(const NodeKeyList& children, NodeKeyList* out) const;
  // Folds candidate into picks[type] by precedence, then id.
  static void Pick(const Profile* candidate, ProfilePicks* picks);

  detail::TypedMap<std::shared_ptr<Node>> nodes_;
  detail::TypedMap<Relation> relations_;  // groups under CONTAINER
  EffectiveProfileTable effective_profile_table_;
  mutable std::mutex table_lock_;
};

}  // namespace upm
}  // namespace kova
