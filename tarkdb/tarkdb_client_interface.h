// kova::tarkdb::TarkDbClientInterface: what consumers of the configuration database client call
// (workflow tracing, the profile manager, the SmartNIC demux mirror), and the callback types
// they register. Operations returning bool answer true when the request was sent or the change
// accepted.
// Threads: any thread; callbacks run on the provider's user dispatcher (see TarkDbClient).
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include <boost/function.hpp>

#include "ostrim/kova/tarkdb.pb.h"
#include "rpc/status.h"

namespace kova {
namespace tarkdb {

// true when the client becomes connected, false when it stops being connected.
typedef boost::function<void(bool)> ChannelStatusCallback;
typedef boost::function<void(const ostrim::kova::tarkdb::MonitorUpdateMsg&)> MonitorUpdateCallback;
typedef boost::function<void()> MonitorBarrierCallback;

typedef boost::function<void(const std::string&, const kova::rpc::Status&)> SchemaVersionCallback;
typedef boost::function<void(const std::string&, const std::string&, const kova::rpc::Status&)> SchemaCallback;
typedef boost::function<void()> ModifyDoneCallback;
typedef boost::function<void(const std::list<ostrim::kova::tarkdb::TypedObjectMsg>&, const kova::rpc::Status&)>
    ObjectsCallback;
typedef boost::function<void(uint32_t, const kova::rpc::Status&)> CreateVDbCallback;
typedef boost::function<void(const kova::rpc::Status&)> DeleteVDbCallback;
typedef boost::function<void(const std::list<ostrim::kova::tarkdb::VDbMsg>&, const kova::rpc::Status&)>
    GetVDbIdCallback;
typedef boost::function<void(const std::string&, const kova::rpc::Status&)> EchoCallback;

class TarkDbClientInterface {
 public:
  virtual ~TarkDbClientInterface() {}

  virtual bool RegisterMonitorCallback(uint32_t module_id, const MonitorUpdateCallback& update,
                                       const MonitorBarrierCallback& barrier, uint16_t vdb_id) = 0;
  virtual void AddChannelStatusCallback(const ChannelStatusCallback& callback) = 0;
  virtual bool AddMonitorSession(uint16_t vdb_id) = 0;
  virtual bool RemoveMonitorSession(uint16_t vdb_id) = 0;
  virtual bool EnableMonitorSessionCreation() = 0;
  virtual bool ConfigureMonitor(const std::list<ostrim::kova::tarkdb::MonitorStatementMsg>& add,
                                const std::list<ostrim::kova::tarkdb::MonitorStatementMsg>& remove,
                                uint32_t module_id, uint16_t vdb_id) = 0;
  virtual bool UpdateMonitor(const std::list<ostrim::kova::tarkdb::MonitorStatementUpdateMsg>& updates,
                             uint16_t vdb_id) = 0;
  virtual bool GetServerSchemaVersion(const SchemaVersionCallback& callback) = 0;
  virtual bool GetServerSchema(const SchemaCallback& callback) = 0;
  virtual void Modify(const std::list<ostrim::kova::tarkdb::ModifyRequestMsg>& requests,
                      const ModifyDoneCallback& done) = 0;
  virtual bool Get(const std::list<ostrim::kova::tarkdb::ObjectRequestMsg>& objects, const ObjectsCallback& callback,
                   uint16_t vdb_id) = 0;
  virtual bool Query(const ostrim::kova::tarkdb::StatementMsg& statement, const ObjectsCallback& callback,
                     uint16_t vdb_id) = 0;
  virtual bool CreateVDb(const std::string& name, const CreateVDbCallback& callback) = 0;
  virtual bool DeleteVDb(const std::string& name, const DeleteVDbCallback& callback, uint16_t vdb_id) = 0;
  virtual bool GetVDbId(const std::string& name, const GetVDbIdCallback& callback) = 0;
  virtual bool Echo(const std::string& text, const EchoCallback& callback) = 0;
  virtual void Start() = 0;
};

}  // namespace tarkdb
}  // namespace kova
