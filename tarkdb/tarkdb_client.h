// kova::tarkdb::TarkDbClient: the client of the node's configuration database daemon. One client
// reaches one daemon endpoint through three stubs (data, operations, daemon health) obtained one
// after the other; holding all three is CONNECTED. Modifications are queued until the server
// accepts them (at most one Modify call in flight); reads and VDb calls are one-shot calls.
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

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <boost/chrono.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/tuple/tuple.hpp>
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
  // A hint only: read without the lock.
  bool IsPendingModificationReqEmpty() const;

  // Read under the client lock; for tests and diagnostics.
  State state() const;
  bool HasDataStub() const;
  bool HasOpsStub() const;
  bool HasHealthStub() const;
  size_t PendingModificationEntries() const;

  class ModifyResponseObserver;
  class GetResponseObserver;
  class QueryResponseObserver;
  class CreateVDbResponseObserver;
  class DeleteVDbResponseObserver;
  class GetVDbIdResponseObserver;
  class EchoResponseObserver;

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
  void SendModifyRequest();
  void OnModifyStatus(const kova::rpc::Status& status, const std::list<boost::function<void()>>& callbacks);
  void ResetRetryPolicy();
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

  boost::optional<ostrim::kova::tarkdb::TarkDbOps::Stub> ops_stub_;
  std::string name_;
  kova::net::Endpoint endpoint_;
  kova::rpc::ClientContext context_;
  std::map<uint16_t, boost::uuids::uuid> monitor_ids_;
  kova::uuids::UuidGenerator<kova::policy::threading::Lockless> uuid_generator_;
  kova::TimerFactory& timers_;
  kova::rpc::KovaRpcProvider& rpc_;
  boost::optional<ostrim::kova::tarkdb::TarkDb::Stub> stub_;
  boost::optional<ostrim::kova::daemon::DaemonHealth::Stub> health_stub_;
  boost::shared_ptr<kova::Timer> retry_timer_;
  kova::RetryPolicy stub_retry_policy_;
  std::map<uint16_t, std::map<uint32_t, MonitorUpdateCallback>> update_callbacks_;
  std::map<uint16_t, std::map<uint32_t, MonitorBarrierCallback>> barrier_callbacks_;
  std::vector<ChannelStatusCallback> channel_status_callbacks_;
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
  boost::chrono::seconds version_response_timeout_{300};
  uint64_t object_count_ = 0;
  bool schema_gate_open_ = false;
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
