// Monitor sessions of the configuration database client: per-VDb module registrations and
// reference-counted statements, one Monitor call per session, delivery of its updates and
// full-sync barriers to the modules, and restarts when the server ends a call.
#include <chrono>
#include <memory>

#include <boost/bind/bind.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "tarkdb/log.h"
#include "tarkdb/tarkdb_client.h"

namespace kova {
namespace tarkdb {

using namespace ostrim::kova::tarkdb;

namespace {
// The result is false in every case, so callers can log and refuse in a single return statement.
bool NoSession(uint16_t vdb_id) {
  KOVA_TARKDB_LOG(kova::log_level::kError)
      .tag("TDB103")
      .put("Unable to find monitor session for vdb_id %u", static_cast<unsigned>(vdb_id));
  return false;
}
}  // namespace

// One per Monitor call; owns itself and goes with its call's CallStatus. It names only the VDb,
// so it delivers to that VDb's current tables whichever call of the VDb it observes.
class TarkDbClient::MonitorResponseObserver : public kova::rpc::CallObserver<MonitorResponseMsg> {
 public:
  MonitorResponseObserver(const boost::weak_ptr<TarkDbClient>& client, uint16_t vdb_id)
      : client_(client), vdb_id_(vdb_id) {}

  void Next(const MonitorResponseMsg& response) override {
    boost::shared_ptr<TarkDbClient> client = client_.lock();
    if (!client) {
      KOVA_TARKDB_LOG(kova::log_level::kDebug).put("MonitorResponseObserver: TarkDbClient is already destroyed");
      return;
    }
    // Both locks stay held while the modules' callbacks run. They are recursive, so a callback may
    // call back into the client on the same thread, but other threads wait until delivery ends.
    boost::lock_guard<boost::recursive_mutex> guard(client->callback_guard_);
    boost::lock_guard<boost::recursive_mutex> lock(*client->lock_);
    client->DeliverMonitorResponse(vdb_id_, response);
  }

  void CallStatus(const kova::rpc::Status& status) override {
    // Takes ownership first, so each return path frees the observer. Being declared first it is
    // also destroyed last, after the guard and the client reference are released.
    std::unique_ptr<MonitorResponseObserver> self(this);
    boost::shared_ptr<TarkDbClient> client = client_.lock();
    if (!client) {
      KOVA_TARKDB_LOG(kova::log_level::kDebug).put("MonitorResponseObserver: TarkDbClient is already destroyed");
      return;
    }
    // Takes callback_guard_ alone; OnMonitorCallStatus takes lock_ itself in the cases that need
    // it.
    boost::lock_guard<boost::recursive_mutex> guard(client->callback_guard_);
    client->OnMonitorCallStatus(vdb_id_, status);
  }

 private:
  boost::weak_ptr<TarkDbClient> client_;
  uint16_t vdb_id_;
};

class TarkDbClient::ConfigureMonitorResponseObserver : public kova::rpc::CallObserver<ConfigureMonitorResponseMsg> {
 public:
  void Next(const ConfigureMonitorResponseMsg& response) override {
    KOVA_TARKDB_LOG(kova::log_level::kDebug)
        .put("Object types and ids currently monitored by TarkDB: %s", response.DebugString().c_str());
  }
  // A failed ConfigureMonitor call is neither reported nor retried.
  void CallStatus(const kova::rpc::Status&) override { delete this; }
};

// Replaces an id that is already there, so a restarted call goes out under a fresh one. An entry
// in monitor_ids_ is also what makes SetupMonitors start a call for the VDb.
void TarkDbClient::GenerateMonitorId(uint16_t vdb_id) { monitor_ids_[vdb_id] = uuid_generator_(); }

bool TarkDbClient::RegisterMonitorCallback(uint32_t module_id, const MonitorUpdateCallback& update,
                                           const MonitorBarrierCallback& barrier, uint16_t vdb_id) {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  // VDb 1 may be used before its session exists, because SetupMonitors can create that session
  // later. Other VDbs need AddMonitorSession first.
  if (vdb_id != 1 && !HasMonitorSession(vdb_id)) return NoSession(vdb_id);
  auto& updates = update_callbacks_[vdb_id];
  // A module registers once per VDb. A second attempt leaves the first callback in place and
  // returns false.
  if (updates.count(module_id) != 0) {
    KOVA_TARKDB_LOG(kova::log_level::kDebug)
        .put("TarkDbClient already has a callback registered formodule_id: %u", module_id);
    return false;
  }
  updates[module_id] = update;
  auto& barriers = barrier_callbacks_[vdb_id];
  if (barriers.count(module_id) != 0) {
    KOVA_TARKDB_LOG(kova::log_level::kDebug)
        .put("TarkDbClient already has a barrier callbackregistered for module_id: %u", module_id);
    return false;
  }
  barriers[module_id] = barrier;
  return true;
}

bool TarkDbClient::AddMonitorSession(uint16_t vdb_id) {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  if (HasMonitorSession(vdb_id)) {
    KOVA_TARKDB_LOG(kova::log_level::kError)
        .tag("TDB104")
        .put("An existing monitor session for vdb_id %u already exists", static_cast<unsigned>(vdb_id));
    return false;
  }
  GenerateMonitorId(vdb_id);
  // Without a stub the session is just recorded, and the next SetupMonitors walk over monitor_ids_
  // starts its call.
  if (stub_) SetupMonitor(vdb_id, monitor_ids_[vdb_id]);
  return true;
}

// Clears the client's own tables for the VDb and sends nothing to the server. Updates that still
// arrive from a running call find no modules and are dropped. Registrations and statements are
// lost too, so a session added again later starts empty.
bool TarkDbClient::RemoveMonitorSession(uint16_t vdb_id) {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  if (!HasMonitorSession(vdb_id)) return NoSession(vdb_id);
  monitor_ids_.erase(vdb_id);
  update_callbacks_.erase(vdb_id);
  barrier_callbacks_.erase(vdb_id);
  monitor_statements_.erase(vdb_id);
  monitor_modules_.erase(vdb_id);
  pending_barriers_.erase(vdb_id);
  held_monitor_setups_.erase(vdb_id);
  // Dropping the entry also cancels a planned restart: if RestartMonitor_ is already waiting for
  // the lock, it finds no entry and returns.
  monitor_restarts_.erase(vdb_id);
  return true;
}

// A one-way switch. Until all stubs are held it returns false and changes nothing, so the caller
// has to try again. Once it is on, further calls return true without setting the monitors up a
// second time.
bool TarkDbClient::EnableMonitorSessionCreation() {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  if (setup_monitors_on_connect_) return true;
  if (!AllStubsHeld()) return false;
  setup_monitors_on_connect_ = true;
  SetupMonitors();
  return true;
}

// The server hears of a type just when its first module arrives or its last one leaves. If modules
// 7 and 9 add the same statement, one add is sent; when 7 removes it nothing is sent, and when 9
// does the remove goes out. Removals are handled before additions, so a type's sole module can
// swap its statement for a different one in one call.
bool TarkDbClient::ConfigureMonitor(const std::list<MonitorStatementMsg>& add,
                                    const std::list<MonitorStatementMsg>& remove, uint32_t module_id,
                                    uint16_t vdb_id) {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  ConfigureMonitorRequestMsg request;
  if (vdb_id != 1 && !HasMonitorSession(vdb_id)) return NoSession(vdb_id);

  for (const MonitorStatementMsg& statement : remove) {
    if (!statement.has_statement()) {
      KOVA_TARKDB_LOG(kova::log_level::kError).tag("TDB105").put("MonitorStatementMsg is missing StatementMsg");
      return false;
    }
    auto statements = monitor_statements_.find(vdb_id);
    if (statements == monitor_statements_.end()) {
      KOVA_TARKDB_LOG(kova::log_level::kError)
          .tag("TDB106")
          .put("No existing monitor found for the given vdb_id %u", static_cast<unsigned>(vdb_id));
      return false;
    }
    const int type = statement.statement().object_type();
    const std::string name = ObjectTypeName(type);
    auto stored = statements->second.find(type);
    if (stored == statements->second.end()) {
      KOVA_TARKDB_LOG(kova::log_level::kError)
          .tag("TDB107")
          .put("No existing monitor found for the given object type: %s", name.c_str());
      return false;
    }
    // Statements are compared by their serialized bytes, so the caller must pass exactly what is
    // stored, including any where clauses that UpdateMonitor has changed since.
    if (stored->second != statement.SerializeAsString()) {
      KOVA_TARKDB_LOG(kova::log_level::kError)
          .tag("TDB108")
          .put("MonitorStatementMsg for object_type: %s does not match any existing monitor", name.c_str());
      return false;
    }
    auto modules = monitor_modules_.find(vdb_id);
    if (modules == monitor_modules_.end()) {
      KOVA_TARKDB_LOG(kova::log_level::kError)
          .tag("TDB109")
          .put("No module ids found for the given vdb_id %u", static_cast<unsigned>(vdb_id));
      return false;
    }
    auto set = modules->second.find(type);
    if (set == modules->second.end()) {
      KOVA_TARKDB_LOG(kova::log_level::kError)
          .tag("TDB110")
          .put("No module ids associated with the given object type: %s", name.c_str());
      return false;
    }
    if (set->second.count(module_id) == 0) {
      KOVA_TARKDB_LOG(kova::log_level::kError)
          .tag("TDB110")
          .put("No module id %u associated with the given object type: %s", module_id, name.c_str());
      return false;
    }
    set->second.erase(module_id);
    // Other modules still want the type, so its statement stays and the server is not told.
    if (!set->second.empty()) continue;
    // The last interested module has left: the server stops monitoring the type.
    statements->second.erase(stored);
    // Emptied inner tables are removed as well, so a VDb found in the outer table has at least one
    // statement at this point. The iterators are invalid afterwards, which is why each pass looks
    // the VDb up again.
    if (statements->second.empty()) monitor_statements_.erase(statements);
    modules->second.erase(set);
    if (modules->second.empty()) monitor_modules_.erase(modules);
    *request.add_remove() = statement;
  }

  for (const MonitorStatementMsg& statement : add) {
    if (!statement.has_statement()) {
      KOVA_TARKDB_LOG(kova::log_level::kError).tag("TDB105").put("MonitorStatementMsg is missing StatementMsg");
      return false;
    }
    const int type = statement.statement().object_type();
    const std::string bytes = statement.SerializeAsString();
    auto& statements = monitor_statements_[vdb_id];
    auto stored = statements.find(type);
    if (stored != statements.end()) {
      // A VDb holds one statement per object type, shared by all its modules. A second module may
      // join with identical bytes; a different statement for the same type is refused.
      if (stored->second != bytes) {
        KOVA_TARKDB_LOG(kova::log_level::kError)
            .tag("TDB111")
            .put("An existing monitor for the object type: %s with different MonitorStatementMsg already exists",
                 ObjectTypeName(type).c_str());
        return false;
      }
    } else {
      statements[type] = bytes;
      *request.add_add() = statement;
    }
    monitor_modules_[vdb_id][type].insert(module_id);
  }

  // Still a success when nothing can be sent yet: the tables already hold the change, and
  // SetupMonitor builds its request from them.
  if (!AllStubsHeld() || !setup_monitors_on_connect_ || !HasMonitorSession(vdb_id) || SchemaGateHolds()) return true;
  if (check_server_schema_) {
    LeaveOutUnknownTypes(request.mutable_add());
    LeaveOutUnknownTypes(request.mutable_remove());
  }
  // The request may be empty here, either because just the module sets changed or because the
  // schema filter took out everything, and then no call is made.
  if (request.add_size() > 0 || request.remove_size() > 0) SendConfigureMonitor(&request, vdb_id);
  return true;
}

// The tables keep such statements; the next Monitor set-up drops them with its own line.
void TarkDbClient::LeaveOutUnknownTypes(google::protobuf::RepeatedPtrField<MonitorStatementMsg>* statements) {
  // Compacts the list in place, with kept as the next slot for a supported type. For [A, x, B]
  // with x unsupported, B is swapped into slot 1, kept ends at 2, and the final DeleteSubrange(2,
  // 1) drops x.
  int kept = 0;
  for (int i = 0; i < statements->size(); ++i) {
    const int type = statements->Get(i).statement().object_type();
    if (!IsObjectInServerSchema(static_cast<ObjectType>(type))) {
      KOVA_TARKDB_LOG(kova::log_level::kDebug)
          .put("Leaving object type %s out of ConfigureMonitor as server schema does not support it",
               ObjectTypeName(type).c_str());
      continue;
    }
    if (kept != i) statements->SwapElements(kept, i);
    ++kept;
  }
  statements->DeleteSubrange(kept, statements->size() - kept);
}

bool TarkDbClient::UpdateMonitor(const std::list<MonitorStatementUpdateMsg>& updates, uint16_t vdb_id) {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  ConfigureMonitorRequestMsg request;
  // Changed statements are collected here and reach the table after every update has passed its
  // checks, so a call that returns false leaves the stored statements as they were.
  boost::unordered_map<int, std::string> staged;
  if (vdb_id != 1 && !HasMonitorSession(vdb_id)) return NoSession(vdb_id);
  auto statements = monitor_statements_.find(vdb_id);
  if (statements == monitor_statements_.end()) {
    KOVA_TARKDB_LOG(kova::log_level::kError)
        .tag("TDB106")
        .put("No existing monitor found for the given vdb_id %u", static_cast<unsigned>(vdb_id));
    return false;
  }
  for (const MonitorStatementUpdateMsg& update : updates) {
    const int type = update.object_type();
    const std::string name = ObjectTypeName(type);
    auto stored = statements->second.find(type);
    if (stored == statements->second.end()) {
      KOVA_TARKDB_LOG(kova::log_level::kError)
          .tag("TDB112")
          .put("Monitor for the object type: %s not found", name.c_str());
      return false;
    }
    // From the table, not from what this call staged: a later update of the same type wins.
    MonitorStatementMsg statement;
    statement.ParseFromString(stored->second);
    google::protobuf::RepeatedPtrField<WhereMsg>* where = statement.mutable_statement()->mutable_where();
    for (const WhereMsg& clause : update.remove_where()) {
      const std::string bytes = clause.SerializeAsString();
      // Clauses have no id of their own, so one is found by comparing serialized bytes; -1 means
      // no match, which refuses the whole call.
      int found = -1;
      for (int i = 0; i < where->size(); ++i) {
        if (where->Get(i).SerializeAsString() == bytes) {
          found = i;
          break;
        }
      }
      if (found < 0) {
        KOVA_TARKDB_LOG(kova::log_level::kError)
            .tag("TDB113")
            .put("Where clause (%s) for the object type: %s not found", clause.ShortDebugString().c_str(),
                 name.c_str());
        return false;
      }
      // The last clause takes the place of the removed one.
      if (found != where->size() - 1) where->Mutable(found)->CopyFrom(where->Get(where->size() - 1));
      where->RemoveLast();
    }
    // Additions are checked against the clauses left after the removals, so one update may remove
    // a clause and add it again. Each accepted clause joins the list at once, so a clause given
    // twice in add_where is refused as well.
    for (const WhereMsg& clause : update.add_where()) {
      const std::string bytes = clause.SerializeAsString();
      for (const WhereMsg& existing : *where) {
        if (existing.SerializeAsString() == bytes) {
          KOVA_TARKDB_LOG(kova::log_level::kError)
              .tag("TDB114")
              .put("Existing where clause (%s) for the object type: %s already exists",
                   clause.ShortDebugString().c_str(), name.c_str());
          return false;
        }
      }
      *where->Add() = clause;
    }
    *request.add_update() = update;
    staged[type] = statement.SerializeAsString();
  }
  for (auto& entry : staged) statements->second[entry.first] = std::move(entry.second);
  // If the request cannot go out now, the new clauses still reach the server with the next
  // SetupMonitor, which reads the stored statements.
  if (AllStubsHeld() && HasMonitorSession(vdb_id) && !SchemaGateHolds()) SendConfigureMonitor(&request, vdb_id);
  return true;
}

// The request carries the same monitor id that SetupMonitor sends for this VDb, which ties it to
// that session. stub_ is used without a test, so callers check AllStubsHeld first.
void TarkDbClient::SendConfigureMonitor(ConfigureMonitorRequestMsg* request, uint16_t vdb_id) {
  request->set_monitor_id(boost::uuids::to_string(monitor_ids_[vdb_id]));
  request->set_vdb_id(vdb_id);
  ConfigureMonitorResponseObserver* observer = new ConfigureMonitorResponseObserver();
  // A false result means no call was started, so CallStatus will not come to free the observer.
  if (!stub_->ConfigureMonitor(context_, *request, observer)) delete observer;
}

void TarkDbClient::SetupMonitors() {
  // With no session at all, one is made for VDb 1 if the client is set to have a default session;
  // otherwise there is nothing to start.
  if (monitor_ids_.empty()) {
    if (!default_monitor_session_) return;
    GenerateMonitorId(1);
  }
  // A copy: a set-up never adds sessions, but the walk must not depend on that.
  const boost::unordered_map<uint16_t, boost::uuids::uuid> sessions = monitor_ids_;
  for (const auto& session : sessions) SetupMonitor(session.first, session.second);
}

void TarkDbClient::SetupMonitor(uint16_t vdb_id, const boost::uuids::uuid& monitor_id) {
  // This call supersedes a pending restart.
  auto restart = monitor_restarts_.find(vdb_id);
  // Just the timer goes. The entry keeps its back-off, so delays carry on from earlier refusals
  // until a response resets them, and RestartMonitor_ reads the null timer as a cancelled restart.
  if (restart != monitor_restarts_.end()) restart->second.timer.reset();
  if (SchemaGateHolds()) {
    // Judged against the server's object types once they are known.
    held_monitor_setups_.insert(vdb_id);
    return;
  }
  if (!stub_) return;
  MonitorRequestMsg request;
  request.set_monitor_id(boost::uuids::to_string(monitor_id));
  request.set_vdb_id(vdb_id);
  auto statements = monitor_statements_.find(vdb_id);
  if (statements != monitor_statements_.end()) {
    // The whole table is sent, so changes made while there was no call need no replay. Unsupported
    // types are also erased from the table, so a later ConfigureMonitor can add them afresh.
    for (auto it = statements->second.begin(); it != statements->second.end();) {
      if (check_server_schema_ && !IsObjectInServerSchema(static_cast<ObjectType>(it->first))) {
        KOVA_TARKDB_LOG(kova::log_level::kDebug)
            .put("Removing object type %s from Monitor as server schema does not support it",
                 ObjectTypeName(it->first).c_str());
        it = statements->second.erase(it);
        continue;
      }
      request.add_statements()->ParseFromString(it->second);
      ++it;
    }
  }
  MonitorResponseObserver* observer = new MonitorResponseObserver(shared_from_this(), vdb_id);
  if (!stub_->Monitor(context_, request, observer)) delete observer;
}

void TarkDbClient::DeliverMonitorResponse(uint16_t vdb_id, const MonitorResponseMsg& response) {
  KOVA_TARKDB_LOG(kova::log_level::kDebug).put("Received a monitor response: %s", response.DebugString().c_str());
  // The server took a call of the VDb: a later refusal starts the back-off over.
  auto restart = monitor_restarts_.find(vdb_id);
  if (restart != monitor_restarts_.end()) restart->second.backoff.Reset();
  // Updates go before the barrier because NotifyModules records which modules received one. A
  // barrier in the same response therefore covers the updates that came with it.
  for (const MonitorUpdateMsg& update : response.updates()) NotifyModules(vdb_id, update);
  if (!response.has_barrier() || !response.barrier().barrier()) return;
  // The barrier reaches just the modules that received an update since the last one. If modules 3
  // and 5 are registered and updates went to 3 alone, 3 is called and 5 is not.
  auto pending = pending_barriers_.find(vdb_id);
  auto barriers = barrier_callbacks_.find(vdb_id);
  if (pending == pending_barriers_.end() || barriers == barrier_callbacks_.end()) return;
  // References, not iterators: a callback may add entries for other VDbs (rehashing the outer
  // tables) or register modules here; each module is looked up afresh.
  const ModuleSet& pending_set = pending->second;
  const auto& barrier_map = barriers->second;
  for (uint32_t module_id : pending_set) {
    auto callback = barrier_map.find(module_id);
    if (callback != barrier_map.end()) callback->second();
  }
  // Erased after the loop because pending_set refers to this entry, and by key because a callback
  // may have rehashed the outer table and invalidated the iterator.
  pending_barriers_.erase(vdb_id);
}

// Routes an update by its object type to the modules that asked for that type, then to the
// callback each one registered. An update that no module asked for is dropped without a log line.
void TarkDbClient::NotifyModules(uint16_t vdb_id, const MonitorUpdateMsg& update) {
  auto modules = monitor_modules_.find(vdb_id);
  if (modules == monitor_modules_.end()) return;
  auto set = modules->second.find(update.object_type());
  if (set == modules->second.end()) return;
  auto callbacks = update_callbacks_.find(vdb_id);
  if (callbacks == update_callbacks_.end()) return;
  const ModuleSet& module_set = set->second;
  const auto& callback_map = callbacks->second;
  for (uint32_t module_id : module_set) {
    auto callback = callback_map.find(module_id);
    // A module can have configured a statement without registering a callback. It is passed over
    // and gets no pending barrier either.
    if (callback == callback_map.end()) continue;
    callback->second(update);
    // Being a set, it holds a module once however many updates it receives, so one barrier leads
    // to one barrier callback for it.
    pending_barriers_[vdb_id].insert(module_id);
  }
}

// The status decides what becomes of the session: a new id and a delayed restart, removal, or no
// change. lock_ is taken per case, since the caller holds callback_guard_ alone.
void TarkDbClient::OnMonitorCallStatus(uint16_t vdb_id, const kova::rpc::Status& status) {
  switch (status.code) {
    case kova::rpc::Status::INVALID_ARGUMENT: {
      boost::lock_guard<boost::recursive_mutex> lock(*lock_);
      // The new id is stored before the restart is planned. RestartMonitor_ reads the id when the
      // timer fires, so the new call goes out under it.
      GenerateMonitorId(vdb_id);
      if (stub_) ScheduleMonitorRestart(vdb_id);
      break;
    }
    case kova::rpc::Status::ABORTED:
      // Here the session ends for good: its registrations and statements go with it, and modules
      // must add the session and register again to get updates.
      RemoveMonitorSession(vdb_id);
      break;
    case kova::rpc::Status::INTERNAL: {
      boost::lock_guard<boost::recursive_mutex> lock(*lock_);
      // Listeners see a disconnect followed at once by a connect, although nothing here touches
      // the channel itself.
      NotifyChannelStatus(false);
      NotifyChannelStatus(true);
      GenerateMonitorId(vdb_id);
      if (stub_) ScheduleMonitorRestart(vdb_id);
      break;
    }
    default:
      // The session keeps its id; the next CONNECTED starts its call again.
      break;
  }
}

// A server that keeps refusing the call must not see it again at once, over and over.
void TarkDbClient::ScheduleMonitorRestart(uint16_t vdb_id) {
  // The entry is created at the first refusal and then reused, so NextDelay continues from the
  // refusals before it instead of starting over.
  auto restart = monitor_restarts_.find(vdb_id);
  if (restart == monitor_restarts_.end()) {
    restart = monitor_restarts_.emplace(vdb_id, MonitorRestart{ClientBackOff(), boost::shared_ptr<kova::Timer>()}).first;
  }
  const long delay = static_cast<long>(restart->second.backoff.NextDelay().count());
  KOVA_TARKDB_LOG(kova::log_level::kDebug)
      .put("TarkDbClient: restarting the Monitor call of vdb_id %u in %li ms", static_cast<unsigned>(vdb_id), delay);
  // Storing the new timer replaces the earlier one, so a VDb has at most one restart planned. The
  // weak pointer keeps a waiting timer from holding the client alive.
  restart->second.timer =
      timers_->Schedule(std::chrono::milliseconds(delay),
                        boost::bind(&TarkDbClient::RestartMonitor_, boost::weak_ptr<TarkDbClient>(shared_from_this()),
                                    vdb_id));
}

void TarkDbClient::RestartMonitor_(const boost::weak_ptr<TarkDbClient>& weak, uint16_t vdb_id) {
  boost::shared_ptr<TarkDbClient> self = weak.lock();
  if (!self) return;
  boost::lock_guard<boost::recursive_mutex> guard(*self->lock_);
  auto restart = self->monitor_restarts_.find(vdb_id);
  // The timer may have fired while another thread held lock_. A missing entry then means the
  // session was removed, and a null timer that SetupMonitor has run in the meantime; going on
  // would open a second call for the same session.
  if (restart == self->monitor_restarts_.end() || !restart->second.timer) return;
  restart->second.timer.reset();
  auto session = self->monitor_ids_.find(vdb_id);
  // Without the stub the call starts at the next CONNECTED.
  if (session != self->monitor_ids_.end() && self->stub_) self->SetupMonitor(vdb_id, session->second);
}

}  // namespace tarkdb
}  // namespace kova
