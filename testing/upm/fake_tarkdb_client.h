// Test stand-in for the configuration-database client as the profile manager and the demux
// mirror use it: records every registration, monitor configuration and session call, can
// refuse each, reports the current channel state to a new channel callback at once (on the
// caller's thread) and fires channel, update and barrier callbacks on a delivery thread of its
// own. Every Fire* call waits, with a deadline, until the delivery has run. Like the real
// client, it holds a client lock of its own (recursive) around its operations and around every
// callback it runs, so lock-order faults of its users show.
// Threads: any; the records are guarded by one mutex, callbacks run without it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tarkdb/tarkdb_client_interface.h"

namespace kova {
namespace upm {
namespace testing {

class FakeTarkDbClient : public kova::tarkdb::TarkDbClientInterface {
 public:
  struct ConfigureCall {
    std::list<ostrim::kova::tarkdb::MonitorStatementMsg> add;
    std::list<ostrim::kova::tarkdb::MonitorStatementMsg> remove;
    uint32_t module_id = 0;
    uint16_t vdb_id = 0;
  };
  struct Call {
    std::string what;  // "AddChannelStatusCallback", "RegisterMonitorCallback", "ConfigureMonitor",
                       // "AddMonitorSession", "RemoveMonitorSession"
    uint32_t module_id = 0;
    uint16_t vdb_id = 0;
  };

  explicit FakeTarkDbClient(bool connected = false);
  ~FakeTarkDbClient() override;

  // Refusals for the coming calls (false answers; a refused registration is not kept).
  void RefuseRegister(bool refuse);
  void RefuseConfigure(bool refuse);

  // On the delivery thread: every channel callback with `up`.
  void FireChannel(bool up);
  // On the delivery thread: each update to every module registered on `vdb`, then, when
  // `barrier`, the barrier of every module that got one.
  void FireUpdates(uint16_t vdb, const std::vector<ostrim::kova::tarkdb::MonitorUpdateMsg>& updates,
                   bool barrier = true);
  void FireBarrier(uint16_t vdb);
  // The same as FireUpdates without waiting.
  void PostUpdates(uint16_t vdb, const std::vector<ostrim::kova::tarkdb::MonitorUpdateMsg>& updates,
                   bool barrier = true);
  // Posts `task` to the delivery thread without waiting.
  void Post(std::function<void()> task);
  // Waits (with a deadline) until everything posted so far has run.
  bool Drain();

  std::vector<Call> calls() const;
  std::vector<ConfigureCall> configure_calls() const;
  std::vector<uint16_t> added_sessions() const;
  std::vector<uint16_t> removed_sessions() const;
  bool registered(uint32_t module_id, uint16_t vdb_id) const;

  bool RegisterMonitorCallback(uint32_t module_id, const kova::tarkdb::MonitorUpdateCallback& update,
                               const kova::tarkdb::MonitorBarrierCallback& barrier, uint16_t vdb_id) override;
  void AddChannelStatusCallback(const kova::tarkdb::ChannelStatusCallback& callback) override;
  bool AddMonitorSession(uint16_t vdb_id) override;
  bool RemoveMonitorSession(uint16_t vdb_id) override;
  bool EnableMonitorSessionCreation() override { return true; }
  bool ConfigureMonitor(const std::list<ostrim::kova::tarkdb::MonitorStatementMsg>& add,
                        const std::list<ostrim::kova::tarkdb::MonitorStatementMsg>& remove, uint32_t module_id,
                        uint16_t vdb_id) override;
  bool UpdateMonitor(const std::list<ostrim::kova::tarkdb::MonitorStatementUpdateMsg>&, uint16_t) override {
    return false;
  }
  bool GetServerSchemaVersion(const kova::tarkdb::SchemaVersionCallback&) override { return false; }
  bool GetServerSchema(const kova::tarkdb::SchemaCallback&) override { return false; }
  void Modify(const std::list<ostrim::kova::tarkdb::ModifyRequestMsg>&, const kova::tarkdb::ModifyDoneCallback&) override {
  }
  bool Get(const std::list<ostrim::kova::tarkdb::ObjectRequestMsg>&, const kova::tarkdb::ObjectsCallback&,
           uint16_t) override {
    return false;
  }
  bool Query(const ostrim::kova::tarkdb::StatementMsg&, const kova::tarkdb::ObjectsCallback&, uint16_t) override {
    return false;
  }
  bool CreateVDb(const std::string&, const kova::tarkdb::CreateVDbCallback&) override { return false; }
  bool DeleteVDb(const std::string&, const kova::tarkdb::DeleteVDbCallback&, uint16_t) override { return false; }
  bool GetVDbId(const std::string&, const kova::tarkdb::GetVDbIdCallback&) override { return false; }
  bool Echo(const std::string&, const kova::tarkdb::EchoCallback&) override { return false; }
  void Start() override {}

 private:
  struct Module {
    kova::tarkdb::MonitorUpdateCallback update;
    kova::tarkdb::MonitorBarrierCallback barrier;
  };
  void Loop();

  std::recursive_mutex client_lock_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t posted_ = 0;
  size_t done_ = 0;
  bool stop_ = false;
  bool connected_;
  bool refuse_register_ = false;
  bool refuse_configure_ = false;
  std::vector<kova::tarkdb::ChannelStatusCallback> channel_callbacks_;
  std::map<std::pair<uint16_t, uint32_t>, Module> modules_;  // (vdb, module)
  std::vector<Call> calls_;
  std::vector<ConfigureCall> configure_calls_;
  std::vector<uint16_t> added_sessions_;
  std::vector<uint16_t> removed_sessions_;
  std::thread thread_;
};

}  // namespace testing
}  // namespace upm
}  // namespace kova
