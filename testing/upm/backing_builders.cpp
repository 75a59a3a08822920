/*
 * Builds monitored changes in two layers: the object message and a separate operation message are
 * each serialized and stored as bytes in one MonitorUpdateMsg, tagged with the object type. The
 * uuid helpers supply SmartNIC ids for them, as a message or as text.
 */
#include "testing/upm/backing_builders.h"

#include "common/uuid.h"

namespace kova {
namespace upm {
namespace testing {

namespace tdb = ostrim::kova::tarkdb;

ostrim::kova::UuidMsg SmartnicUuid(uint8_t n) {
  ostrim::kova::UuidMsg msg;
  msg.set_high(0xbbbbbbbb00000000ULL);
  // The address fills the low 32 bits: n = 5 gives 0xa9fe0005, which is 169.254.0.5.
  msg.set_low(0xa9fe0000ULL | n);
  return msg;
}

std::string SmartnicUuidText(uint8_t n) {
  const ostrim::kova::UuidMsg msg = SmartnicUuid(n);
  const uint64_t halves[2] = {msg.high(), msg.low()};
  kova::UUID uuid;
  uuid.from_integers(halves);
  return uuid.string();
}

tdb::MonitorUpdateMsg BackingUpdate(const std::string& host_switch, std::optional<ostrim::kova::UuidMsg> active,
                                    std::optional<ostrim::kova::UuidMsg> standby, uint32_t vdb, int code) {
  tdb::HostSwitchSmartnicBackingMsg backing;
  backing.set_host_switch_id(host_switch);
  // Calling the mutable accessor already marks the field as set, so it is reached only for a
  // present uuid.
  if (active) *backing.mutable_active_smartnic_uuid() = *active;
  if (standby) *backing.mutable_standby_smartnic_uuid() = *standby;
  backing.set_vdb_id(vdb);
  tdb::HostSwitchSmartnicBackingOpMsg op;
  op.set_operation(static_cast<tdb::ObjectOperation>(code));
  tdb::MonitorUpdateMsg update;
  update.set_object_type(tdb::HostSwitchSmartnicBacking);
  update.set_object(backing.SerializeAsString());
  update.set_operation(op.SerializeAsString());
  return update;
}

tdb::MonitorUpdateMsg DemuxUpdate(const std::string& entity, int entity_type, const std::vector<DemuxPair>& pairs,
                                  int code) {
  tdb::SmartnicDemuxMsg demux;
  demux.mutable_key()->set_entity_id(entity);
  demux.mutable_key()->set_entity_type(static_cast<tdb::DemuxKeyMsg_LogicalEntityType>(entity_type));
  for (const DemuxPair& pair : pairs) {
    // Added before the ids are looked at, so a pair with both absent still yields an empty entry
    // and positions match those in pairs.
    tdb::SmartnicIdMsg* ids = demux.add_smartnic_ids();
    if (pair.first) *ids->mutable_active() = *pair.first;
    if (pair.second) *ids->mutable_standby() = *pair.second;
  }
  tdb::SmartnicDemuxOpMsg op;
  // Here the operation sits one message deeper than in BackingUpdate.
  op.mutable_op()->set_operation(static_cast<tdb::ObjectOperation>(code));
  tdb::MonitorUpdateMsg update;
  update.set_object_type(tdb::SmartnicDemux);
  update.set_object(demux.SerializeAsString());
  update.set_operation(op.SerializeAsString());
  return update;
}

}  // namespace testing
}  // namespace upm
}  // namespace kova
