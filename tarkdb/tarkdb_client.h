// kova::tarkdb::TarkDbClient: the client of the node's configuration database daemon. One client
// reaches one daemon endpoint through three stubs (data, operations, daemon health) obtained one
// after the other; holding all three is CONNECTED. Modifications are queued until the server
// accepts them (at most one Modify call in flight); reads and VDb calls are one-shot calls.
// Modules follow tables per VDb: each registers update and barrier callbacks and names object
// types in monitor statements; the statements of all modules of a VDb share one monitor session
// (one Monitor call). With the schema check on, each CONNECTED first learns the server's object
// count (the schema gate); object types above it are never sent.
// Failures: operations return false when the stub they need is not held, then nothing is sent
// and the callback is never called; a server verdict that a batch of modifications is an invalid
// client request ends the process (exit status 1, after a level-2 line tagged TDB100).
// Threads: stub results, retry timers, stream-down events and modify answers run on the
// provider's user dispatcher and timer factory under the client lock (after the callback guard);
// channel-status and modify-done callbacks run with these locks held and may call the client
// again on the same thread. One-shot answers are delivered without any lock. Start blocks until
// CONNECTED: never call it on a thread the user dispatcher needs, nor holding the lock passed in.
// Own the client by boost::shared_ptr; a lock passed in must outlive the client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/tuple/tuple.hpp>
#include <boost/unordered_map.hpp>
#include <boost/unordered_set.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/weak_ptr.hpp>

#include "common/retry_policy.h"
#include "common/timer.h"
#include "metrics/counters.h"
#include "metrics/metric.h"
#include "metrics/metric_key.h"
#include "net/endpoint.h"
#include "ostrim/kova/daemon.kova.pb.h"
#include "ostrim/kova/tarkdb.kova.pb.h"
#include "ostrim/kova/tarkdb.pb.h"
#include "rpc/call_api.h"
#include "rpc/close_reason.h"
#include "rpc/context.h"
#include "rpc/kova_rpc_provider.h"
#include "rpc/stub_factory.h"
#include "rpc/uuid_generator.h"
#include "tarkdb/tarkdb_client_interface.h"

namespace kova {
class AsioKovaProvider;

namespace tarkdb {

class TarkDbClient : public TarkDbClientInterface, public boost::enable_shared_from_this<TarkDbClient> {
 public:
  enum State {
    NONE = 0,
    INIT = 1,
    CONNECTING = 2,
    REQUEST_OPS_STUB = 3,
    REQUEST_DAEMON_HEALTH_STUB = 4,
    CONNECTED = 5,
    DISCONNECTED = 6,
    ERROR = 7,
  };

  // requests, done callbacks, send status (true while the entry is the batch in flight).
  typedef boost::tuple<std::list<ostrim::kova::tarkdb::ModifyRequestMsg>, std::list<boost::function<void()>>, bool>
      ModifyQueueEntry;
  // Told the object type of a modification dropped for its version constraint.
  typedef boost::function<void(const ostrim::kova::tarkdb::ObjectType&)> VersionConstraintCallback;

  // `lock` null: the client owns a lock of its own. Throws the threading library's resource
  // error, or std::runtime_error when the metric key holds a value of another type.
  TarkDbClient(const std::string& name, const kova::net::Endpoint& endpoint, kova::AsioKovaProvider& provider,
               boost::recursive_mutex* lock, bool default_monitor_session, bool setup_monitors_on_connect,
               bool check_server_schema);
  ~TarkDbClient() override;
  TarkDbClient(const TarkDbClient&) = delete;
  TarkDbClient& operator=(const TarkDbClient&) = delete;

  bool RegisterMonitorCallback(uint32_t module_id, const MonitorUpdateCallback& update,
                               const MonitorBarrierCallback& barrier, uint16_t vdb_id) override;
  void AddChannelStatusCallback(const ChannelStatusCallback& callback) override;
  bool AddMonitorSession(uint16_t vdb_id) override;
  bool RemoveMonitorSession(uint16_t vdb_id) override;
  bool EnableMonitorSessionCreation() override;
  bool ConfigureMonitor(const std::list<ostrim::kova::tarkdb::MonitorStatementMsg>& add,
                        const std::list<ostrim::kova::tarkdb::MonitorStatementMsg>& remove, uint32_t module_id,
                        uint16_t vdb_id) override;
  bool UpdateMonitor(const std::list<ostrim::kova::tarkdb::MonitorStatementUpdateMsg>& updates,
                     uint16_t vdb_id) override;
  bool GetServerSchemaVersion(const SchemaVersionCallback& callback) override;
  bool GetServerSchema(const SchemaCallback& callback) override;
  void Modify(const std::list<ostrim::kova::tarkdb::ModifyRequestMsg>& requests,
              const ModifyDoneCallback& done) override;
  bool Get(const std::list<ostrim::kova::tarkdb::ObjectRequestMsg>& objects, const ObjectsCallback& callback,
           uint16_t vdb_id) override;
  bool Query(const ostrim::kova::tarkdb::StatementMsg& statement, const ObjectsCallback& callback,
             uint16_t vdb_id) override;
  bool CreateVDb(const std::string& name, const CreateVDbCallback& callback) override;
  bool DeleteVDb(const std::string& name, const DeleteVDbCallback& callback, uint16_t vdb_id) override;
  bool GetVDbId(const std::string& name, const GetVDbIdCallback& callback) override;
  bool Echo(const std::string& text, const EchoCallback& callback) override;
  // Blocks until CONNECTED (returns at once, after a warning, when already started).
  void Start() override;

  // Starts connecting without waiting.
  void StartAsync();

  // With the schema check on: modifications of `type` need the server's schema version to reach
  // `version` at every position; a dropped one is reported to `callback`. False (and the first
  // kept) when the type already has a constraint.
  bool SetVersionConstraint(ostrim::kova::tarkdb::ObjectType type, const std::string& version,
                            const VersionConstraintCallback& callback);
  // Time-out of both schema requests, from the next CONNECTED on (300 s at first).
  void SetVersionResponseTimeout(std::chrono::seconds timeout);
  // A hint only: read without the lock.
  bool IsPendingModificationReqEmpty() const;

  // Read under the client lock; for tests and diagnostics.
  State state() const;
  bool HasDataStub() const;
  bool HasOpsStub() const;
  bool HasHealthStub() const;
  size_t PendingModificationEntries() const;
  int32_t object_count() const;
  bool schema_gate_open() const;

  class ModifyResponseObserver;
  class GetResponseObserver;
  class QueryResponseObserver;
  class CreateVDbResponseObserver;
  class DeleteVDbResponseObserver;
  class GetVDbIdResponseObserver;
  class EchoResponseObserver;
  class MonitorResponseObserver;
  class ConfigureMonitorResponseObserver;
  class GetSchemaResponseObserver;
  class GetSchemaVersionResponseObserver;

 private:
  friend struct TarkDbClientTestAccess;

  void ChangeState(State target);
  void OnExit(State state);
  void OnEnter(State state);
  void RequestStub();
  void RequestOpsStub();
  void RequestDaemonHealthStub();
  void SetStub(const boost::optional<ostrim::kova::tarkdb::TarkDb::Stub>& stub, kova::rpc::StubCreationStatus status);
  void SetOpsStub(const boost::optional<ostrim::kova::tarkdb::TarkDbOps::Stub>& stub,
                  kova::rpc::StubCreationStatus status);
  void SetDaemonHealthStub(const boost::optional<ostrim::kova::daemon::DaemonHealth::Stub>& stub,
                           kova::rpc::StubCreationStatus status);
  void NotifyChannelStatus(bool up);
  void DropDataStubWatch();
  void SetupMonitorsAndSendModify();
  void SetupMonitors();
  void SetupMonitor(uint16_t vdb_id, const boost::uuids::uuid& monitor_id);
  void GenerateMonitorId(uint16_t vdb_id);
  bool HasMonitorSession(uint16_t vdb_id) const { return monitor_ids_.count(vdb_id) != 0; }
  bool AllStubsHeld() const { return stub_ && ops_stub_ && health_stub_; }
  // With the schema check on, nothing is judged against the server's object types before the gate
  // opens: monitor set-ups and the modify queue wait for it.
  bool SchemaGateHolds() const { return check_server_schema_ && !schema_gate_open_; }
  void SendConfigureMonitor(ostrim::kova::tarkdb::ConfigureMonitorRequestMsg* request, uint16_t vdb_id);
  // With the gate open: drops the statements of object types the server does not know.
  void LeaveOutUnknownTypes(google::protobuf::RepeatedPtrField<ostrim::kova::tarkdb::MonitorStatementMsg>* statements);
  void DeliverMonitorResponse(uint16_t vdb_id, const ostrim::kova::tarkdb::MonitorResponseMsg& response);
  void NotifyModules(uint16_t vdb_id, const ostrim::kova::tarkdb::MonitorUpdateMsg& update);
  void OnMonitorCallStatus(uint16_t vdb_id, const kova::rpc::Status& status);
  // Starts the VDb's Monitor call again after the next delay of its back-off.
  void ScheduleMonitorRestart(uint16_t vdb_id);
  void SendModifyRequest();
  void ModifyMsgVersionCheck(std::list<ostrim::kova::tarkdb::ModifyRequestMsg>* requests);
  void GetServerSchemaAndVersion();
  void TarkDbServerSchemaResponseHandler(const std::string& name, const std::string& schema,
                                         const kova::rpc::Status& status);
  void TarkDbServerSchemaVersionHandler(const std::string& version, const kova::rpc::Status& status);
  void GetServerSchemaTimeoutHandler();
  void GetServerSchemaVersionTimeoutHandler();
  bool CheckSchemaCallbackStates();
  bool CheckServerSchemaState();
  bool CheckServerSchemaVersionState();
  void PreProcessServerSchema();
  bool IsObjectInServerSchema(const ostrim::kova::tarkdb::ObjectType& type);
  bool CheckVersionConstraint(ostrim::kova::tarkdb::ObjectType type);
  void OnModifyStatus(const kova::rpc::Status& status, const std::list<boost::function<void()>>& callbacks);
  void ResetRetryPolicy();
  // The client's back-off: 100 ms doubling up to 5000 ms, never giving up.
  static kova::RetryPolicy ClientBackOff();
  // Schedules the next stub request after a failure; the line names the failed stub.
  void ScheduleRetry(void (*trampoline)(const boost::weak_ptr<TarkDbClient>&), const char* format,
                     kova::LibraryLogLevel level);
  template <class Stub>
  void StartStubCreator(const boost::function<void(const boost::optional<Stub>&, kova::rpc::StubCreationStatus)>& cb);
  void AdjustPendingMetric(int64_t delta);
  void SetPendingMetric(uint64_t value);

  static void RequestStub_(const boost::weak_ptr<TarkDbClient>& weak);
  static void RequestOpsStub_(const boost::weak_ptr<TarkDbClient>& weak);
  static void RequestDaemonHealthStub_(const boost::weak_ptr<TarkDbClient>& weak);
  static void SetStub_(const boost::weak_ptr<TarkDbClient>& weak,
                       const boost::optional<ostrim::kova::tarkdb::TarkDb::Stub>& stub,
                       kova::rpc::StubCreationStatus status);
  static void SetOpsStub_(const boost::weak_ptr<TarkDbClient>& weak,
                          const boost::optional<ostrim::kova::tarkdb::TarkDbOps::Stub>& stub,
                          kova::rpc::StubCreationStatus status);
  static void SetDaemonHealthStub_(const boost::weak_ptr<TarkDbClient>& weak,
                                   const boost::optional<ostrim::kova::daemon::DaemonHealth::Stub>& stub,
                                   kova::rpc::StubCreationStatus status);
  static void OnRpcStreamDown_(const boost::weak_ptr<TarkDbClient>& weak, kova::rpc::CloseReason reason);
  static void RestartMonitor_(const boost::weak_ptr<TarkDbClient>& weak, uint16_t vdb_id);
  static void SchemaAnswer_(const boost::weak_ptr<TarkDbClient>& weak, const std::string& name,
                            const std::string& schema, const kova::rpc::Status& status);
  static void SchemaVersionAnswer_(const boost::weak_ptr<TarkDbClient>& weak, const std::string& version,
                                   const kova::rpc::Status& status);
  static void SchemaTimeout_(const boost::weak_ptr<TarkDbClient>& weak);
  static void SchemaVersionTimeout_(const boost::weak_ptr<TarkDbClient>& weak);

  typedef boost::unordered_set<uint32_t> ModuleSet;

  boost::optional<ostrim::kova::tarkdb::TarkDbOps::Stub> ops_stub_;
  std::string name_;
  kova::net::Endpoint endpoint_;
  kova::rpc::ClientContext context_;
  boost::unordered_map<uint16_t, boost::uuids::uuid> monitor_ids_;
  kova::uuids::UuidGenerator<kova::policy::threading::Lockless> uuid_generator_;
  kova::TimerFactory* timers_;
  kova::rpc::KovaRpcProvider& rpc_;
  boost::optional<ostrim::kova::tarkdb::TarkDb::Stub> stub_;
  boost::optional<ostrim::kova::daemon::DaemonHealth::Stub> health_stub_;
  boost::shared_ptr<kova::Timer> retry_timer_;
  kova::RetryPolicy stub_retry_policy_;
  boost::unordered_map<uint16_t, boost::unordered_map<uint32_t, MonitorUpdateCallback>> update_callbacks_;
  boost::unordered_map<uint16_t, boost::unordered_map<uint32_t, MonitorBarrierCallback>> barrier_callbacks_;
  std::vector<ChannelStatusCallback> channel_status_callbacks_;
  // Per VDb, per object type: the statement's serialized bytes, and the modules that asked for it.
  boost::unordered_map<uint16_t, boost::unordered_map<int, std::string>> monitor_statements_;
  boost::unordered_map<uint16_t, boost::unordered_map<int, ModuleSet>> monitor_modules_;
  boost::unordered_map<uint16_t, ModuleSet> pending_barriers_;
  // VDbs whose Monitor call was held back while the schema gate was closed.
  std::set<uint16_t> held_monitor_setups_;
  // Per VDb: the back-off of Monitor calls the server refused (reset by a response) and the
  // pending restart.
  struct MonitorRestart {
    kova::RetryPolicy backoff;
    boost::shared_ptr<kova::Timer> timer;
  };
  boost::unordered_map<uint16_t, MonitorRestart> monitor_restarts_;
  std::list<ModifyQueueEntry> pending_modification_requests;
  uint64_t pending_count_ = 0;
  boost::intrusive_ptr<kova::metrics::MetricKey> pending_key_;
  kova::metrics::Metric<kova::metrics::UnitCounterT<uint64_t>> pending_metric_;
  boost::recursive_mutex* lock_;
  bool own_lock_;
  boost::recursive_mutex callback_guard_;
  bool default_monitor_session_;
  bool setup_monitors_on_connect_;
  boost::condition_variable_any start_condition_;
  boost::mutex start_mutex_;
  bool check_server_schema_;
  std::atomic<std::chrono::seconds> version_response_timeout_{std::chrono::seconds(300)};
  // 0 not asked, 1 asked, 2 answered, 3 timed out.
  int schema_callback_state_ = 0;
  int schema_version_callback_state_ = 0;
  bool schema_call_free_ = true;
  bool version_call_free_ = true;
  std::string schema_text_;
  std::string server_schema_version_;
  boost::shared_ptr<kova::Timer> schema_timer_;
  boost::shared_ptr<kova::Timer> version_timer_;
  boost::unordered_map<int, std::pair<std::string, VersionConstraintCallback>> version_constraints_;
  bool schema_gate_open_ = false;
  // The highest object type the server knows; 0 until learnt.
  int32_t object_count_ = 0;
  // Counts CONNECTED entries, so Start also wakes when the connection was lost again meanwhile.
  uint64_t connected_entries_ = 0;
  State state_ = INIT;
  State next_state_ = NONE;
};

const char* to_string(TarkDbClient::State state);

// Removes element `index` of `modifications`, the others keeping their order.
void RemoveModifyMsg(int index, google::protobuf::RepeatedPtrField<ostrim::kova::tarkdb::ModifyMsg>* modifications);
// Drops the first id equal to `vdb_id` (the last id takes its place).
void RemoveVDbFromRepeatedField(uint32_t vdb_id, google::protobuf::RepeatedField<uint32_t>* ids);
// The enumerator name of an object type, or its decimal number when it has none.
std::string ObjectTypeName(int type);

}  // namespace tarkdb
}  // namespace kova
