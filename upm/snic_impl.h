// The implementation behind UPMService: the database client it owns or borrows, the observers,
// the monitor statements of the main database (VDb 1) and of the databases offloaded to the
// local SmartNIC, and the buffering of monitored changes per VDb until that VDb's barrier.
// Errors: false or nothing, with a log line (tag "errorCode:UPMEC000" on errors).
// Threads: AddProfileMonitor, Start, Stop and RegisterVdbId take the service lock; the client's
// callbacks run on its dispatcher thread, one at a time, and take none (RegisterVdbId aside);
// observers are called without the lock. Every callback given to the client holds only a weak
// pointer to this object.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/enable_shared_from_this.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "upm/upm_service.h"
#include "upm/upm_service_impl.h"

namespace kova {
namespace upm {

constexpr uint32_t kUpmModuleId = 109999;
constexpr uint32_t kMainVdbId = 1;

struct ObserverInfo {
  ObserverCallback callback;
  EntityType entity = ENTITY_INVALID;
  std::list<ProfileType> types;
};

using MonitorStatements = std::list<ostrim::kova::tarkdb::MonitorStatementMsg>;
using PendingUpdates = std::map<uint32_t, std::list<ostrim::kova::tarkdb::MonitorUpdateMsg>>;

class UPMService::Impl {
 public:
  enum ClientKind { kBorrowed = 0, kOwned = 1 };

  Impl(int kind, const boost::shared_ptr<kova::tarkdb::TarkDbClientInterface>& client);
  virtual ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  virtual void Init() = 0;
  virtual bool AddProfileMonitor(const ObserverCallback& callback, EntityType entity,
                                 const std::list<ProfileType>& types, uint16_t vdb) = 0;
  virtual bool Start() = 0;
  virtual void Stop() = 0;

  // Null when a borrowed client is gone; keep the result only for one step.
  boost::shared_ptr<kova::tarkdb::TarkDbClientInterface> GetClient();
  static ostrim::kova::tarkdb::MonitorStatementMsg BuildMonitorStatement(ostrim::kova::tarkdb::ObjectType type,
                                                                        bool flag);

  bool QueryEffectiveProfile(EntityType entity, const std::string& id, ProfileType type, ProfileMsg* out) const;
  bool QueryEffectiveProfile(EntityType entity, const std::string& id, std::list<ProfileMsg>* out) const;
  bool QueryEffectiveProfile(EntityType entity, ProfileType type, std::list<ProfileUpdate>* out) const;

  // For tests and diagnostics: read without the lock.
  int state() const { return state_; }
  bool channel_up() const { return channel_up_; }
  bool full_sync_done() const { return full_sync_done_; }
  const PendingUpdates& pending_updates() const { return pending_updates_; }
  size_t observer_count();

 protected:
  int client_kind_;
  boost::weak_ptr<kova::tarkdb::TarkDbClientInterface> borrowed_client_;
  boost::shared_ptr<kova::tarkdb::TarkDbClientInterface> owned_client_;
  bool full_sync_done_ = false;
  bool channel_up_ = false;
  PendingUpdates pending_updates_;
  int state_ = 0;
  std::unordered_map<uint32_t, ObserverInfo> observers_;
  std::unique_ptr<UPMServiceImpl> decoder_;
  boost::mutex mutex_;
};

class UPMService::SnicImpl : public UPMService::Impl, public boost::enable_shared_from_this<UPMService::SnicImpl> {
 public:
  using VdbIdMap = std::map<uint32_t, std::pair<bool, std::string>>;

  SnicImpl(int kind, const boost::shared_ptr<kova::tarkdb::TarkDbClientInterface>& client);
  ~SnicImpl() override;

  void Init() override;
  bool AddProfileMonitor(const ObserverCallback& callback, EntityType entity, const std::list<ProfileType>& types,
                         uint16_t vdb) override;
  bool Start() override;
  void Stop() override;

  // The client's callbacks; each does nothing once `self` has expired.
  static void TarkdbMonitorUpdateCB(const boost::weak_ptr<SnicImpl>& self, uint32_t vdb,
                                    const ostrim::kova::tarkdb::MonitorUpdateMsg& update);
  static void TarkdbMonitorBarrierCB(const boost::weak_ptr<SnicImpl>& self, uint32_t vdb);
  static void TarkdbChannelStatusCB(const boost::weak_ptr<SnicImpl>& self, bool up);
  // The decoder's dispatch: calls the observer `id` outside the lock.
  static void UPMServiceImplCB(const boost::weak_ptr<SnicImpl>& self, const std::list<ProfileUpdate>& updates,
                               bool full_sync, uint32_t id);

  bool RegisterVdbId(uint32_t vdb);
  void UnregisterVdbId(uint32_t vdb);
  // A backing naming the local SmartNIC with VDb id 0, 1 or above 65535 is refused (error line).
  void OnBackingMsgUpdate(std::list<ostrim::kova::tarkdb::MonitorUpdateMsg> updates, bool full_sync);
  void MarkFullSyncArrived(uint32_t vdb);
  bool IsFullSyncArrived(uint32_t vdb);
  bool AllFullSyncArrived() const;
  // The offloaded database of that host switch; the main entry (VDb 1) never matches.
  bool GetVdbByHostSwitchId(const std::string& host_switch_id, uint32_t& vdb) const;
  void GetAllVdb(std::set<uint32_t>& out) const;
  MonitorStatements GenerateTarkdbMonitorStatementForSmartNICVdb(
      const std::unordered_map<uint32_t, ObserverInfo>& observers) const;
  MonitorStatements GenerateTarkdbMonitorStatementForMainVdb(
      const std::unordered_map<uint32_t, ObserverInfo>& observers) const;

  // For tests and diagnostics: read without the lock.
  const MonitorStatements& main_vdb_statements() const { return main_vdb_statements_; }
  const MonitorStatements& smartnic_vdb_statements() const { return smartnic_vdb_statements_; }
  const VdbIdMap& vdb_id_map() const { return vdb_id_map_; }
  const std::string& smartnic_uuid() const { return smartnic_uuid_; }

 private:
  void OnMonitorUpdate(uint32_t vdb, const ostrim::kova::tarkdb::MonitorUpdateMsg& update);
  void OnMonitorBarrier(uint32_t vdb);
  void OnChannelStatus(bool up);
  void DropVdb(uint32_t vdb);

  MonitorStatements main_vdb_statements_;
  MonitorStatements smartnic_vdb_statements_;
  std::list<ostrim::kova::tarkdb::MonitorUpdateMsg> pending_backing_updates_;
  VdbIdMap vdb_id_map_;
  std::string smartnic_uuid_;
};

}  // namespace upm
}  // namespace kova
