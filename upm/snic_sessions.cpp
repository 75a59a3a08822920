// The dispatcher-side half of SnicImpl: buffering per VDb until its barrier, full sync against
// delta, and the databases offloaded to the local SmartNIC.
#include <cstdint>

#include <boost/bind/bind.hpp>

#include "upm/log.h"
#include "upm/snic_impl.h"
#include "upm/uuid_format.h"

namespace kova {
namespace upm {

namespace tdb = ostrim::kova::tarkdb;
using kova::tarkdb::TarkDbClientInterface;

// The strong pointer taken here keeps the object alive until the update has been buffered, even if
// its last owner lets go meanwhile. The vdb was bound at registration, since it tells
// OnMonitorUpdate which buffer to use.
void UPMService::SnicImpl::TarkdbMonitorUpdateCB(const boost::weak_ptr<SnicImpl>& self, uint32_t vdb,
                                                 const tdb::MonitorUpdateMsg& update) {
  boost::shared_ptr<SnicImpl> impl = self.lock();
  if (!impl) {
    KOVA_UPM_LOG(log_level::kDebug)
        .put("UPMService::SnicImpl::TarkdbMonitorUpdateCB: Ignore callback, impl is already destroyed");
    return;
  }
  impl->OnMonitorUpdate(vdb, update);
}

void UPMService::SnicImpl::TarkdbMonitorBarrierCB(const boost::weak_ptr<SnicImpl>& self, uint32_t vdb) {
  boost::shared_ptr<SnicImpl> impl = self.lock();
  if (!impl) {
    KOVA_UPM_LOG(log_level::kDebug)
        .put("UPMService::SnicImpl::TarkdbMonitorBarrierCB: Ignore callback, impl is already destroyed");
    return;
  }
  impl->OnMonitorBarrier(vdb);
}

void UPMService::SnicImpl::TarkdbChannelStatusCB(const boost::weak_ptr<SnicImpl>& self, bool up) {
  boost::shared_ptr<SnicImpl> impl = self.lock();
  if (!impl) {
    KOVA_UPM_LOG(log_level::kDebug)
        .put("UPMService::SnicImpl::TarkdbChannelStatusCB: Ignore callback, impl is already destroyed");
    return;
  }
  impl->OnChannelStatus(up);
}

// Only sorts and buffers; nothing is decoded before a barrier. Backings from VDb 1 go to a list of
// their own because they decide which databases exist and must be handled before the other changes
// of the same barrier.
void UPMService::SnicImpl::OnMonitorUpdate(uint32_t vdb, const tdb::MonitorUpdateMsg& update) {
  if (vdb == kMainVdbId && update.has_object_type() && update.object_type() == tdb::HostSwitchSmartnicBacking &&
      !smartnic_vdb_statements_.empty()) {
    pending_backing_updates_.push_back(update);
    return;
  }
  if (update.object_type() == tdb::INVALID_OBJECT_TYPE) {
    KOVA_UPM_LOG(log_level::kError)
        .tag(kErrorTag)
        .put("UPMService::SnicImpl::TarkdbMonitorUpdateCB: Received INVALID type msg from TarkDB");
    return;
  }
  pending_updates_[vdb].push_back(update);
}

// Full sync is collected across databases and handed over once. Say VDb 1's first barrier brings a
// backing for VDb 7: the map becomes {1: false, 7: false}, then 1 is marked, but 7 is still
// missing, so the buffers are kept. When VDb 7's barrier comes, all are marked and the decoder
// gets both databases in one call.
void UPMService::SnicImpl::OnMonitorBarrier(uint32_t vdb) {
  // True from the channel coming up until every known database has reached its first barrier. A
  // database added after that has its first barrier handled as a delta, and its flag in the map
  // stays false.
  const bool full = channel_up_ && !full_sync_done_;
  // This must come before the full-sync check below: a database opened here enters the map as not
  // arrived, so AllFullSyncArrived waits for it.
  if (vdb == kMainVdbId && !smartnic_vdb_statements_.empty()) {
    // Read before MarkFullSyncArrived sets the flag, so it is true at VDb 1's first barrier on
    // this channel, when the backings are the complete list.
    const bool backing_full_sync = !IsFullSyncArrived(kMainVdbId);
    std::list<tdb::MonitorUpdateMsg> backings;
    backings.swap(pending_backing_updates_);
    OnBackingMsgUpdate(std::move(backings), backing_full_sync);
  }
  if (full) {
    KOVA_UPM_LOG(log_level::kInfo).put("UPMService::SnicImpl Tarkdb fullsync from vdb id %u", vdb);
    MarkFullSyncArrived(vdb);
    if (AllFullSyncArrived()) {
      KOVA_UPM_LOG(log_level::kInfo).put("UPMService::SnicImpl All vdb fullsync arrived, process the updates");
      decoder_->OnTarkdbMsgUpdate(pending_updates_, true);
      // The decoder has been given every buffer, so all are emptied; left in place, they would be
      // handed over again with the next delta.
      pending_updates_.clear();
      full_sync_done_ = true;
    }
    return;
  }
  KOVA_UPM_LOG(log_level::kDebug).put("UPMService::SnicImpl Tarkdb delta update from vdb id %u", vdb);
  decoder_->OnTarkdbMsgUpdate(pending_updates_, false);
  pending_updates_[vdb].clear();
}

// Coming up only sets the flag. Going down closes the offloaded sessions and resets the sync
// state, so the next connection starts with a full sync. Unlike DropVdb, this does not tell the
// decoder that the databases are gone.
void UPMService::SnicImpl::OnChannelStatus(bool up) {
  channel_up_ = up;
  KOVA_UPM_LOG(log_level::kInfo).put("UPMService::SnicImpl Tarkdb channel status turns to %s", up ? "UP" : "DOWN");
  if (up) return;
  full_sync_done_ = false;
  pending_updates_.clear();
  std::set<uint32_t> ids;
  GetAllVdb(ids);
  // The monitor statements are withdrawn before the session that carries them is removed. VDb 1 is
  // skipped because its registration from Start is kept across reconnects.
  for (uint32_t id : ids) {
    if (id == kMainVdbId) continue;
    UnregisterVdbId(id);
    boost::shared_ptr<TarkDbClientInterface> client = GetClient();
    if (client) {
      KOVA_UPM_LOG(log_level::kInfo).put("UPMService::SnicImpl Removing session with vdb id %u", id);
      client->RemoveMonitorSession(static_cast<uint16_t>(id));
    }
  }
  vdb_id_map_.clear();
  // VDb 1 must be back in the map as not arrived: that makes the next backings count as a full
  // list and keeps the full sync waiting for the main database.
  vdb_id_map_[kMainVdbId] = std::make_pair(false, std::string("main_vdb"));
}

// Brings the set of open offloaded databases in line with the backings. A host switch counts as
// local if this SmartNIC is its active or its standby one. In a full sync, a database that no
// accepted backing names is closed as well.
void UPMService::SnicImpl::OnBackingMsgUpdate(std::list<tdb::MonitorUpdateMsg> updates, bool full_sync) {
  KOVA_UPM_LOG(log_level::kInfo)
      .put("UPMService::SnicImpl Process smartnic backing msg number %lu, is fullsync %s",
           static_cast<unsigned long>(updates.size()), full_sync ? "true" : "false");
  std::set<uint32_t> seen;
  for (const tdb::MonitorUpdateMsg& update : updates) {
    tdb::HostSwitchSmartnicBackingMsg backing;
    tdb::HostSwitchSmartnicBackingOpMsg op;
    backing.ParseFromString(update.object());
    op.ParseFromString(update.operation());
    // The ids are put in text form because they are compared with smartnic_uuid_, which is a
    // string.
    const std::string active = GetUUIDFormatString(backing.active_smartnic_uuid().SerializeAsString());
    const std::string standby = GetUUIDFormatString(backing.standby_smartnic_uuid().SerializeAsString());
    const std::string& host_switch = backing.host_switch_id();
    const uint32_t vdb = backing.vdb_id();
    const int operation = static_cast<int>(op.operation());
    KOVA_UPM_LOG(log_level::kInfo)
        .put("UPMService::SnicImpl Process smartnic backing msg operation %d, vdb id %u, active_sn_uuid %s, "
             "standby_sn_uuid %s vdb_id_map_.size %lu, hostSwitchId %s",
             operation, vdb, active.c_str(), standby.c_str(), static_cast<unsigned long>(vdb_id_map_.size()),
             host_switch.c_str());
    for (const auto& entry : vdb_id_map_) {
      KOVA_UPM_LOG(log_level::kDebug)
          .put("UPMService::SnicImpl vdb_id_map_ member [%u:%s:%s]", entry.first, entry.second.second.c_str(),
               entry.second.first ? "True" : "False");
    }
    uint32_t known = 0;
    // The database is found by the host switch recorded when it was added; the vdb_id in a delete
    // message is only logged.
    if (operation == tdb::OBJECT_OPERATION_DELETE) {
      if (GetVdbByHostSwitchId(host_switch, known)) {
        KOVA_UPM_LOG(log_level::kInfo).put("UPMService::SnicImpl Delete vdb id %u", known);
        DropVdb(known);
      } else {
        KOVA_UPM_LOG(log_level::kDebug)
            .put("UPMService::SnicImpl ignore backing deleting for host switch id %s", host_switch.c_str());
      }
    } else if (operation == tdb::OBJECT_OPERATION_ADD_OR_UPDATE) {
      // Neither id is ours, so the host switch has moved away or was never here. It is not put in
      // seen, and only a database that was open for it is dropped.
      if (active != smartnic_uuid_ && standby != smartnic_uuid_) {
        if (GetVdbByHostSwitchId(host_switch, known)) {
          KOVA_UPM_LOG(log_level::kInfo)
              .put("UPMService::SnicImpl The host switch %s is no longer offload on local sn %s", host_switch.c_str(),
                   smartnic_uuid_.c_str());
          DropVdb(known);
        } else {
          KOVA_UPM_LOG(log_level::kInfo)
              .put("UPMService::SnicImpl ignore backing updating for host switch id %s", host_switch.c_str());
        }
        continue;
      }
      // The client's VDb ids are 16-bit: a wider id would open, and later close, another
      // database (65537 is VDb 1). Offloaded databases are never the main one.
      if (vdb == 0 || vdb == kMainVdbId || vdb > UINT16_MAX) {
        KOVA_UPM_LOG(log_level::kError)
            .tag(kErrorTag)
            .put("UPMService::SnicImpl Refuse backing of host switch %s: vdb id %u is not an offloaded database id",
                 host_switch.c_str(), vdb);
        continue;
      }
      // Recorded before the check for known ids, so that a database already open survives the
      // sweep at the end. A known id is then skipped, since its session must not be opened twice.
      seen.insert(vdb);
      if (vdb_id_map_.count(vdb) != 0) continue;
      KOVA_UPM_LOG(log_level::kInfo).put("UPMService::SnicImpl Add vdb id %u", vdb);
      // The entry goes in before the session opens, because the session's barrier looks it up to
      // mark the full sync.
      vdb_id_map_[vdb] = std::make_pair(false, host_switch);
      RegisterVdbId(vdb);
    } else {
      KOVA_UPM_LOG(log_level::kError).tag(kErrorTag).put("UPMService::SnicImpl unsupported operation %d", operation);
    }
  }
  // A delta lists only changes, so a database missing from it is still valid. In a full sync,
  // absence means removal: with {1, 5, 7} known and only 7 named, 5 is dropped and 1 is skipped.
  if (!full_sync) return;
  std::set<uint32_t> all;
  // The loop runs over a copy of the ids, since DropVdb erases from vdb_id_map_ and would
  // invalidate an iterator into it.
  GetAllVdb(all);
  for (uint32_t id : all) {
    if (id == kMainVdbId || seen.count(id) != 0) continue;
    KOVA_UPM_LOG(log_level::kInfo).put("UPMService::SnicImpl full sync delete vdb id %u", id);
    DropVdb(id);
  }
}

// The monitor is withdrawn first, so that no new changes are requested for a database the decoder
// is about to forget. The map entry goes last.
void UPMService::SnicImpl::DropVdb(uint32_t vdb) {
  UnregisterVdbId(vdb);
  decoder_->OnVdbIdDelete(vdb);
  vdb_id_map_.erase(vdb);
}

// Takes the lock because Stop may empty observers_ on another thread. With none left there is
// nobody to serve, so no session is opened and the result is still true.
bool UPMService::SnicImpl::RegisterVdbId(uint32_t vdb) {
  boost::mutex::scoped_lock lock(mutex_);
  if (observers_.empty()) {
    KOVA_UPM_LOG(log_level::kWarning).put("UPMService::SnicImpl::RegisterVdbId: 0 observers registered");
    return true;
  }
  boost::shared_ptr<TarkDbClientInterface> client = GetClient();
  if (!client) {
    KOVA_UPM_LOG(log_level::kDebug).put("UPMService::SnicImpl::Start: Tarkdb client is already destroyed");
    return false;
  }
  // The cast loses nothing for ids from OnBackingMsgUpdate, which refuses those above 65535. This
  // method has no range check of its own, so another caller must keep to that limit.
  const uint16_t id = static_cast<uint16_t>(vdb);
  client->AddMonitorSession(id);
  boost::weak_ptr<SnicImpl> self = shared_from_this();
  // Unlike in Start, a refusal here is only logged; the result of this method depends on
  // ConfigureMonitor.
  if (!client->RegisterMonitorCallback(
          kUpmModuleId, boost::bind(&SnicImpl::TarkdbMonitorUpdateCB, self, vdb, boost::placeholders::_1),
          boost::bind(&SnicImpl::TarkdbMonitorBarrierCB, self, vdb), id)) {
    KOVA_UPM_LOG(log_level::kInfo)
        .put("UPMService::SnicImpl::RegisterVdbId: RegisterMonitorCallback return false vdb id %u", vdb);
  }
  if (client->ConfigureMonitor(smartnic_vdb_statements_, MonitorStatements(), kUpmModuleId, id)) {
    KOVA_UPM_LOG(log_level::kInfo).put("UPMService::SnicImpl UPMService registered vdb id %u", vdb);
    return true;
  }
  KOVA_UPM_LOG(log_level::kError)
      .tag(kErrorTag)
      .put("UPMService::SnicImpl::RegisterVdbId: Tarkdb client configure monitor statement error");
  return false;
}

// Withdraws the statements by passing them as the second argument, the reverse of RegisterVdbId.
// The map entry and the client's session are left to the caller.
void UPMService::SnicImpl::UnregisterVdbId(uint32_t vdb) {
  boost::shared_ptr<TarkDbClientInterface> client = GetClient();
  if (!client) {
    KOVA_UPM_LOG(log_level::kDebug).put("UPMService::SnicImpl Tarkdb client is already destroyed");
    return;
  }
  if (!smartnic_vdb_statements_.empty()) {
    if (!client->ConfigureMonitor(MonitorStatements(), smartnic_vdb_statements_, kUpmModuleId,
                                  static_cast<uint16_t>(vdb))) {
      KOVA_UPM_LOG(log_level::kError)
          .tag(kErrorTag)
          .put("UPMService::SnicImpl::UnregisterVdbId: Tarkdb client configure monitor statement error");
    }
  } else {
    KOVA_UPM_LOG(log_level::kWarning).put("UPMService::SnicImpl empty monitor statements for vdb id %u", vdb);
  }
  // Changes still buffered for the closed database must not reach the decoder with a later
  // barrier.
  pending_updates_.erase(vdb);
  KOVA_UPM_LOG(log_level::kInfo).put("UPMService::SnicImpl UPMService unregistered vdb id %u", vdb);
}

void UPMService::SnicImpl::MarkFullSyncArrived(uint32_t vdb) {
  auto it = vdb_id_map_.find(vdb);
  if (it == vdb_id_map_.end()) {
    KOVA_UPM_LOG(log_level::kError)
        .tag(kErrorTag)
        .put("UPMService::SnicImpl::MarkFullSyncArrived: Could not find vdb %u", vdb);
    return;
  }
  it->second.first = true;
}

// An unknown id counts as not arrived.
bool UPMService::SnicImpl::IsFullSyncArrived(uint32_t vdb) {
  auto it = vdb_id_map_.find(vdb);
  if (it == vdb_id_map_.end()) {
    KOVA_UPM_LOG(log_level::kError)
        .tag(kErrorTag)
        .put("UPMService::SnicImpl::IsFullSyncArrived: Could not find vdb %u", vdb);
    return false;
  }
  return it->second.first;
}

// True for an empty map as well, so the wait for the main database depends on VDb 1 having its
// entry.
bool UPMService::SnicImpl::AllFullSyncArrived() const {
  for (const auto& entry : vdb_id_map_) {
    if (!entry.second.first) return false;
  }
  return true;
}

// On a miss vdb is set to 0, an id that OnBackingMsgUpdate refuses for offloaded databases, so it
// cannot be mistaken for a match.
bool UPMService::SnicImpl::GetVdbByHostSwitchId(const std::string& host_switch_id, uint32_t& vdb) const {
  for (const auto& entry : vdb_id_map_) {
    // The main entry's "main_vdb" is no host switch: a backing of that name must not drop VDb 1.
    if (entry.first == kMainVdbId) continue;
    if (entry.second.second == host_switch_id) {
      vdb = entry.first;
      return true;
    }
  }
  vdb = 0;
  return false;
}

// Replaces what out held and includes VDb 1, which callers must skip themselves.
void UPMService::SnicImpl::GetAllVdb(std::set<uint32_t>& out) const {
  out.clear();
  for (const auto& entry : vdb_id_map_) out.insert(entry.first);
}

}  // namespace upm
}  // namespace kova
