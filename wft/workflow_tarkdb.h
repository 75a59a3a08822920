// kova::wft::WorkflowTarkdb: makes a daemon's tracing follow the global configuration object of
// the configuration database. It follows VDb 1 as module 209999 for object type 136, turns each
// update into a TraceConfig and applies it through WorkflowUtil::Init, or switches tracing off
// through WorkflowUtil::Destroy when the settings are gone or disabled.
// Failures: updates of the invalid type, objects that do not parse and unusable granular entries
// are reported (component "wft") and change nothing; settings the facade refuses keep tracing as
// it was.
// Threads: the callbacks run where the client delivers monitor updates (its dispatcher, its locks
// held); they reach the facade's follower in force when it follows the delivering client, so a
// released follower is never called. Own it by boost::shared_ptr (WorkflowUtil::Init(client,
// service) does).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "ostrim/kova/tarkdb.pb.h"
#include "tarkdb/tarkdb_client.h"

namespace kova {
namespace wft {

class WorkflowTarkdb : public boost::enable_shared_from_this<WorkflowTarkdb> {
 public:
  static constexpr uint32_t WORKFLOW_TRACE_MODULE_ID = 209999;
  static constexpr uint16_t WORKFLOW_TRACE_VDB_ID = 1;
  static constexpr int WORKFLOW_TRACE_OBJECT_TYPE = 136;  // the global configuration object
  // Workflow names of the database -> the internal root span names daemons open.
  static const std::map<std::string, std::string> root_span_str_table_;

  explicit WorkflowTarkdb(const std::string& service);
  WorkflowTarkdb(const boost::shared_ptr<kova::tarkdb::TarkDbClient>& client, const std::string& service);
  ~WorkflowTarkdb();
  WorkflowTarkdb(const WorkflowTarkdb&) = delete;
  WorkflowTarkdb& operator=(const WorkflowTarkdb&) = delete;

  // Registers the module's callbacks with the client (they deliver to the facade's follower of
  // that client); needs the client.
  void Start();
  void RegisterMonitorCB();
  void MonitorUpdateCB(const ostrim::kova::tarkdb::MonitorUpdateMsg& msg);
  void MonitorBarrierCB();
  void UpdateTracerConfig(const ostrim::kova::tarkdb::MonitorUpdateMsg& msg);

  const boost::shared_ptr<kova::tarkdb::TarkDbClient>& client() const { return db_client_; }

 private:
  static void UpdateCurrent_(const kova::tarkdb::TarkDbClient* client, const ostrim::kova::tarkdb::MonitorUpdateMsg& msg);
  static void BarrierCurrent_(const kova::tarkdb::TarkDbClient* client);

  std::string service_;
  boost::shared_ptr<kova::tarkdb::TarkDbClient> db_client_;
};

}  // namespace wft
}  // namespace kova
