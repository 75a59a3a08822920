// The effective-profile calculation of UPMTable: direct profiles, then the entity's logical
// switches, then its other groups; the table of results and its queries.
#include <tuple>

#include "upm/log.h"
#include "upm/upm_table.h"
#include "upm/uuid_format.h"

namespace kova {
namespace upm {

namespace {

// Works on a copy, so the message kept in the table holds on to its applied_to list for the
// queries. Comparisons, debug lines and outgoing updates go through here, which keeps a mere
// change of that list from counting as a profile change.
ProfileMsg WithoutAppliedTo(const ProfileMsg& profile) {
  ProfileMsg copy(profile);
  copy.clear_applied_to();
  return copy;
}

std::string ProfileIdText(const ProfileMsg& profile) {
  return GetUUIDFormatString(profile.id().SerializeAsString());
}

}  // namespace

// Keeps one winner per profile type. The first candidate of a type is taken as it is; later ones
// must beat it. The map holds bare pointers into the node table, so picks must be used up before
// the nodes change.
void UPMTable::Pick(const Profile* candidate, ProfilePicks* picks) {
  const ProfileType type = candidate->profile().type();
  auto it = picks->find(type);
  if (it == picks->end()) {
    picks->emplace(type, candidate);
    return;
  }
  const Profile* current = it->second;
  // The lower number wins: a candidate with precedence 10 replaces a current pick with 20, while
  // one with 30 leaves it alone.
  const uint32_t a = candidate->profile().precedence();
  const uint32_t b = current->profile().precedence();
  // Equal numbers go to the smaller id, so the result never depends on hash order.
  if (a < b || (a == b && candidate->get_id() < current->get_id())) it->second = candidate;
}

// Adds to out without clearing it, so profiles already there compete with the new ones through
// Pick. An entity or group with no relation record, or with no profile parents, leaves out
// untouched.
void UPMTable::CalculateDirectlyAppliedToProfile(NodeType type, const std::string& id, ProfilePicks* out) const {
  const Relation* record = FindRelation(type, id);
  if (record == nullptr) return;
  auto parents = record->parents.find(NODE_PROFILE);
  if (parents == record->parents.end()) return;
  for (const auto& profile_id : parents->second) {
    const auto* node = nodes_.Find(NODE_PROFILE, profile_id);
    // A relation can name a profile that has no node; such an id is skipped.
    if (node == nullptr) continue;
    if (const auto* profile = dynamic_cast<const Profile*>(node->get())) Pick(profile, out);
  }
}

// Collects the groups whose own profiles must be worked out before any entity is resolved. The
// result is a set, so a group shared by many impacted entities appears once.
void UPMTable::SearchContainersAttachedToEntities(const NodeKeySet& impacted, NodeKeySet* groups) const {
  for (const auto& key : impacted) {
    if (!HasNode(key.type, key.id)) continue;
    const Relation* record = FindRelation(key.type, key.id);
    if (record == nullptr) continue;
    auto parents = record->parents.find(NODE_CONTAINER);
    if (parents == record->parents.end()) continue;
    for (const auto& group_id : parents->second) {
      // Logical switches are listed among the NODE_CONTAINER parents too, so the id alone does not
      // tell the kind of group. It is looked up as a container first, then as a switch.
      if (HasNode(NODE_CONTAINER, group_id)) {
        groups->insert(NodeKey{NODE_CONTAINER, group_id});
      } else if (HasNode(NODE_LS, group_id)) {
        groups->insert(NodeKey{NODE_LS, group_id});
      }
    }
  }
}

// Lets the groups of one kind compete on equal terms: their picks meet in Pick, so precedence and
// then id decide between them. The caller passes the same id list once per kind, and HasNode drops
// the ids of the other kind.
void UPMTable::CalculateEffictiveProfilesForContainers(NodeType group_type, const IdSet& group_ids,
                                                       const GroupProfiles& group_profiles, ProfilePicks* out) const {
  for (const auto& group_id : group_ids) {
    if (!HasNode(group_type, group_id)) continue;
    auto group = group_profiles.find(NodeKey{group_type, group_id});
    // A group absent from group_profiles counts as having no profiles, without any error, so the
    // map must be filled for all groups of the entity beforehand.
    if (group == group_profiles.end()) continue;
    for (const auto& pick : group->second) Pick(pick.second, out);
  }
}

// Precedence is not compared here: what into already holds stays. The order of the merge calls
// therefore sets the rank of the levels.
void UPMTable::MergeProfiles(const ProfilePicks& from, ProfilePicks* into) {
  for (const auto& pick : from) into->emplace(pick.first, pick.second);  // only types not there yet
}

// Resolves the three levels from strongest to weakest. A directly applied profile with precedence
// 50 beats a switch's profile of the same type with precedence 10, since numbers only count within
// a level. An entity without a node yields no picks, which later removes its row from the table.
void UPMTable::CalculateEffectiveProfileForEntity(NodeType type, const std::string& id,
                                                  const GroupProfiles& group_profiles, ProfilePicks* out) const {
  if (!HasNode(type, id)) return;
  const bool tracing = LogEnabled(library_log_level, log_level::kTrace);
  const std::string entity_text = tracing ? GetRegularStringID(type, id) : std::string();
  auto trace = [&](const ProfilePicks& picks, const char* level) {
    if (!tracing) return;
    for (const auto& pick : picks) {
      KOVA_UPM_LOG(log_level::kTrace)
          .put("UPMTable::CalculateEffectiveProfile: Profile (id %s) %s is selected for %s (id %s)",
               GetUUIDFormatString(pick.second->get_id()).c_str(), level, NodeTypeText(type), entity_text.c_str());
    }
  };
  CalculateDirectlyAppliedToProfile(type, id, out);
  trace(*out, "directly applied to entity");
  const Relation* record = FindRelation(type, id);
  if (record == nullptr) return;
  auto groups = record->parents.find(NODE_CONTAINER);
  if (groups == record->parents.end()) return;
  // Switch picks go into a map of their own. Picking straight into out would let a low precedence
  // number displace a direct profile.
  ProfilePicks switch_profiles;
  CalculateEffictiveProfilesForContainers(NODE_LS, groups->second, group_profiles, &switch_profiles);
  trace(switch_profiles, "applied to lSwitch");
  MergeProfiles(switch_profiles, out);
  ProfilePicks container_profiles;
  CalculateEffictiveProfilesForContainers(NODE_CONTAINER, groups->second, group_profiles, &container_profiles);
  trace(container_profiles, "applied to Container");
  MergeProfiles(container_profiles, out);
}

// Runs in two passes: direct profiles of each attached group first, then the entities, which share
// those group results. Only entities whose profiles really changed are added to changes, grouped
// by entity type; entries already there are kept.
void UPMTable::CalculateEffectiveProfile(const NodeKeySet& impacted, ProfileChanges* changes) {
  NodeKeySet groups;
  SearchContainersAttachedToEntities(impacted, &groups);
  GroupProfiles group_profiles;
  for (const auto& group : groups) CalculateDirectlyAppliedToProfile(group.type, group.id, &group_profiles[group]);
  for (const auto& key : impacted) {
    ProfilePicks picks;
    CalculateEffectiveProfileForEntity(key.type, key.id, group_profiles, &picks);
    // Copies the picked messages out of the nodes, so stored results do not depend on node
    // lifetime. The ordered map also gives UpdateEffectiveProfile the sorted types its comparison
    // walk relies on.
    std::map<ProfileType, ProfileMsg> profiles;
    for (const auto& pick : picks) profiles.emplace(pick.first, pick.second->profile());
    ProfileUpdate update;
    ProfileTypeList changed;
    if (UpdateEffectiveProfile(key.type, key.id, profiles, &update, &changed)) {
      (*changes)[ConvertToEntityType(key.type)].emplace_back(std::move(changed), std::move(update));
    }
  }
}

bool UPMTable::UpdateEffectiveProfile(NodeType type, const std::string& id,
                                      const std::map<ProfileType, ProfileMsg>& profiles, ProfileUpdate* update,
                                      ProfileTypeList* changed_types) {
  // Only this thread changes the table, so it reads without the lock; the lock is held only
  // around the changes, so queries never wait for the comparison or the log lines.
  auto& index = effective_profile_table_.get<EntityTypeIDIndex>();
  auto entry = index.find(std::tuple<NodeType, const std::string&>(type, id));
  static const std::map<ProfileType, ProfileMsg> kNone;
  // This refers to the stored row itself, not a copy. Every use of old must come before the swap
  // or erase further down, after which it would show the new profiles or dangle.
  const std::map<ProfileType, ProfileMsg>& old = entry == index.end() ? kNone : entry->profiles;

  const bool debug = LogEnabled(library_log_level, log_level::kDebug);
  // Built even when debug is off, because the info line for each changed type needs it as well.
  const std::string entity_text = GetRegularStringID(type, id);
  if (debug) {
    for (const auto& p : old) {
      KOVA_UPM_LOG(log_level::kDebug)
          .put("UPMTable::UpdateEffectiveProfile: Old profile for %s (id %s) is %s", NodeTypeText(type),
               entity_text.c_str(), WithoutAppliedTo(p.second).DebugString().c_str());
    }
    for (const auto& p : profiles) {
      KOVA_UPM_LOG(log_level::kDebug)
          .put("UPMTable::UpdateEffectiveProfile: New profile for %s (id %s) is %s", NodeTypeText(type),
               entity_text.c_str(), WithoutAppliedTo(p.second).DebugString().c_str());
    }
  }

  // Walks both sorted maps side by side. With old types A and C and new types B and C, A is
  // reported as removed, B as added, and C only if its contents differ.
  ProfileTypeList changed;
  auto o = old.begin();
  auto n = profiles.begin();
  while (o != old.end() || n != profiles.end()) {
    if (n == profiles.end() || (o != old.end() && o->first < n->first)) {
      changed.push_back(o->first);
      ++o;
    } else if (o == old.end() || n->first < o->first) {
      changed.push_back(n->first);
      ++n;
    } else {
      if (WithoutAppliedTo(o->second).SerializeAsString() != WithoutAppliedTo(n->second).SerializeAsString()) {
        changed.push_back(o->first);
      }
      ++o;
      ++n;
    }
  }
  if (changed.empty()) {
    // Nothing to report, but the stored copies take the new applied-to lists, so the queries
    // do not answer with stale ones.
    if (entry != index.end()) {
      // The copy is made before locking, and fresh is declared before the lock, so the replaced
      // messages are freed after the unlock.
      std::map<ProfileType, ProfileMsg> fresh(profiles);
      std::lock_guard<std::mutex> lock(table_lock_);
      entry->profiles.swap(fresh);
    }
    KOVA_UPM_LOG(log_level::kDebug)
        .put("UPMTable::UpdateEffectiveProfile: No profile change for %s (id %s)", NodeTypeText(type),
             entity_text.c_str());
    return false;
  }
  for (ProfileType t : changed) {
    auto before = old.find(t);
    auto after = profiles.find(t);
    KOVA_UPM_LOG(log_level::kInfo)
        .put("UPMTable::UpdateEffectiveProfile: %s profile change for %s (id %s): New %s, Old %s",
             ProfileTypeText(t).c_str(), NodeTypeText(type), entity_text.c_str(),
             after == profiles.end() ? "none" : ProfileIdText(after->second).c_str(),
             before == old.end() ? "none" : ProfileIdText(before->second).c_str());
  }
  update->entity_type = ConvertToEntityType(type);
  update->id = id;
  update->old_profiles.clear();
  update->new_profiles.clear();
  // The update carries the full old and new sets, not just the changed types; changed_types tells
  // the receiver which ones differ.
  for (const auto& p : old) update->old_profiles.push_back(WithoutAppliedTo(p.second));
  for (const auto& p : profiles) update->new_profiles.push_back(WithoutAppliedTo(p.second));
  for (ProfileType t : changed) {
    KOVA_UPM_LOG(log_level::kDebug)
        .put("UPMTable::UpdateEffectiveProfile: Changed profile type %s", ProfileTypeText(t).c_str());
  }
  *changed_types = std::move(changed);

  // Three outcomes: replace the profiles of an existing row, insert a new row, or remove the row.
  // An entity with no profiles thus never keeps an empty row.
  if (!profiles.empty() && entry != index.end()) {
    std::map<ProfileType, ProfileMsg> fresh(profiles);
    {
      std::lock_guard<std::mutex> lock(table_lock_);
      entry->profiles.swap(fresh);
    }
    KOVA_UPM_LOG(log_level::kDebug)
        .put("UPMTable::UpdateEffectiveProfile: Update profile for entity %s (id %s) ", NodeTypeText(type),
             entity_text.c_str());
  } else if (!profiles.empty()) {
    EffectiveProfile e;
    e.entity_type = type;
    e.id = id;
    e.profiles = profiles;
    {
      std::lock_guard<std::mutex> lock(table_lock_);
      index.insert(std::move(e));
    }
    KOVA_UPM_LOG(log_level::kDebug)
        .put("UPMTable::UpdateEffectiveProfile: Insert entity %s (id %s) to effective_profile_table",
             NodeTypeText(type), entity_text.c_str());
  } else {
    // Reached only with a valid entry: profiles is empty yet something changed, so old had
    // profiles and the row exists. Swapping them into gone leaves their destruction until after
    // the lock is released.
    EffectiveProfile gone;
    {
      std::lock_guard<std::mutex> lock(table_lock_);
      gone.profiles.swap(entry->profiles);
      index.erase(entry);
    }
    KOVA_UPM_LOG(log_level::kDebug)
        .put("UPMTable::UpdateEffectiveProfile: Remove entity %s (id %s) in effective_profile_table",
             NodeTypeText(type), entity_text.c_str());
  }
  return true;
}

// Copies the message out under the lock, since an update may swap the row's profiles at any moment
// after it. When the entity or the type is not found, out keeps its previous value.
bool UPMTable::QueryEffectiveProfile(EntityType entity, const std::string& id, ProfileType type,
                                     ProfileMsg* out) const {
  std::lock_guard<std::mutex> lock(table_lock_);
  const auto& index = effective_profile_table_.get<EntityTypeIDIndex>();
  auto entry = index.find(std::tuple<NodeType, const std::string&>(ConvertToNodeType(entity), id));
  if (entry == index.end()) return false;
  auto profile = entry->profiles.find(type);
  if (profile == entry->profiles.end()) return false;
  *out = profile->second;
  return true;
}

// Returns all profiles of one entity in type order, with their applied_to lists. Here out is
// emptied first, so a false result comes with an empty list.
bool UPMTable::QueryEffectiveProfile(EntityType entity, const std::string& id, std::list<ProfileMsg>* out) const {
  out->clear();
  std::lock_guard<std::mutex> lock(table_lock_);
  const auto& index = effective_profile_table_.get<EntityTypeIDIndex>();
  auto entry = index.find(std::tuple<NodeType, const std::string&>(ConvertToNodeType(entity), id));
  if (entry == index.end()) return false;
  for (const auto& p : entry->profiles) out->push_back(p.second);
  return true;
}

// Finds every entity of one kind that has a profile of the given type. Each result holds that
// single profile in new_profiles and leaves old_profiles empty, as this is a snapshot and not a
// change.
bool UPMTable::QueryEffectiveProfile(EntityType entity, ProfileType type, std::list<ProfileUpdate>* out) const {
  out->clear();
  std::lock_guard<std::mutex> lock(table_lock_);
  const auto& index = effective_profile_table_.get<EntityTypeIndex>();
  auto range = index.equal_range(ConvertToNodeType(entity));
  for (auto it = range.first; it != range.second; ++it) {
    auto profile = it->profiles.find(type);
    if (profile == it->profiles.end()) continue;
    ProfileUpdate update;
    update.entity_type = entity;
    update.id = it->id;
    update.new_profiles.push_back(profile->second);
    out->push_back(std::move(update));
  }
  return !out->empty();
}

}  // namespace upm
}  // namespace kova
