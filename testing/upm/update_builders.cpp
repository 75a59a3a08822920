/*
 * Builds monitored changes from small integers. The typed builders each assemble a protobuf
 * object, and an earlier version of it when asked, serialize them and end in MakeUpdate, which
 * alone fills the update message. Optional arguments keep "no previous object" apart from "a
 * previous object with little in it", a difference that has to survive down to MakeUpdate. Every
 * numeric identifier goes through Uuid, so the same number names the same object across builders.
 */
#include "testing/upm/update_builders.h"

#include "upm/uuid_format.h"

namespace kova {
namespace upm {
namespace testing {

namespace tdb = ostrim::kova::tarkdb;

ostrim::kova::UuidMsg Uuid(uint64_t n) {
  ostrim::kova::UuidMsg msg;
  msg.set_high(0xA0);
  msg.set_low(n);
  return msg;
}

std::string Id(uint64_t n) { return Uuid(n).SerializeAsString(); }

std::string IdText(uint64_t n) { return GetUUIDFormatString(Id(n)); }

std::vector<std::string> Ids(const std::vector<uint64_t>& ns) {
  std::vector<std::string> out;
  for (uint64_t n : ns) out.push_back(Id(n));
  return out;
}

MonitorUpdateMsg MakeUpdate(tdb::ObjectType type, const std::string& object, int code,
                            const std::optional<std::string>& previous) {
  MonitorUpdateMsg update;
  update.set_object_type(type);
  update.set_object(object);
  // Every ...OpMsg has the code as its one field.
  tdb::ContainerOpMsg op;
  // This one message type serves every object type, because only its serialized bytes enter the
  // update.
  op.set_operation(static_cast<tdb::ObjectOperation>(code));
  update.set_operation(op.SerializeAsString());
  // The test is on the optional, not on the text, so the previous object that PortUpdate makes for
  // previous_without_id is still set.
  if (previous) update.set_previous_object(*previous);
  return update;
}

MonitorUpdateMsg PortUpdate(tdb::ObjectType type, uint64_t id, int code, std::optional<uint64_t> previous,
                            bool previous_without_id) {
  tdb::LogSwitchPortConfigMsg object;  // the three config messages share their layout
  *object.mutable_id() = Uuid(id);
  std::optional<std::string> previous_bytes;
  // A given previous id wins; previous_without_id counts only when there is none.
  if (previous) {
    tdb::LogSwitchPortConfigMsg old;
    *old.mutable_id() = Uuid(*previous);
    previous_bytes = old.SerializeAsString();
  } else if (previous_without_id) {
    previous_bytes = std::string();
  }
  return MakeUpdate(type, object.SerializeAsString(), code, previous_bytes);
}

MonitorUpdateMsg ContainerUpdate(uint64_t id, int kind, int code, std::optional<int> previous_kind) {
  tdb::ContainerMsg object;
  *object.mutable_id() = Uuid(id);
  if (kind != 0) object.set_kind(static_cast<tdb::ContainerKind>(kind));
  std::optional<std::string> previous;
  // The previous object has the same id, so only the kind can differ. A previous_kind of 0 gives a
  // previous object with its kind unset, while nullopt gives no previous object.
  if (previous_kind) {
    tdb::ContainerMsg old;
    *old.mutable_id() = Uuid(id);
    if (*previous_kind != 0) old.set_kind(static_cast<tdb::ContainerKind>(*previous_kind));
    previous = old.SerializeAsString();
  }
  return MakeUpdate(tdb::Container, object.SerializeAsString(), code, previous);
}

MonitorUpdateMsg EntityGroupUpdate(uint64_t entity, int kind, const std::vector<uint64_t>& groups, int code,
                                   std::optional<std::vector<uint64_t>> previous_groups, int previous_kind) {
  tdb::EntityGroupRelationMsg object;
  *object.mutable_entity_id() = Uuid(entity);
  if (kind != 0) object.set_kind(static_cast<tdb::EntityKind>(kind));
  for (uint64_t g : groups) *object.add_group_ids() = Uuid(g);
  std::optional<std::string> previous;
  // An empty vector still gives a previous object, one without groups; only nullopt gives none.
  // With groups {5, 6} and previous_groups {5}, both objects name the same entity and 6 is the
  // added group.
  if (previous_groups) {
    tdb::EntityGroupRelationMsg old;
    *old.mutable_entity_id() = Uuid(entity);
    // Unlike the new object's kind, this one is set even when it is 0. A negative previous_kind
    // means unchanged: kind 2 with -1 gives 2, with 0 gives 0.
    old.set_kind(static_cast<tdb::EntityKind>(previous_kind < 0 ? kind : previous_kind));
    for (uint64_t g : *previous_groups) *old.add_group_ids() = Uuid(g);
    previous = old.SerializeAsString();
  }
  return MakeUpdate(tdb::EntityGroupRelation, object.SerializeAsString(), code, previous);
}

MonitorUpdateMsg VmGroupUpdate(const std::string& vm, const std::vector<uint64_t>& groups, int code,
                               std::optional<std::vector<uint64_t>> previous_groups) {
  tdb::VmGroupRelationMsg object;
  // The VM id is taken as given, without Uuid, so a test chooses its exact text.
  object.set_vm_id(vm);
  for (uint64_t g : groups) *object.add_group_ids() = Uuid(g);
  std::optional<std::string> previous;
  if (previous_groups) {
    tdb::VmGroupRelationMsg old;
    old.set_vm_id(vm);
    for (uint64_t g : *previous_groups) *old.add_group_ids() = Uuid(g);
    previous = old.SerializeAsString();
  }
  return MakeUpdate(tdb::VmGroupRelation, object.SerializeAsString(), code, previous);
}

ProfileMsg MakeProfile(uint64_t id, ProfileType type, std::optional<uint32_t> precedence,
                       const std::vector<uint64_t>& containers, const std::vector<uint64_t>& ports,
                       const std::vector<uint64_t>& nodes) {
  ProfileMsg profile;
  *profile.mutable_id() = Uuid(id);
  profile.set_type(type);
  // nullopt leaves the field untouched, whereas 0 is set explicitly.
  if (precedence) profile.set_precedence(*precedence);
  // mutable_applied_to() makes the field present by itself, so it is called only when there is a
  // target. With all three lists empty the profile has no applied-to at all.
  if (!containers.empty() || !ports.empty() || !nodes.empty()) {
    auto* applied_to = profile.mutable_applied_to();
    for (uint64_t c : containers) *applied_to->add_containers() = Uuid(c);
    for (uint64_t p : ports) *applied_to->add_logical_switch_ports() = Uuid(p);
    for (uint64_t n : nodes) *applied_to->add_transport_nodes() = Uuid(n);
  }
  return profile;
}

MonitorUpdateMsg ProfileObjectUpdate(const ProfileMsg& profile, int code, const ProfileMsg* previous) {
  std::optional<std::string> previous_bytes;
  // The previous profile is serialized before returning, so the pointer need only be valid during
  // the call.
  if (previous) previous_bytes = previous->SerializeAsString();
  return MakeUpdate(tdb::Profile, profile.SerializeAsString(), code, previous_bytes);
}

}  // namespace testing
}  // namespace upm
}  // namespace kova
