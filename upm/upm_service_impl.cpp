/*
 * Turns monitored database updates into graph operations, has the table apply them, and gives each
 * observer its share of the resulting changes. A hand-over is decoded completely into three lists
 * before the table sees it, so one batch yields one recomputation and one round of dispatch.
 * Deleting a VDb joins the same path at the dispatch step. The observer filters are read without a
 * lock, so registration has to be finished before the first hand-over. Queries go straight to the
 * table and never touch the filters.
 */
#include "upm/upm_service_impl.h"

#include "upm/log.h"
#include "wft/workflow_util.h"

namespace kova {
namespace upm {

using ostrim::kova::tarkdb::MonitorUpdateMsg;
using ostrim::kova::tarkdb::ObjectType;

UPMServiceImpl::UPMServiceImpl(const DispatchCallback& callback)
    : callback_(callback), table_(new UPMTable()) {}

// Ids count up from 0, and the dispatch callback gets the id back as its third argument to tell
// observers apart. Duplicate types collapse in the set. With an empty type list the observer
// matches no change and is called only on a full sync, with an empty list.
uint32_t UPMServiceImpl::AddProfileMonitor(EntityType entity, const std::list<ProfileType>& types) {
  const uint32_t id = next_observer_id_++;
  ObserverFilter filter;
  filter.entity = entity;
  for (ProfileType type : types) {
    filter.types.insert(type);
    monitored_profile_types_.insert(type);
  }
  monitored_entity_types_.insert(entity);
  observer_filters_[id] = std::move(filter);
  return id;
}

// Answers for all observers together. With one observer on entity E1 and type T1 and another on E2
// and T2, both types are monitored, but nothing here says which entity goes with which type.
bool UPMServiceImpl::IsMonitored(EntityType entity) const { return monitored_entity_types_.count(entity) != 0; }

bool UPMServiceImpl::IsMonitored(ProfileType type) const { return monitored_profile_types_.count(type) != 0; }

void UPMServiceImpl::OnTarkdbMsgUpdate(const MonitorUpdates& updates, bool full_sync) {
  std::map<uint32_t, MonitorUpdates> by_vdb;
  by_vdb.emplace(1, updates);
  OnTarkdbMsgUpdate(by_vdb, full_sync);
}

void UPMServiceImpl::OnTarkdbMsgUpdate(const std::map<uint32_t, MonitorUpdates>& updates, bool full_sync) {
  // Must come before the update: the batch of a full sync is then applied to an empty graph, and
  // items absent from it are gone.
  if (full_sync) table_->Clear();
  NodeOperations nodes;
  ProfileOperations profiles;
  RelationOperations relations;
  for (const auto& vdb : updates) {
    KOVA_UPM_LOG(log_level::kDebug).put("UPMServiceImpl::OnTarkdbMsgUpdate: Update vdb id %u", vdb.first);
    // The result is ignored on purpose of the loop: an update of unknown type is dropped and the
    // rest of the batch still counts.
    for (const MonitorUpdateMsg& update : vdb.second) DecodeUpdate(update, vdb.first, &nodes, &profiles, &relations);
  }
  ProfileChanges changes;
  table_->Update(nodes, profiles, relations, &changes);
  if (changes.empty()) {
    KOVA_UPM_LOG(log_level::kDebug).put("UPMServiceImpl::OnTarkdbMsgUpdate: No updates from UPM calculation");
  }
  // Runs even without changes, because a full sync is announced to observers that have nothing to
  // receive.
  Dispatch(changes, full_sync);
}

bool UPMServiceImpl::DecodeUpdate(const MonitorUpdateMsg& update, uint32_t vdb_id, NodeOperations* nodes,
                                  ProfileOperations* profiles, RelationOperations* relations) {
  if (!update.has_object_type()) return true;
  NodeOperation node;
  ProfileOperation profile;
  switch (static_cast<int>(update.object_type())) {
    case ostrim::kova::tarkdb::LogSwitchPortConfig:
      DecodeLogSwitchPortConfigMsg(update, vdb_id, &node);
      break;
    case ostrim::kova::tarkdb::LogRouterPortConfig:
      DecodeLogRouterPortConfigMsg(update, vdb_id, &node);
      break;
    case ostrim::kova::tarkdb::TransportNodeConfig:
      DecodeTransportNodeConfigMsg(update, vdb_id, &node);
      break;
    case ostrim::kova::tarkdb::Container:
      DecodeContainerMsg(update, vdb_id, &node);
      break;
    case ostrim::kova::tarkdb::Profile:
      // The decoder appends relations directly to the batch, while the profile itself is added
      // only if an operation was set. The node stays at OPERATION_NONE here, so the check after
      // the switch adds nothing.
      DecodeProfileMsg(update, vdb_id, &profile, relations);
      if (profile.operation != OPERATION_NONE) profiles->push_back(std::move(profile));
      break;
    case ostrim::kova::tarkdb::EntityGroupRelation:
    case ostrim::kova::tarkdb::VmGroupRelation:
      DecodeRelationMsg(update, vdb_id, &node, relations);
      break;
    default:
      KOVA_UPM_LOG(log_level::kError).tag(kErrorTag).put("UPMServiceImpl: Invalid tarkdb message");
      return false;
  }
  if (node.operation != OPERATION_NONE) nodes->push_back(std::move(node));
  return true;
}

void UPMServiceImpl::OnVdbIdDelete(uint32_t vdb_id) {
  ProfileChanges changes;
  table_->ClearByVdbId(vdb_id, &changes);
  Dispatch(changes, false);
}

void UPMServiceImpl::Dispatch(const ProfileChanges& changes, bool full_sync) {
  wft::WorkflowUtil scope("UPMServiceImpl.Dispatch", wft::INFO);
  for (const auto& observer : observer_filters_) {
    const ObserverFilter& filter = observer.second;
    std::list<ProfileUpdate> list;
    auto entity = changes.find(filter.entity);
    if (entity != changes.end()) {
      for (const auto& change : entity->second) {
        bool wanted = false;
        for (ProfileType type : change.first) {
          if (filter.types.count(type) != 0) {
            wanted = true;
            break;
          }
        }
        // One wanted type among the changed ones is enough. If T1 and T2 changed and the filter
        // holds only T2, the entity is reported, but the copy carries just its T2 profiles.
        if (!wanted) continue;
        ProfileUpdate copy;
        copy.entity_type = change.second.entity_type;
        copy.id = change.second.id;
        for (const auto& p : change.second.old_profiles) {
          if (filter.types.count(p.type()) != 0) copy.old_profiles.push_back(p);
        }
        for (const auto& p : change.second.new_profiles) {
          if (filter.types.count(p.type()) != 0) copy.new_profiles.push_back(p);
        }
        list.push_back(std::move(copy));
      }
    }
    // An incremental round skips observers with an empty list; a full sync calls them too, so they
    // learn that earlier state no longer holds.
    if (full_sync || !list.empty()) {
      if (callback_) callback_(list, full_sync, observer.first);
      KOVA_UPM_LOG(log_level::kDebug).put("UPMServiceImpl::OnTarkdbMsgUpdate: Dispatch to observer %u", observer.first);
    }
  }
}

bool UPMServiceImpl::QueryEffectiveProfile(EntityType entity, const std::string& id, ProfileType type,
                                           ProfileMsg* out) const {
  return table_->QueryEffectiveProfile(entity, id, type, out);
}

bool UPMServiceImpl::QueryEffectiveProfile(EntityType entity, const std::string& id,
                                           std::list<ProfileMsg>* out) const {
  return table_->QueryEffectiveProfile(entity, id, out);
}

bool UPMServiceImpl::QueryEffectiveProfile(EntityType entity, ProfileType type, std::list<ProfileUpdate>* out) const {
  return table_->QueryEffectiveProfile(entity, type, out);
}

}  // namespace upm
}  // namespace kova
