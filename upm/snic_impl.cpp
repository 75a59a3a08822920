/*
 * Sets up and tears down the service: Init builds the decoder, AddProfileMonitor records
 * observers, Start turns them into monitor statements for the client, and Stop withdraws the main
 * database's statements. state_ only moves forward, from 0 to 1 in Start and to 2 in Stop.
 * AddProfileMonitor, Start and Stop check it under mutex_, so observers can be added only before
 * Start and a stopped service cannot be started again. Results come back from the decoder through
 * UPMServiceImplCB, which finds the observer by the id the decoder gave at registration.
 */
#include "upm/snic_impl.h"

#include <boost/bind/bind.hpp>

#include "snutil/sn_util.h"
#include "tarkdb/tarkdb_client.h"
#include "upm/log.h"

namespace kova {
namespace upm {

namespace tdb = ostrim::kova::tarkdb;
using kova::tarkdb::TarkDbClientInterface;

UPMService::SnicImpl::SnicImpl(int kind, const boost::shared_ptr<TarkDbClientInterface>& client)
    : Impl(kind, client) {}

UPMService::SnicImpl::~SnicImpl() = default;

// Must run before AddProfileMonitor, which calls into decoder_. It is separate from the
// constructor because shared_from_this works only once a shared_ptr owns the object.
void UPMService::SnicImpl::Init() {
  boost::weak_ptr<SnicImpl> self = shared_from_this();
  // The decoder is owned by this object, so a strong pointer in its callback would form a cycle
  // and neither would be freed.
  decoder_.reset(new UPMServiceImpl(
      boost::bind(&SnicImpl::UPMServiceImplCB, self, boost::placeholders::_1, boost::placeholders::_2,
                  boost::placeholders::_3)));
  SNUtil::Init();
  smartnic_uuid_ = SNUtil::GetSNUUIDFromIP(SNUtil::GetSNMgmtIPOnSN());
  KOVA_UPM_LOG(log_level::kInfo).put("UPMService::SnicImpl: Smartnic uuid is %s", smartnic_uuid_.c_str());
  pending_updates_[kMainVdbId].clear();
}

bool UPMService::SnicImpl::AddProfileMonitor(const ObserverCallback& callback, EntityType entity,
                                             const std::list<ProfileType>& types, uint16_t vdb) {
  if (vdb != kMainVdbId) {
    KOVA_UPM_LOG(log_level::kWarning).put("UPMService::SnicImpl::AddProfileMonitor: vdb id %u is not supported",
                                          static_cast<unsigned>(vdb));
    return false;
  }
  if (types.empty()) {
    KOVA_UPM_LOG(log_level::kWarning).put("UPMService::SnicImpl::AddProfileMonitor: Add empty profile type list");
    return false;
  }
  // Calling an empty function would throw on the client's dispatcher.
  if (callback.empty()) {
    KOVA_UPM_LOG(log_level::kWarning).put("UPMService::SnicImpl::AddProfileMonitor: empty callback");
    return false;
  }
  boost::mutex::scoped_lock lock(mutex_);
  // Start reads observers_ once to choose the object types to monitor. An observer added later
  // could need types that were not requested, so it is refused.
  if (state_ != 0) {
    KOVA_UPM_LOG(log_level::kError)
        .tag(kErrorTag)
        .put("UPMService::SnicImpl::AddProfileMonitor: UPMService is in ERROR state (Should be called before Start)");
    return false;
  }
  // The decoder passes this id back to UPMServiceImplCB, so the entry must be stored under exactly
  // this key or the observer is not found.
  const uint32_t id = decoder_->AddProfileMonitor(entity, types);
  ObserverInfo& info = observers_[id];
  info.callback = callback;
  info.entity = entity;
  info.types = types;
  return true;
}

// The order is fixed: statements, channel status callback, update and barrier callbacks, the VDb 1
// entry, ConfigureMonitor, and last the start of an owned client. state_ stays 1 on the failure
// paths past the first check too, so a second call returns false.
bool UPMService::SnicImpl::Start() {
  // The client runs its callbacks under its own lock, and they take this one: it is released
  // around every call into the client. state_ is 1 from the first step on, so nothing else
  // changes the observers meanwhile.
  boost::shared_ptr<TarkDbClientInterface> client;
  MonitorStatements main;
  {
    boost::mutex::scoped_lock lock(mutex_);
    if (state_ != 0) {
      KOVA_UPM_LOG(log_level::kError).tag(kErrorTag).put("UPMService::SnicImpl::Start: UPMService is in ERROR state");
      return false;
    }
    state_ = 1;
    // Without observers the client is not touched and main_vdb_statements_ stays empty, so Stop
    // later has nothing to withdraw.
    if (observers_.empty()) {
      KOVA_UPM_LOG(log_level::kWarning).put("UPMService::SnicImpl::Start: 0 observers registered");
      return true;
    }
    client = GetClient();
    if (!client) {
      KOVA_UPM_LOG(log_level::kDebug).put("UPMService::SnicImpl::Start: Tarkdb client is already destroyed");
      return false;
    }
    // No callback of this service is registered yet, so nothing reads the SmartNIC list.
    smartnic_vdb_statements_ = GenerateTarkdbMonitorStatementForSmartNICVdb(observers_);
    main = GenerateTarkdbMonitorStatementForMainVdb(observers_);  // depends on the SmartNIC list
  }
  boost::weak_ptr<SnicImpl> self = shared_from_this();
  // A connected client reports its state at once, on this thread.
  client->AddChannelStatusCallback(boost::bind(&SnicImpl::TarkdbChannelStatusCB, self, boost::placeholders::_1));
  if (!client->RegisterMonitorCallback(
          kUpmModuleId, boost::bind(&SnicImpl::TarkdbMonitorUpdateCB, self, kMainVdbId, boost::placeholders::_1),
          boost::bind(&SnicImpl::TarkdbMonitorBarrierCB, self, kMainVdbId), kMainVdbId)) {
    KOVA_UPM_LOG(log_level::kError).tag(kErrorTag).put("UPMService::SnicImpl::Start: Tarkdb client module id conflict");
    return false;
  }
  {
    // Set before the monitor is configured: its first answer may reach the barrier callback on
    // the client's thread while this one goes on.
    boost::mutex::scoped_lock lock(mutex_);
    // Stop withdraws exactly this list. The false stored for VDb 1 below means that its full sync
    // has not arrived; MarkFullSyncArrived needs the entry to exist.
    main_vdb_statements_ = main;
    vdb_id_map_[kMainVdbId] = std::make_pair(false, std::string("main_vdb"));
  }
  if (!client->ConfigureMonitor(main, MonitorStatements(), kUpmModuleId, kMainVdbId)) {
    KOVA_UPM_LOG(log_level::kError)
        .tag(kErrorTag)
        .put("UPMService::SnicImpl::Start: Tarkdb client configure monitor statement error");
    return false;
  }
  // The static cast has no run-time check: it relies on kOwned being used only with a
  // TarkDbClient. A borrowed client is not started here.
  if (client_kind_ == kOwned) {
    boost::static_pointer_cast<kova::tarkdb::TarkDbClient>(client)->StartAsync();
  }
  KOVA_UPM_LOG(log_level::kDebug).put("UPMService::SnicImpl::Start: UPMService started");
  return true;
}

void UPMService::SnicImpl::Stop() {
  boost::shared_ptr<TarkDbClientInterface> client;
  MonitorStatements remove;
  {
    boost::mutex::scoped_lock lock(mutex_);
    if (state_ != 1) {
      KOVA_UPM_LOG(log_level::kError).tag(kErrorTag).put("UPMService::SnicImpl::Stop: UPMService is in ERROR state");
      return;
    }
    state_ = 2;
    client = GetClient();
    if (!client) {
      KOVA_UPM_LOG(log_level::kInfo).put("UPMService::SnicImpl::Stop: Tarkdb client is already destroyed");
      return;
    }
    // The list is empty when Start returned before storing it, and the observers then stay.
    // Otherwise clearing them makes UPMServiceImplCB return without a call and RegisterVdbId open
    // no further session.
    if (!main_vdb_statements_.empty()) {
      remove = main_vdb_statements_;
      observers_.clear();
    }
  }
  // The client runs its callbacks under its own lock, and they take this one (the observer
  // trampoline, RegisterVdbId): the client is called without it.
  if (!remove.empty()) client->ConfigureMonitor(MonitorStatements(), remove, kUpmModuleId, kMainVdbId);
  KOVA_UPM_LOG(log_level::kDebug).put("UPMService::SnicImpl::Stop: UPMService stopped");
}

void UPMService::SnicImpl::UPMServiceImplCB(const boost::weak_ptr<SnicImpl>& self,
                                            const std::list<ProfileUpdate>& updates, bool full_sync, uint32_t id) {
  boost::shared_ptr<SnicImpl> impl = self.lock();
  if (!impl) {
    KOVA_UPM_LOG(log_level::kDebug).put("UPMService::UPMServiceImplCB: Ignore callback, impl is already destroyed");
    return;
  }
  // A copy is called, so a Stop in the meantime cannot destroy the function while it runs. An
  // update whose callback was already copied is still delivered after Stop.
  ObserverCallback callback;
  {
    // Stop may empty the observers on another thread; the observer runs outside the lock.
    boost::mutex::scoped_lock lock(impl->mutex_);
    auto it = impl->observers_.find(id);
    if (it == impl->observers_.end()) return;
    callback = it->second.callback;
  }
  callback(updates, full_sync);
}

// Profile and Container are requested whatever the observers are; the rest depends on their
// entities. For one VM and one LSP observer the result is VmGroupRelation, Profile, Container and
// HostSwitchSmartnicBacking, the last because the LSP observer has made the SmartNIC list
// non-empty.
MonitorStatements UPMService::SnicImpl::GenerateTarkdbMonitorStatementForMainVdb(
    const std::unordered_map<uint32_t, ObserverInfo>& observers) const {
  bool vm = false;
  bool tn = false;
  for (const auto& observer : observers) {
    vm = vm || observer.second.entity == ENTITY_VM;
    tn = tn || observer.second.entity == ENTITY_TN;
  }
  MonitorStatements statements;
  if (vm) statements.push_back(BuildMonitorStatement(tdb::VmGroupRelation, true));
  if (tn) {
    statements.push_back(BuildMonitorStatement(tdb::EntityGroupRelation, true));
    statements.push_back(BuildMonitorStatement(tdb::TransportNodeConfig, true));
  }
  statements.push_back(BuildMonitorStatement(tdb::Profile, true));
  statements.push_back(BuildMonitorStatement(tdb::Container, true));
  if (!smartnic_vdb_statements_.empty()) {
    statements.push_back(BuildMonitorStatement(tdb::HostSwitchSmartnicBacking, false));
  }
  return statements;
}

// Flags are gathered first so that several observers of one entity give one statement. LSP alone
// gives EntityGroupRelation and LogSwitchPortConfig; LSP with LRP gives three statements. With
// only VM or TN observers the list is empty, and that emptiness switches off the handling of
// backings in OnMonitorUpdate and OnMonitorBarrier.
MonitorStatements UPMService::SnicImpl::GenerateTarkdbMonitorStatementForSmartNICVdb(
    const std::unordered_map<uint32_t, ObserverInfo>& observers) const {
  bool lsp = false;
  bool lrp = false;
  for (const auto& observer : observers) {
    lsp = lsp || observer.second.entity == ENTITY_LSP;
    lrp = lrp || observer.second.entity == ENTITY_LRP;
  }
  MonitorStatements statements;
  if (lsp || lrp) statements.push_back(BuildMonitorStatement(tdb::EntityGroupRelation, true));
  if (lsp) statements.push_back(BuildMonitorStatement(tdb::LogSwitchPortConfig, true));
  if (lrp) statements.push_back(BuildMonitorStatement(tdb::LogRouterPortConfig, true));
  return statements;
}

}  // namespace upm
}  // namespace kova
