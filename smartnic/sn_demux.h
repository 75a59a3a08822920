// Which SmartNICs (active and standby) serve a logical entity: a mirror of the configuration
// database's SmartNIC demux table (object type 218), fed by the client's monitor under module
// 219999 on VDb 1, changed only at barriers, and the lookups over it.
//   kova::smartnic::demux::SNDemuxUtil demux;
//   demux.Init(client);
//   std::list<std::string> ids = demux.QuerySmartNICID(SN_DEMUX_ENTITY_1, entity_id);
// Errors: nothing is thrown; bad input is logged (tag "errorCode:SNDEMUXEC000") and lookups then
// answer empty.
// Threads: the client's callbacks on its dispatcher; lookups and the dump from any thread (one
// mutex over the cache). The client's callbacks hold only weak pointers to the mirror.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_set>

#include <boost/enable_shared_from_this.hpp>
#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "ostrim/kova/tarkdb.pb.h"
#include "smartnic/demux_log.h"

namespace kova {
namespace tarkdb {
class TarkDbClient;
}

namespace smartnic {
namespace demux {

// 1-6: the database's logical entity types (1 the distributed switch); 7: a pnic name (lookups
// only); 0: a value outside 1-6 sent by the database.
enum SNDemuxEntityType : int {
  SN_DEMUX_ENTITY_INVALID = 0,
  SN_DEMUX_ENTITY_1 = 1,
  SN_DEMUX_ENTITY_2 = 2,
  SN_DEMUX_ENTITY_3 = 3,
  SN_DEMUX_ENTITY_4 = 4,
  SN_DEMUX_ENTITY_5 = 5,
  SN_DEMUX_ENTITY_6 = 6,
  SN_DEMUX_ENTITY_PNIC = 7,
};

constexpr uint32_t kDemuxModuleId = 219999;

// Serialized UuidMsg bytes of the active and standby SmartNIC; empty when absent.
struct SNDemuxSnicId {
  std::string active;
  std::string standby;
};

struct SNDemuxContent {
  std::string entity_id_;
  SNDemuxEntityType entity_type_ = SN_DEMUX_ENTITY_INVALID;
  std::list<SNDemuxSnicId> snic_ids_;
  uint32_t fullsync_ver_ = 0;
};

struct SNDemuxUpdate {
  enum Operation { kAddOrUpdate = 1, kDelete = 2 };
  SNDemuxContent content;
  int operation = kAddOrUpdate;
};

struct SNDemuxEntityIDTypeIndex {};
struct SNDemuxEntityTypeIndex {};
struct SNDemuxEntityFullsyncVerIndex {};

using SNDemuxCache = boost::multi_index_container<
    SNDemuxContent,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_non_unique<
            boost::multi_index::tag<SNDemuxEntityIDTypeIndex>,
            boost::multi_index::composite_key<
                SNDemuxContent, boost::multi_index::member<SNDemuxContent, std::string, &SNDemuxContent::entity_id_>,
                boost::multi_index::member<SNDemuxContent, SNDemuxEntityType, &SNDemuxContent::entity_type_>>>,
        boost::multi_index::ordered_non_unique<
            boost::multi_index::tag<SNDemuxEntityTypeIndex>,
            boost::multi_index::member<SNDemuxContent, SNDemuxEntityType, &SNDemuxContent::entity_type_>>,
        boost::multi_index::ordered_non_unique<
            boost::multi_index::tag<SNDemuxEntityFullsyncVerIndex>,
            boost::multi_index::member<SNDemuxContent, uint32_t, &SNDemuxContent::fullsync_ver_>>>>;

class SNDemuxTarkdb : public boost::enable_shared_from_this<SNDemuxTarkdb> {
 public:
  explicit SNDemuxTarkdb(const boost::shared_ptr<kova::tarkdb::TarkDbClient>& client);
  SNDemuxTarkdb(const SNDemuxTarkdb&) = delete;
  SNDemuxTarkdb& operator=(const SNDemuxTarkdb&) = delete;

  // Registers with the client; the object must be held by a boost::shared_ptr.
  void Start();
  void RegisterChannelStatusCB();
  void RegisterMonitorCB();

  void ChannelStatusCB(bool up);
  void MonitorUpdateCB(const ostrim::kova::tarkdb::MonitorUpdateMsg& update);
  void MonitorBarrierCB();
  // What the client holds: each does nothing once the mirror is gone.
  static void ForwardChannelStatus(const boost::weak_ptr<SNDemuxTarkdb>& self, bool up);
  static void ForwardMonitorUpdate(const boost::weak_ptr<SNDemuxTarkdb>& self,
                                   const ostrim::kova::tarkdb::MonitorUpdateMsg& update);
  static void ForwardMonitorBarrier(const boost::weak_ptr<SNDemuxTarkdb>& self);

  static SNDemuxEntityType ConvertEntityType(const ostrim::kova::tarkdb::DemuxKeyMsg_LogicalEntityType& type);
  static void ConvertSnicUUID(SNDemuxContent& content, const ostrim::kova::tarkdb::SmartnicDemuxMsg& object);

  // mask 1: active identifiers, 2: standby, 3: both (active first per pair).
  std::list<std::string> QuerySmartNICID(SNDemuxEntityType type, const std::string& id, int mask);
  std::unordered_set<std::string> QueryAllSmartNICID(int mask);
  void DumpDemuxCache();

  const boost::shared_ptr<kova::tarkdb::TarkDbClient>& client() const { return client_; }

 private:
  boost::shared_ptr<kova::tarkdb::TarkDbClient> client_;
  std::list<SNDemuxUpdate> update_queue_;
  SNDemuxCache cache_;
  boost::mutex cache_mutex_;
  uint32_t fullsync_version_ = 0;
  bool fullsync_done_ = false;  // with channel_up_, under cache_mutex_
  bool channel_up_ = false;
};

class SNDemuxUtil {
 public:
  // A new mirror on `client`, started; the same client again keeps the mirror it has.
  void Init(const boost::shared_ptr<kova::tarkdb::TarkDbClient>& client);

  std::list<std::string> QuerySmartNICID(SNDemuxEntityType type, const std::string& id);
  std::list<std::string> QueryActiveSmartNICID(SNDemuxEntityType type, const std::string& id);
  std::list<std::string> QueryStandbySmartNICID(SNDemuxEntityType type, const std::string& id);
  // Type 7 resolves the pnic named `id` to its distributed switch first.
  std::list<std::string> QuerySmartNICIDInner(SNDemuxEntityType type, const std::string& id, int mask);
  std::unordered_set<std::string> QueryAllSmartNICID();
  std::unordered_set<std::string> QueryAllActiveSmartNICID();
  std::unordered_set<std::string> QueryAllStandbySmartNICID();

  const boost::shared_ptr<SNDemuxTarkdb>& mirror() const { return mirror_; }

 private:
  boost::shared_ptr<SNDemuxTarkdb> mirror_;
};

}  // namespace demux
}  // namespace smartnic
}  // namespace kova
