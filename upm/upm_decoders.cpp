// The decoders of UPMServiceImpl: one monitored change of the configuration database into the
// graph operations it means. Parse results are not checked: bytes that do not parse leave an
// empty message (or what was read before the failure), which mostly yields no operation.
#include <unordered_set>

#include "upm/log.h"
#include "upm/upm_service_impl.h"
#include "upm/uuid_format.h"
#include "wft/workflow_util.h"

namespace kova {
namespace upm {

namespace tdb = ostrim::kova::tarkdb;
using tdb::MonitorUpdateMsg;

namespace {

// Each object type has its own operation message, so the codes are kept as plain ints and one set
// of comparisons serves all decoders.
constexpr int kAddOrUpdate = tdb::OBJECT_OPERATION_ADD_OR_UPDATE;
constexpr int kDelete = tdb::OBJECT_OPERATION_DELETE;

template <class Op>
int OperationCode(const MonitorUpdateMsg& update) {
  Op op;
  op.ParseFromString(update.operation());
  return static_cast<int>(op.operation());
}

using Ids = std::list<std::string>;

// The serialized bytes of an id serve as its key throughout the graph operations, so two ids are
// the same only if their bytes are equal.
template <class Repeated>
Ids SerializedIds(const Repeated& ids) {
  Ids out;
  for (const auto& id : ids) out.push_back(id.SerializeAsString());
  return out;
}

// The ids of a that are not in b, in a's order, each once.
Ids Minus(const Ids& a, const Ids& b) {
  // The set starts with the ids of b and also takes in each id once it is emitted, so a repeated
  // id fails the second insert. For a = {1, 1, 2, 3} and b = {3} the result is {1, 2}.
  std::unordered_set<std::string> exclude(b.begin(), b.end());
  Ids out;
  for (const auto& id : a) {
    if (exclude.insert(id).second) out.push_back(id);
  }
  return out;
}

RelationOperation MakeRelation(Operation operation, NodeType type1, const std::string& id1, NodeType type2,
                               const std::string& id2, uint32_t vdb_id1, uint32_t vdb_id2) {
  RelationOperation relation;
  relation.operation = operation;
  relation.type1 = type1;
  relation.id1 = id1;
  relation.type2 = type2;
  relation.id2 = id2;
  relation.vdb_id1 = vdb_id1;
  relation.vdb_id2 = vdb_id2;
  return relation;
}

// Deletes of removed ids, then adds of added ones (code 7), or deletes of every old id (code 8).
void RelationDiff(int code, NodeType type1, const std::string& id1, NodeType type2, uint32_t vdb_id1,
                  uint32_t vdb_id2, const Ids& old_ids, const Ids& new_ids, bool from_first, RelationOperations* out) {
  // With from_first the type1 end comes first in the relation; otherwise the ends are swapped and
  // each VDb id moves with its end. The profile decoder passes true to get profile to target, the
  // group decoders pass false to get container to entity.
  auto add = [&](Operation operation, const std::string& id) {
    if (from_first) {
      out->push_back(MakeRelation(operation, type1, id1, type2, id, vdb_id1, vdb_id2));
    } else {
      out->push_back(MakeRelation(operation, type2, id, type1, id1, vdb_id2, vdb_id1));
    }
  };
  if (code == kAddOrUpdate) {
    // Ids in both lists give no operation: old {A, B} and new {B, C} yield a delete of A and an
    // add of C. Without a previous object the old list is empty and every new id is added.
    for (const auto& id : Minus(old_ids, new_ids)) add(OPERATION_DELETE, id);
    for (const auto& id : Minus(new_ids, old_ids)) add(OPERATION_ADD, id);
  } else if (code == kDelete) {
    // Subtracting an empty list only drops repeated ids. The new ids are not looked at for a
    // delete, so the previous object must name the relations to remove.
    for (const auto& id : Minus(old_ids, Ids())) add(OPERATION_DELETE, id);
  }
}

}  // namespace

void UPMServiceImpl::PrintMsg(tdb::ObjectType type, const google::protobuf::Message& object,
                              const google::protobuf::Message& operation, const google::protobuf::Message* previous) {
  // The strings behind these c_str() pointers are temporaries that live until the end of the full
  // statement, so the call must stay one expression.
  KOVA_UPM_LOG(log_level::kDebug)
      .put("UPMService received %s MSG %s OP_MSG %s OLD_MSG %s", tdb::ObjectType_Name(type).c_str(),
           object.DebugString().c_str(), operation.DebugString().c_str(),
           previous ? previous->DebugString().c_str() : "");
}

// Shared body of the three decoders below, which differ only in message types, node type and span
// names. It fills in the node in every case, so a change without effect shows as OPERATION_NONE,
// whereas DecodeContainerMsg leaves the node untouched.
template <class Config, class ConfigOp>
void UPMServiceImpl::DecodePortOrNode(const MonitorUpdateMsg& update, uint32_t vdb_id, NodeType type,
                                      const char* scope_name, const char* tag, NodeOperation* node) {
  Config object;
  object.ParseFromString(update.object());
  ConfigOp op;
  op.ParseFromString(update.operation());
  Config previous;
  const bool has_previous_bytes = update.has_previous_object();
  if (has_previous_bytes) previous.ParseFromString(update.previous_object());
  PrintMsg(update.object_type(), object, op, has_previous_bytes ? &previous : nullptr);

  // The id is taken from the object for deletes too; the previous object only decides between an
  // add and no operation.
  const std::string id = object.id().SerializeAsString();
  // The scope must be opened before the tag is set, because SetCurSpanTag works on the current
  // span. It stays open until the function returns.
  wft::WorkflowUtil scope(scope_name, wft::INFO);
  const std::string id_text = GetUUIDFormatString(id);
  wft::WorkflowUtil::SetCurSpanTag(tag, id_text.c_str());

  // A previous object without its identifier counts as none.
  const bool has_previous = has_previous_bytes && previous.has_id();
  const int code = static_cast<int>(op.operation());
  Operation operation = OPERATION_NONE;
  if (code == kAddOrUpdate) {
    operation = has_previous ? OPERATION_NONE : OPERATION_ADD;  // a changed port or node changes no relation
  } else if (code == kDelete) {
    operation = OPERATION_DELETE;
  }
  node->operation = operation;
  node->type = type;
  node->id = id;
  node->vdb_id = vdb_id;
}

void UPMServiceImpl::DecodeLogSwitchPortConfigMsg(const MonitorUpdateMsg& update, uint32_t vdb_id,
                                                  NodeOperation* node) {
  DecodePortOrNode<tdb::LogSwitchPortConfigMsg, tdb::LogSwitchPortConfigOpMsg>(
      update, vdb_id, NODE_LSP, "UPMServiceImpl.DecodeLogSwitchPortConfigMsg", "LSP-ID", node);
}

void UPMServiceImpl::DecodeLogRouterPortConfigMsg(const MonitorUpdateMsg& update, uint32_t vdb_id,
                                                  NodeOperation* node) {
  DecodePortOrNode<tdb::LogRouterPortConfigMsg, tdb::LogRouterPortConfigOpMsg>(
      update, vdb_id, NODE_LRP, "UPMServiceImpl.DecodeLogRouterPortConfigMsg", "LRP-ID", node);
}

void UPMServiceImpl::DecodeTransportNodeConfigMsg(const MonitorUpdateMsg& update, uint32_t vdb_id,
                                                  NodeOperation* node) {
  DecodePortOrNode<tdb::TransportNodeConfigMsg, tdb::TransportNodeConfigOpMsg>(
      update, vdb_id, NODE_TN, "UPMServiceImpl.DecodeTransportNodeConfigMsg", "TN-ID", node);
}

// Writes the node only when there is something to do; on every early return the caller's node
// keeps what it held before.
void UPMServiceImpl::DecodeContainerMsg(const MonitorUpdateMsg& update, uint32_t vdb_id, NodeOperation* node) {
  tdb::ContainerMsg object;
  object.ParseFromString(update.object());
  tdb::ContainerOpMsg op;
  op.ParseFromString(update.operation());
  tdb::ContainerMsg previous;
  if (update.has_previous_object()) previous.ParseFromString(update.previous_object());
  PrintMsg(update.object_type(), object, op, update.has_previous_object() ? &previous : nullptr);

  const int code = static_cast<int>(op.operation());
  Operation operation = OPERATION_NONE;
  int kind = 0;
  // An add needs a container seen for the first time and a known kind; a change to an existing one
  // yields nothing. A delete reads the kind from the previous object instead, and yields nothing
  // when that has none.
  if (code == kAddOrUpdate && !update.has_previous_object() && object.has_kind()) {
    operation = OPERATION_ADD;
    kind = object.kind();
  } else if (code == kDelete && previous.has_kind()) {
    operation = OPERATION_DELETE;
    kind = previous.kind();
  }
  if (operation == OPERATION_NONE) return;
  NodeType type = NODE_INVALID;
  // Plain containers become nodes whatever is monitored, while logical switches matter only as
  // long as the LSP entity is monitored.
  if (kind == tdb::CONTAINER_KIND_CONTAINER) {
    type = NODE_CONTAINER;
  } else if (kind == tdb::CONTAINER_KIND_LOGICAL_SWITCH && IsMonitored(ENTITY_LSP)) {
    type = NODE_LS;
  } else {
    return;
  }
  node->operation = operation;
  node->type = type;
  node->id = object.id().SerializeAsString();
  node->vdb_id = vdb_id;
}

// Handles two message shapes. An entity group relation yields relations only; a VM group relation
// can also add or delete the VM's own node.
void UPMServiceImpl::DecodeRelationMsg(const MonitorUpdateMsg& update, uint32_t vdb_id, NodeOperation* node,
                                       RelationOperations* relations) {
  if (update.object_type() == tdb::EntityGroupRelation) {
    tdb::EntityGroupRelationMsg object;
    object.ParseFromString(update.object());
    tdb::EntityGroupRelationOpMsg op;
    op.ParseFromString(update.operation());
    tdb::EntityGroupRelationMsg previous;
    if (update.has_previous_object()) previous.ParseFromString(update.previous_object());
    const int code = static_cast<int>(op.operation());
    // For a delete the kind comes from the previous object, as do the group ids that RelationDiff
    // removes; the entity id below is still read from the object.
    int kind = 0;
    if (code == kAddOrUpdate) {
      kind = object.kind();
    } else if (code == kDelete) {
      kind = previous.kind();
    } else {
      return;
    }
    NodeType entity = NODE_INVALID;
    // A kind whose entity is not monitored ends the decoding here, before anything is logged or
    // written.
    if (kind == tdb::ENTITY_KIND_LOGICAL_SWITCH_PORT && IsMonitored(ENTITY_LSP)) {
      entity = NODE_LSP;
    } else if (kind == tdb::ENTITY_KIND_LOGICAL_ROUTER_PORT && IsMonitored(ENTITY_LRP)) {
      entity = NODE_LRP;
    } else if (kind == tdb::ENTITY_KIND_TRANSPORT_NODE && IsMonitored(ENTITY_TN)) {
      entity = NODE_TN;
    } else {
      return;
    }
    PrintMsg(update.object_type(), object, op, update.has_previous_object() ? &previous : nullptr);
    const std::string entity_id = object.entity_id().SerializeAsString();
    // Groups live in VDb 1, the entity in the update's VDb.
    RelationDiff(code, entity, entity_id, NODE_CONTAINER, vdb_id, 1, SerializedIds(previous.group_ids()),
                 SerializedIds(object.group_ids()), false, relations);
    return;
  }

  // Any object type other than EntityGroupRelation is read as a VM relation from here on, so the
  // caller must pass only these two.
  if (!IsMonitored(ENTITY_VM)) return;
  tdb::VmGroupRelationMsg object;
  object.ParseFromString(update.object());
  tdb::VmGroupRelationOpMsg op;
  op.ParseFromString(update.operation());
  tdb::VmGroupRelationMsg previous;
  if (update.has_previous_object()) previous.ParseFromString(update.previous_object());
  PrintMsg(update.object_type(), object, op, update.has_previous_object() ? &previous : nullptr);
  const int code = static_cast<int>(op.operation());
  // The VM id is already a string and is used as it stands, unlike the other ids, which are
  // serialized messages.
  const std::string& vm_id = object.vm_id();
  // The relations are worked out before the node is decided on, so a VM that already had a
  // previous object still gets its group changes although its node stays as it is.
  RelationDiff(code, NODE_VM, vm_id, NODE_CONTAINER, vdb_id, 1, SerializedIds(previous.group_ids()),
               SerializedIds(object.group_ids()), false, relations);
  Operation operation = OPERATION_NONE;
  if (code == kAddOrUpdate && !update.has_previous_object()) {
    operation = OPERATION_ADD;
  } else if (code == kDelete) {
    operation = OPERATION_DELETE;
  }
  if (operation == OPERATION_NONE) return;
  node->operation = operation;
  node->type = NODE_VM;
  node->id = vm_id;
  node->vdb_id = vdb_id;
}

// Lifts the precedence and targets out of the IPFIX body into the common profile fields. Switches
// and groups both become containers. The ids are appended, so a second run on the same profile
// would repeat them; AppliedTo prevents that by calling this only while the profile has no
// applied-to of its own.
void UPMServiceImpl::ReformatProfileForIpfix(ProfileMsg* profile) {
  const tdb::IpfixSwitchProfileMsg& body = profile->ipfix_switch_profile();
  if (body.has_precedence()) profile->set_precedence(body.precedence());
  if (body.has_applied_to()) {
    const tdb::IpfixAppliedToMsg& targets = body.applied_to();
    tdb::AppliedToMsg* applied_to = profile->mutable_applied_to();
    for (const auto& id : targets.logical_switches()) *applied_to->add_containers() = id;
    for (const auto& id : targets.logical_ports()) *applied_to->add_logical_switch_ports() = id;
    for (const auto& id : targets.groups()) *applied_to->add_containers() = id;
  }
}

namespace {

// The applied-to of a profile of the given type; an IPFIX profile without one of its own takes
// its body's (reformatted in place).
tdb::AppliedToMsg AppliedTo(ProfileMsg* profile, bool ipfix_rule) {
  // The targets are returned as a copy. When neither the profile nor its body has any, the result
  // is an empty message, which RelationDiff treats as no targets.
  if (profile->has_applied_to()) return profile->applied_to();
  if (ipfix_rule && profile->ipfix_switch_profile().has_applied_to()) {
    UPMServiceImpl::ReformatProfileForIpfix(profile);
    return profile->applied_to();
  }
  return tdb::AppliedToMsg();
}

}  // namespace

void UPMServiceImpl::DecodeProfileMsg(const MonitorUpdateMsg& update, uint32_t vdb_id, ProfileOperation* profile_op,
                                      RelationOperations* relations) {
  // Profiles are accepted from VDb 1 only, which is why the relations and the operation below use
  // the fixed id 1.
  if (vdb_id != 1) {
    KOVA_UPM_LOG(log_level::kWarning).put("UPMServiceImpl::DecodeProfileMsg: wrong vdb id %u", vdb_id);
    return;
  }
  ProfileMsg profile;
  profile.ParseFromString(update.object());
  tdb::ProfileOpMsg op;
  op.ParseFromString(update.operation());
  ProfileMsg previous;
  const bool has_previous = update.has_previous_object();
  if (has_previous) previous.ParseFromString(update.previous_object());
  const std::string id = profile.id().SerializeAsString();
  const int code = static_cast<int>(op.operation());
  if (code != kAddOrUpdate && code != kDelete) return;
  // A delete takes its type from the previous object, so one without a previous object is judged
  // by the default type.
  const ProfileType type = code == kAddOrUpdate ? profile.type() : previous.type();
  if (!IsMonitored(type)) return;
  PrintMsg(update.object_type(), profile, op, has_previous ? &previous : nullptr);

  const bool ipfix = type == tdb::IPFIX_SWITCH_PROFILE;
  // This may rewrite the profile in place, so it must come before the profile is copied into
  // profile_op; otherwise the copy would lack the lifted precedence and targets.
  const tdb::AppliedToMsg new_targets = AppliedTo(&profile, ipfix);
  // On an update the type was read from the new object, so the previous one is treated as IPFIX
  // only if it carries a type itself. A missing previous object fails that test and gives no old
  // targets.
  const tdb::AppliedToMsg old_targets = AppliedTo(&previous, ipfix && previous.has_type());

  // Container relations are always kept, while port and node relations below are produced only for
  // monitored entities.
  RelationDiff(code, NODE_PROFILE, id, NODE_CONTAINER, 1, 1, SerializedIds(old_targets.containers()),
               SerializedIds(new_targets.containers()), true, relations);
  if (IsMonitored(ENTITY_LSP)) {
    RelationDiff(code, NODE_PROFILE, id, NODE_LSP, 1, 1, SerializedIds(old_targets.logical_switch_ports()),
                 SerializedIds(new_targets.logical_switch_ports()), true, relations);
  }
  if (IsMonitored(ENTITY_TN)) {
    RelationDiff(code, NODE_PROFILE, id, NODE_TN, 1, 1, SerializedIds(old_targets.transport_nodes()),
                 SerializedIds(new_targets.transport_nodes()), true, relations);
  }

  // What matters is whether previous bytes were sent, not whether they parsed. A delete hands over
  // the previous profile, since that one holds the type and targets being removed, but under the
  // id from the object.
  if (code == kAddOrUpdate) {
    profile_op->operation = has_previous ? OPERATION_UPDATE : OPERATION_ADD;
    profile_op->profile = profile;
  } else {
    profile_op->operation = OPERATION_DELETE;
    profile_op->profile = previous;
  }
  profile_op->id = id;
  profile_op->vdb_id = 1;
}

}  // namespace upm
}  // namespace kova
