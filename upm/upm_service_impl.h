// The profile manager's calculation behind its service: the observers' filters, the decoders
// that turn monitored configuration-database changes into graph operations, one graph update
// per hand-over, and the dispatch of each observer's share of the resulting changes.
// Failure: nothing is reported to the caller; unknown object types are logged (UPMEC000) and
// skipped, bytes that do not parse read as empty messages and mostly produce no operation.
// Threads: AddProfileMonitor before the hand-overs start; OnTarkdbMsgUpdate, OnVdbIdDelete and
// Dispatch on one thread (the database client's delivery thread), which also runs the
// dispatch callback; the queries on any thread.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/function.hpp>

#include "ostrim/kova/tarkdb.pb.h"
#include "upm/upm_table.h"
#include "upm/upm_types.h"

namespace kova {
namespace upm {

class UPMServiceImpl {
 public:
  // (the observer's updates, full sync, observer id)
  using DispatchCallback = boost::function<void(const std::list<ProfileUpdate>&, bool, uint32_t)>;
  using MonitorUpdates = std::list<ostrim::kova::tarkdb::MonitorUpdateMsg>;

  explicit UPMServiceImpl(const DispatchCallback& callback);
  UPMServiceImpl(const UPMServiceImpl&) = delete;
  UPMServiceImpl& operator=(const UPMServiceImpl&) = delete;

  // Registers an observer of one entity type and some profile types; returns its id (0, 1, ...).
  uint32_t AddProfileMonitor(EntityType entity, const std::list<ProfileType>& types);
  bool IsMonitored(EntityType entity) const;
  bool IsMonitored(ProfileType type) const;

  // One hand-over: a full sync rebuilds everything from the updates; VDbs in ascending order.
  void OnTarkdbMsgUpdate(const std::map<uint32_t, MonitorUpdates>& updates, bool full_sync);
  // The same with every update taken as VDb 1's.
  void OnTarkdbMsgUpdate(const MonitorUpdates& updates, bool full_sync);
  void OnVdbIdDelete(uint32_t vdb_id);
  // Hands each observer the changes of its entity type that touch a wanted profile type, each
  // update's profile lists cut down to the wanted types. A full sync calls every observer.
  void Dispatch(const ProfileChanges& changes, bool full_sync);

  bool QueryEffectiveProfile(EntityType entity, const std::string& id, ProfileType type, ProfileMsg* out) const;
  bool QueryEffectiveProfile(EntityType entity, const std::string& id, std::list<ProfileMsg>* out) const;
  bool QueryEffectiveProfile(EntityType entity, ProfileType type, std::list<ProfileUpdate>* out) const;

  // Decodes one update by its object type, appending its operations; an update without object
  // type is skipped (true); an unknown type is logged and skipped (false).
  bool DecodeUpdate(const ostrim::kova::tarkdb::MonitorUpdateMsg& update, uint32_t vdb_id, NodeOperations* nodes,
                    ProfileOperations* profiles, RelationOperations* relations);
  // Decoders; each fills its outputs only when the update yields an operation.
  void DecodeLogSwitchPortConfigMsg(const ostrim::kova::tarkdb::MonitorUpdateMsg& update, uint32_t vdb_id,
                                    NodeOperation* node);
  void DecodeLogRouterPortConfigMsg(const ostrim::kova::tarkdb::MonitorUpdateMsg& update, uint32_t vdb_id,
                                    NodeOperation* node);
  void DecodeTransportNodeConfigMsg(const ostrim::kova::tarkdb::MonitorUpdateMsg& update, uint32_t vdb_id,
                                    NodeOperation* node);
  void DecodeContainerMsg(const ostrim::kova::tarkdb::MonitorUpdateMsg& update, uint32_t vdb_id, NodeOperation* node);
  void DecodeProfileMsg(const ostrim::kova::tarkdb::MonitorUpdateMsg& update, uint32_t vdb_id,
                        ProfileOperation* profile, RelationOperations* relations);
  void DecodeRelationMsg(const ostrim::kova::tarkdb::MonitorUpdateMsg& update, uint32_t vdb_id, NodeOperation* node,
                         RelationOperations* relations);
  // An IPFIX switch profile's body carries its precedence and targets: copies them into the
  // profile's own fields.
  static void ReformatProfileForIpfix(ProfileMsg* profile);
  static void PrintMsg(ostrim::kova::tarkdb::ObjectType type, const google::protobuf::Message& object,
                       const google::protobuf::Message& operation, const google::protobuf::Message* previous);

  UPMTable& table() { return *table_; }
  const UPMTable& table() const { return *table_; }

 private:
  struct ObserverFilter {
    EntityType entity = ENTITY_INVALID;
    std::unordered_set<ProfileType> types;
  };

  template <class Config, class ConfigOp>
  void DecodePortOrNode(const ostrim::kova::tarkdb::MonitorUpdateMsg& update, uint32_t vdb_id, NodeType type,
                        const char* scope_name, const char* tag, NodeOperation* node);

  DispatchCallback callback_;
  uint32_t next_observer_id_ = 0;
  std::unordered_map<uint32_t, ObserverFilter> observer_filters_;
  std::unordered_set<EntityType> monitored_entity_types_;
  std::unordered_set<ProfileType> monitored_profile_types_;
  std::unique_ptr<UPMTable> table_;
};

}  // namespace upm
}  // namespace kova
