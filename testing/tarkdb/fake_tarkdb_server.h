// Test stand-in for the configuration database daemon: the TarkDb, TarkDbOps and DaemonHealth
// services on a provider stack of its own, over any endpoint (tcp://127.0.0.1:<port>, unix://).
// It records every request and answers from a script: per method a queue of answers (final
// code, unparsable bytes, a delay, held until released, or no answer at all); Modify answers
// may be held and released later; Monitor calls stay open and stream what a test sends on them
// until the test ends them. Any service may be left out; Stop drops the listener and every
// connection, Start brings the server back on the same endpoint.
//   FakeTarkDbServer server("unix://" + dir + "/tdb.sock");
//   server.Start();
//   server.ScriptModify({13, 0});     // first batch UNAVAILABLE, second SUCCESS
// Threads: the services run on the fake's own user dispatcher; every accessor takes its mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "common/timer.h"

#include "ostrim/kova/daemon.kova.pb.h"
#include "ostrim/kova/tarkdb.kova.pb.h"
#include "ostrim/kova/tarkdb.pb.h"
#include "rpc/server.h"
#include "testing/rpc/provider_stack.h"

namespace kova {
namespace testing {

class FakeTarkDbServer {
 public:
  struct Services {
    bool data = true;
    bool ops = true;
    bool health = true;
  };
  // One scripted answer of a call.
  struct Answer {
    int code = 0;            // final status: 0 answers the response with SUCCESS, any other
                             // code ends the call with that status and no response
    bool silent = false;     // no answer at all; the call stays open
    bool hold = false;       // answered only by ReleaseHeld (with the code given there)
    bool garbage = false;    // with code 0: a response whose bytes no message parses
    int delay_ms = 0;        // answered this long after the request
  };
  // One Monitor call as the server saw it; `index` counts the calls of all VDbs from 0.
  struct MonitorCall {
    size_t index = 0;
    ostrim::kova::tarkdb::MonitorRequestMsg request;
    bool ended = false;
  };
  // One Modify call as the server saw it.
  struct ModifyBatch {
    std::vector<ostrim::kova::tarkdb::ModifyRequestMsg> requests;
    bool client_done = false;
  };

  explicit FakeTarkDbServer(const std::string& endpoint);
  FakeTarkDbServer(const std::string& endpoint, Services services);
  ~FakeTarkDbServer();
  FakeTarkDbServer(const FakeTarkDbServer&) = delete;
  FakeTarkDbServer& operator=(const FakeTarkDbServer&) = delete;

  // Throws what building the server throws (an endpoint in use, ...).
  void Start();
  // Drops the server, its connections and its stack; safe when stopped.
  void Stop();
  bool running() const;
  const std::string& endpoint() const { return endpoint_; }

  // Answers for the coming calls of `method` ("Get", "Query", "CreateVDb", "DeleteVDb",
  // "GetVDbId", "Echo", "GetSchema", "GetSchemaVersion"); a method without a queued answer
  // answers SUCCESS with a response.
  void Script(const std::string& method, const std::vector<Answer>& answers);
  // Final codes of the coming Modify batches (none queued: SUCCESS); kHold (-1) holds the batch
  // unanswered until ReleaseHeldModify, kGarbage (-2) answers bytes no response parses.
  static constexpr int kHold = -1;
  static constexpr int kGarbage = -2;
  void ScriptModify(const std::vector<int>& codes);
  // Answers every held Modify call with `code`; returns how many.
  size_t ReleaseHeldModify(int code);
  // Answers every call of `method` held by an Answer with `hold`, in arrival order: code 0 with
  // the method's response, any other code with that failure. Returns how many.
  size_t ReleaseHeld(const std::string& method, int code);
  size_t held_calls(const std::string& method) const;
  // Texts of the GetSchema (name, schema) and GetSchemaVersion answers.
  void SetSchema(const std::string& name, const std::string& schema);
  void SetSchemaVersion(const std::string& version);
  // Streams `response` on the latest open Monitor call of `vdb_id`; false when there is none.
  bool SendMonitor(uint32_t vdb_id, const ostrim::kova::tarkdb::MonitorResponseMsg& response);
  // Ends the latest open Monitor call of `vdb_id` with `code` (0: SUCCESS); false when none.
  bool EndMonitor(uint32_t vdb_id, int code);
  // Calls of `method` so far (answered or not).
  size_t calls(const std::string& method) const;
  // Objects of each Get and Query response; the id that CreateVDb gives.
  void SetObjects(const std::vector<ostrim::kova::tarkdb::TypedObjectMsg>& objects);
  void SetCreatedVDbId(uint32_t id);

  std::vector<ostrim::kova::tarkdb::GetRequestMsg> gets() const;
  std::vector<ostrim::kova::tarkdb::QueryRequestMsg> queries() const;
  std::vector<ostrim::kova::tarkdb::CreateVDbRequestMsg> creates() const;
  std::vector<ostrim::kova::tarkdb::DeleteVDbRequestMsg> deletes() const;
  std::vector<ostrim::kova::tarkdb::GetVDbIdRequestMsg> vdb_id_requests() const;
  std::vector<std::string> echoes() const;
  std::vector<MonitorCall> monitor_calls() const;
  std::vector<ostrim::kova::tarkdb::ConfigureMonitorRequestMsg> configure_requests() const;
  // Every Modify call in arrival order, those still open included.
  std::vector<ModifyBatch> modify_batches() const;
  size_t modify_calls() const;
  size_t held_modify_calls() const;

 private:
  class DataService;
  class OpsService;
  class HealthService;
  class ModifyObserver;
  friend class DataService;
  friend class OpsService;
  friend class HealthService;
  friend class ModifyObserver;

  Answer NextAnswerLocked(const std::string& method);
  // Releases every call handle and timer kept for a later answer (outside the mutex).
  void DropKeptCalls();
  // Sends `reply(code)` as `answer` says: at once, after its delay, or when released.
  void Dispatch(const std::string& method, const Answer& answer, const std::function<void(int, bool)>& reply);
  struct OpenMonitor {
    uint32_t vdb_id;
    size_t index;
    boost::intrusive_ptr<kova::rpc::CallHandle<ostrim::kova::tarkdb::MonitorResponseMsg>> handle;
  };

  const std::string endpoint_;
  const Services services_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Answer>> answers_;
  std::deque<int> modify_codes_;
  std::vector<ostrim::kova::tarkdb::TypedObjectMsg> objects_;
  uint32_t created_vdb_id_ = 2;
  std::vector<ostrim::kova::tarkdb::GetRequestMsg> gets_;
  std::vector<ostrim::kova::tarkdb::QueryRequestMsg> queries_;
  std::vector<ostrim::kova::tarkdb::CreateVDbRequestMsg> creates_;
  std::vector<ostrim::kova::tarkdb::DeleteVDbRequestMsg> deletes_;
  std::vector<ostrim::kova::tarkdb::GetVDbIdRequestMsg> vdb_id_requests_;
  std::vector<std::string> echoes_;
  std::map<std::string, size_t> calls_;
  std::map<std::string, std::deque<std::function<void(int, bool)>>> held_answers_;
  std::vector<boost::shared_ptr<kova::Timer>> delayed_;
  std::string schema_name_;
  std::string schema_text_;
  std::string schema_version_;
  std::vector<MonitorCall> monitor_calls_;
  std::vector<OpenMonitor> open_monitors_;
  std::vector<ostrim::kova::tarkdb::ConfigureMonitorRequestMsg> configure_requests_;
  std::vector<ModifyBatch> modify_batches_;
  std::vector<boost::intrusive_ptr<kova::rpc::CallHandle<ostrim::kova::tarkdb::ModifyResponseMsg>>> held_;

  std::unique_ptr<DataService> data_;
  std::unique_ptr<OpsService> ops_;
  std::unique_ptr<HealthService> health_;
  std::unique_ptr<ProviderStack> stack_;
  std::unique_ptr<kova::rpc::Server> server_;
};

}  // namespace testing
}  // namespace kova
