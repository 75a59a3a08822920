/*
 * Keeps an in-memory copy of the database's SmartNIC demux objects, fed by a monitor stream, and
 * answers lookups from it. SNDemuxUtil owns one mirror, whose Start hooks static forwarders into
 * the client; each locks a weak pointer and then calls the member. Updates are parsed and queued,
 * and a barrier applies the queue to the cache under the mutex, so lookups see whole batches. The
 * first barrier after start or a channel loss is a full sync: it raises the version, stamps the
 * entries it touches and erases those left at the previous one. Lookups copy UUID text out under
 * the same mutex.
 */
#include "smartnic/sn_demux.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "smartnic/sn_pnic.h"
#include "tarkdb/tarkdb_client.h"
#include "upm/uuid_format.h"

namespace kova {
namespace smartnic {
namespace demux {

namespace tdb = ostrim::kova::tarkdb;
using kova::upm::GetUUIDFormatString;

namespace {
constexpr char kErrorTag[] = "errorCode:SNDEMUXEC000";
constexpr uint16_t kDemuxVdbId = 1;
}  // namespace

SNDemuxTarkdb::SNDemuxTarkdb(const boost::shared_ptr<kova::tarkdb::TarkDbClient>& client) : client_(client) {}

// Kept out of the constructor because both steps call shared_from_this(), which works only once a
// boost::shared_ptr owns the object.
void SNDemuxTarkdb::Start() {
  RegisterChannelStatusCB();
  RegisterMonitorCB();
}

void SNDemuxTarkdb::RegisterChannelStatusCB() {
  // The mirror owns the client, so a strong pointer inside the client's callback would form a
  // cycle and keep both alive; hence the weak one.
  boost::weak_ptr<SNDemuxTarkdb> self = shared_from_this();
  client_->AddChannelStatusCallback(boost::bind(&SNDemuxTarkdb::ForwardChannelStatus, self, boost::placeholders::_1));
}

void SNDemuxTarkdb::RegisterMonitorCB() {
  boost::weak_ptr<SNDemuxTarkdb> self = shared_from_this();
  // Both callbacks go in before ConfigureMonitor asks for the demux objects, so the first update
  // already has a receiver.
  client_->RegisterMonitorCallback(kDemuxModuleId,
                                   boost::bind(&SNDemuxTarkdb::ForwardMonitorUpdate, self, boost::placeholders::_1),
                                   boost::bind(&SNDemuxTarkdb::ForwardMonitorBarrier, self), kDemuxVdbId);
  std::list<tdb::MonitorStatementMsg> add(1);
  add.front().mutable_statement()->set_object_type(tdb::SmartnicDemux);
  add.front().set_flag(true);
  client_->ConfigureMonitor(add, std::list<tdb::MonitorStatementMsg>(), kDemuxModuleId, kDemuxVdbId);
}

void SNDemuxTarkdb::ForwardChannelStatus(const boost::weak_ptr<SNDemuxTarkdb>& self, bool up) {
  // The locked pointer keeps the mirror alive until the callback returns, even if
  // SNDemuxUtil::Init swaps in another mirror meanwhile.
  boost::shared_ptr<SNDemuxTarkdb> mirror = self.lock();
  if (!mirror) {
    KOVA_SNDEMUX_LOG(log_level::kDebug).put("SNDemuxTarkdb: ignore callback, mirror is already destroyed");
    return;
  }
  mirror->ChannelStatusCB(up);
}

void SNDemuxTarkdb::ForwardMonitorUpdate(const boost::weak_ptr<SNDemuxTarkdb>& self,
                                         const tdb::MonitorUpdateMsg& update) {
  boost::shared_ptr<SNDemuxTarkdb> mirror = self.lock();
  if (!mirror) {
    KOVA_SNDEMUX_LOG(log_level::kDebug).put("SNDemuxTarkdb: ignore callback, mirror is already destroyed");
    return;
  }
  mirror->MonitorUpdateCB(update);
}

void SNDemuxTarkdb::ForwardMonitorBarrier(const boost::weak_ptr<SNDemuxTarkdb>& self) {
  boost::shared_ptr<SNDemuxTarkdb> mirror = self.lock();
  if (!mirror) {
    KOVA_SNDEMUX_LOG(log_level::kDebug).put("SNDemuxTarkdb: ignore callback, mirror is already destroyed");
    return;
  }
  mirror->MonitorBarrierCB();
}

void SNDemuxTarkdb::ChannelStatusCB(bool up) {
  {
    boost::mutex::scoped_lock lock(cache_mutex_);
    if (up == channel_up_) return;
    channel_up_ = up;
    // Entries stay cached while the channel is down and lookups go on answering from them; the
    // cleared flag makes the next barrier weed out whatever was not sent again.
    if (!up) fullsync_done_ = false;
  }
  KOVA_SNDEMUX_LOG(log_level::kInfo).put("Tarkdb channel status turns to %s", up ? "up" : "down");
}

SNDemuxEntityType SNDemuxTarkdb::ConvertEntityType(const tdb::DemuxKeyMsg_LogicalEntityType& type) {
  const int value = static_cast<int>(type);
  // 7 is refused although the enum has it, because it marks a pnic name in lookups. A value such
  // as 7 or 42 becomes SN_DEMUX_ENTITY_INVALID, and the caller still queues the entry under that
  // type.
  if (value >= 1 && value <= 6) return static_cast<SNDemuxEntityType>(value);
  KOVA_SNDEMUX_LOG(log_level::kError).tag(kErrorTag).put("Wrong entity type from tarkdb: %d", value);
  return SN_DEMUX_ENTITY_INVALID;
}

void SNDemuxTarkdb::ConvertSnicUUID(SNDemuxContent& content, const tdb::SmartnicDemuxMsg& object) {
  for (const tdb::SmartnicIdMsg& ids : object.smartnic_ids()) {
    SNDemuxSnicId pair;
    // A present message with no fields set serializes to an empty string, so it counts as absent,
    // just like a missing one.
    if (ids.has_active()) pair.active = ids.active().SerializeAsString();
    if (ids.has_standby()) pair.standby = ids.standby().SerializeAsString();
    // The first pair with neither id ends the list instead of being skipped: (1,2), (-,3), (-,-),
    // (4,5) yields two pairs, and 4 and 5 are dropped.
    if (pair.active.empty() && pair.standby.empty()) break;
    KOVA_SNDEMUX_LOG(log_level::kInfo)
        .put("Smartnic UUID active %s standby %s", GetUUIDFormatString(pair.active).c_str(),
             GetUUIDFormatString(pair.standby).c_str());
    content.snic_ids_.push_back(std::move(pair));
  }
}

void SNDemuxTarkdb::MonitorUpdateCB(const tdb::MonitorUpdateMsg& update) {
  if (update.object_type() == tdb::INVALID_OBJECT_TYPE) {
    KOVA_SNDEMUX_LOG(log_level::kError).tag(kErrorTag).put("Received INVALID object message from TarkDB");
    return;
  }
  if (!update.has_object_type() || update.object_type() != tdb::SmartnicDemux) return;
  tdb::SmartnicDemuxMsg object;
  tdb::SmartnicDemuxOpMsg op;
  object.ParseFromString(update.object());
  op.ParseFromString(update.operation());
  SNDemuxUpdate queued;
  queued.content.entity_id_ = object.key().entity_id();
  const int operation = static_cast<int>(op.op().operation());
  if (operation == tdb::OBJECT_OPERATION_DELETE) {
    queued.content.entity_type_ = ConvertEntityType(object.key().entity_type());
    queued.operation = SNDemuxUpdate::kDelete;
    KOVA_SNDEMUX_LOG(log_level::kInfo)
        .put("Receive delete for entity %s type %d", queued.content.entity_id_.c_str(),
             static_cast<int>(queued.content.entity_type_));
  } else if (operation == tdb::OBJECT_OPERATION_ADD_OR_UPDATE) {
    queued.content.entity_type_ = ConvertEntityType(object.key().entity_type());
    ConvertSnicUUID(queued.content, object);
    queued.operation = SNDemuxUpdate::kAddOrUpdate;
    KOVA_SNDEMUX_LOG(log_level::kInfo)
        .put("Receive update for entity %s type %d", queued.content.entity_id_.c_str(),
             static_cast<int>(queued.content.entity_type_));
  } else {
    return;
  }
  // Arrival order matters, because the barrier replays the queue from the front: add then delete
  // of one key leaves nothing, delete then add leaves the entry.
  update_queue_.push_back(std::move(queued));
}

void SNDemuxTarkdb::MonitorBarrierCB() {
  boost::mutex::scoped_lock lock(cache_mutex_);
  // The flag is false at start and after a channel loss. A full sync with an empty queue is valid
  // too and empties the cache.
  const bool full_sync = !fullsync_done_;
  if (full_sync) {
    ++fullsync_version_;
    KOVA_SNDEMUX_LOG(log_level::kInfo).put("Full sync version is %u", fullsync_version_);
  }
  const uint32_t version = fullsync_version_;
  auto& by_key = cache_.get<SNDemuxEntityIDTypeIndex>();
  for (const SNDemuxUpdate& update : update_queue_) {
    const SNDemuxContent& content = update.content;
    auto range = by_key.equal_range(boost::make_tuple(content.entity_id_, content.entity_type_));
    if (update.operation == SNDemuxUpdate::kAddOrUpdate) {
      // The index allows duplicate keys; inserting only when the range is empty is what keeps one
      // entry per id and type.
      if (range.first == range.second) {
        SNDemuxContent entry = content;
        entry.fullsync_ver_ = version;
        by_key.insert(std::move(entry));
        KOVA_SNDEMUX_LOG(log_level::kDebug)
            .put("Add a new entry %s type %d fullsync_version %u", content.entity_id_.c_str(),
                 static_cast<int>(content.entity_type_), version);
        continue;
      }
      for (auto it = range.first; it != range.second; ++it) {
        // modify() moves the entry in the version index as its stamp changes. Id and type stay the
        // same, so the iterator keeps its place in this index and the loop can go on. The ids are
        // replaced as a whole, not merged.
        by_key.modify(it, [&](SNDemuxContent& entry) {
          entry.snic_ids_ = content.snic_ids_;
          entry.fullsync_ver_ = version;
        });
        KOVA_SNDEMUX_LOG(log_level::kDebug)
            .put("Update an entry %s type %d fullsync_version %u", content.entity_id_.c_str(),
                 static_cast<int>(content.entity_type_), version);
      }
    } else {
      for (auto it = range.first; it != range.second;) {
        KOVA_SNDEMUX_LOG(log_level::kDebug)
            .put("Erase an entry %s type %d", it->entity_id_.c_str(), static_cast<int>(it->entity_type_));
        it = by_key.erase(it);
      }
    }
  }
  update_queue_.clear();
  if (full_sync) {
    auto& by_version = cache_.get<SNDemuxEntityFullsyncVerIndex>();
    // Ordinary barriers stamp the current version and each full sync removes the older one, so
    // before this sync every entry carried version - 1; what still does was not resent. With b, c
    // and d at 1, a sync that sends c and e stamps those two with 2 and erases b and d.
    auto stale = by_version.equal_range(version - 1);
    for (auto it = stale.first; it != stale.second;) {
      KOVA_SNDEMUX_LOG(log_level::kDebug)
          .put("Erase an entry %s type %d during full sync", it->entity_id_.c_str(),
               static_cast<int>(it->entity_type_));
      it = by_version.erase(it);
    }
    fullsync_done_ = true;
  }
}

std::list<std::string> SNDemuxTarkdb::QuerySmartNICID(SNDemuxEntityType type, const std::string& id, int mask) {
  std::list<std::string> out;
  boost::mutex::scoped_lock lock(cache_mutex_);
  auto range = cache_.get<SNDemuxEntityIDTypeIndex>().equal_range(boost::make_tuple(id, type));
  if (range.first == range.second) {
    KOVA_SNDEMUX_LOG(log_level::kDebug).put("SNDemux entity %s %d not found", id.c_str(), static_cast<int>(type));
    return out;
  }
  // The list keeps pair order and repeats, so an id found in two pairs is returned twice; a
  // half-filled pair gives only the side it has.
  for (auto it = range.first; it != range.second; ++it) {
    for (const SNDemuxSnicId& pair : it->snic_ids_) {
      if ((mask & 1) && !pair.active.empty()) {
        out.push_back(GetUUIDFormatString(pair.active));
        KOVA_SNDEMUX_LOG(log_level::kDebug)
            .put("Get entity %s type %d active SmartNIC %s", id.c_str(), static_cast<int>(type), out.back().c_str());
      }
      if ((mask & 2) && !pair.standby.empty()) {
        out.push_back(GetUUIDFormatString(pair.standby));
        KOVA_SNDEMUX_LOG(log_level::kDebug)
            .put("Get entity %s type %d standby SmartNIC %s", id.c_str(), static_cast<int>(type), out.back().c_str());
      }
    }
  }
  return out;
}

std::unordered_set<std::string> SNDemuxTarkdb::QueryAllSmartNICID(int mask) {
  std::unordered_set<std::string> out;
  boost::mutex::scoped_lock lock(cache_mutex_);
  // Only type 1 entries are read, so ids that appear solely under other types are not returned.
  // The set merges a SmartNIC that serves several entities.
  auto range = cache_.get<SNDemuxEntityTypeIndex>().equal_range(SN_DEMUX_ENTITY_1);
  for (auto it = range.first; it != range.second; ++it) {
    for (const SNDemuxSnicId& pair : it->snic_ids_) {
      if ((mask & 1) && !pair.active.empty()) out.insert(GetUUIDFormatString(pair.active));
      if ((mask & 2) && !pair.standby.empty()) out.insert(GetUUIDFormatString(pair.standby));
    }
  }
  return out;
}

void SNDemuxTarkdb::DumpDemuxCache() {
  boost::mutex::scoped_lock lock(cache_mutex_);
  for (const SNDemuxContent& entry : cache_.get<SNDemuxEntityIDTypeIndex>()) {
    KOVA_SNDEMUX_LOG(log_level::kInfo)
        .put("Dump demux entity %s type %d fullsync_version %u", entry.entity_id_.c_str(),
             static_cast<int>(entry.entity_type_), entry.fullsync_ver_);
    for (const SNDemuxSnicId& pair : entry.snic_ids_) {
      KOVA_SNDEMUX_LOG(log_level::kInfo)
          .put("Dump Smartnic UUID active %s standby %s", GetUUIDFormatString(pair.active).c_str(),
               GetUUIDFormatString(pair.standby).c_str());
    }
  }
}

// ---- SNDemuxUtil -----------------------------------------------------------------------------

void SNDemuxUtil::Init(const boost::shared_ptr<kova::tarkdb::TarkDbClient>& client) {
  // The client refuses a second registration of the module: a new mirror would stay empty.
  if (mirror_ && client && mirror_->client() == client) {
    KOVA_SNDEMUX_LOG(log_level::kWarning).put("SNDemuxUtil already initialized on this client");
    return;
  }
  // This drops the facade's hold on an earlier mirror; once nobody else holds it, the callbacks
  // left in the old client find their weak pointers expired.
  mirror_ = boost::make_shared<SNDemuxTarkdb>(client);
  mirror_->Start();
}

std::list<std::string> SNDemuxUtil::QuerySmartNICID(SNDemuxEntityType type, const std::string& id) {
  return QuerySmartNICIDInner(type, id, 3);
}

std::list<std::string> SNDemuxUtil::QueryActiveSmartNICID(SNDemuxEntityType type, const std::string& id) {
  return QuerySmartNICIDInner(type, id, 1);
}

std::list<std::string> SNDemuxUtil::QueryStandbySmartNICID(SNDemuxEntityType type, const std::string& id) {
  return QuerySmartNICIDInner(type, id, 2);
}

std::list<std::string> SNDemuxUtil::QuerySmartNICIDInner(SNDemuxEntityType type, const std::string& id, int mask) {
  if (!mirror_) return {};
  if (type == SN_DEMUX_ENTITY_PNIC) {
    // Starts as the pnic name because GetPLEXAIDByPnicName can return true and leave it unchanged,
    // when its read ran but found no id; the name itself is then looked up. The commands run
    // before the cache mutex is taken, so they do not hold up the barrier.
    std::string switch_id = id;
    if (!SNPnic().GetPLEXAIDByPnicName(id, switch_id)) return {};
    return mirror_->QuerySmartNICID(SN_DEMUX_ENTITY_1, switch_id, mask);
  }
  return mirror_->QuerySmartNICID(type, id, mask);
}

std::unordered_set<std::string> SNDemuxUtil::QueryAllSmartNICID() {
  return mirror_ ? mirror_->QueryAllSmartNICID(3) : std::unordered_set<std::string>();
}

std::unordered_set<std::string> SNDemuxUtil::QueryAllActiveSmartNICID() {
  return mirror_ ? mirror_->QueryAllSmartNICID(1) : std::unordered_set<std::string>();
}

std::unordered_set<std::string> SNDemuxUtil::QueryAllStandbySmartNICID() {
  return mirror_ ? mirror_->QueryAllSmartNICID(2) : std::unordered_set<std::string>();
}

}  // namespace demux
}  // namespace smartnic
}  // namespace kova
