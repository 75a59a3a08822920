// Server schema and version gating of the configuration database client: on each CONNECTED
// with the schema check on, the server's schema text and version are asked for; the object
// count they give opens the gate that holds back monitors, channel-status callbacks and the
// modify queue, and object types above it are dropped from monitor statements and batches.
#include <memory>

#include <boost/bind/bind.hpp>
#include <boost/thread/lock_guard.hpp>

#include "tarkdb/log.h"
#include "tarkdb/schema_text.h"
#include "tarkdb/tarkdb_client.h"

namespace kova {
namespace tarkdb {

using namespace ostrim::kova::tarkdb;

namespace {
// Object count by the first five characters of the server's schema version text.
const struct {
  const char* release;
  // The highest object type accepted for the release, itself included; see IsObjectInServerSchema.
  int32_t count;
} kReleases[] = {
    {"3.0.0", 178}, {"3.0.1", 178}, {"3.0.2", 179}, {"3.0.3", 179}, {"3.1.0", 187},
    {"3.1.1", 188}, {"3.1.2", 188}, {"3.1.3", 188}, {"3.2.0", 217},
};

// The object type a modification's part names; 0 when it has none.
int ModifyObjectType(const ModifyMsg& modify) {
  // Put, delete and copy name the type in the object they carry, flush and patch in the message
  // itself. The 0 for a modification without a part lies below each count in kReleases, so with
  // such a count the schema test keeps it.
  switch (modify.part_case()) {
    case ModifyMsg::kPutMsg: return modify.put_msg().object().object_type();
    case ModifyMsg::kFlushMsg: return modify.flush_msg().object_type();
    case ModifyMsg::kPatchMsg: return modify.patch_msg().object_type();
    case ModifyMsg::kDeleteMsg: return modify.delete_msg().object().object_type();
    case ModifyMsg::kCopyMsg: return modify.copy_msg().object().object_type();
    case ModifyMsg::PART_NOT_SET: break;
  }
  return 0;
}
}  // namespace

// The schema observers own themselves (their calls may outlive the client): each frees its
// call-free flag through the weak pointer, calls back and deletes itself in CallStatus.
class TarkDbClient::GetSchemaVersionResponseObserver : public kova::rpc::CallObserver<GetSchemaVersionResponseMsg> {
 public:
  // The weak pointer lets the client be destroyed while the call is open. An empty callback is
  // accepted here, unlike in the one-shot reads, and is tested for in CallStatus.
  GetSchemaVersionResponseObserver(const boost::weak_ptr<TarkDbClient>& client, const SchemaVersionCallback& callback)
      : client_(client), callback_(callback) {}
  void Next(const GetSchemaVersionResponseMsg& response) override {
    KOVA_TARKDB_LOG(kova::log_level::kDebug).put("Received Get Schema Version Response");
    version_ = response.version();
  }
  void CallStatus(const kova::rpc::Status& status) override {
    // Takes ownership first, so that each way out, the early return included, frees the observer.
    std::unique_ptr<GetSchemaVersionResponseObserver> self(this);
    boost::shared_ptr<TarkDbClient> client = client_.lock();
    if (!client) {
      KOVA_TARKDB_LOG(kova::log_level::kDebug)
          .put("GetSchemaVersionResponseObserver: TarkDbClient is already destroyed");
      return;
    }
    {
      boost::lock_guard<boost::recursive_mutex> lock(*client->lock_);
      // The flag is freed before the callback runs, so the callback may ask for the version again.
      // The lock taken here ends with this block and is not held by this method during the
      // callback, while the shared pointer keeps the client alive until the callback returns.
      client->version_call_free_ = true;
    }
    if (!callback_.empty()) callback_(version_, status);
  }

 private:
  boost::weak_ptr<TarkDbClient> client_;
  SchemaVersionCallback callback_;
  std::string version_;
};

// Follows the same steps as the version observer, but with a flag of its own, so one schema call
// and one version call can be open at the same time.
class TarkDbClient::GetSchemaResponseObserver : public kova::rpc::CallObserver<GetSchemaResponseMsg> {
 public:
  GetSchemaResponseObserver(const boost::weak_ptr<TarkDbClient>& client, const SchemaCallback& callback)
      : client_(client), callback_(callback) {}
  void Next(const GetSchemaResponseMsg& response) override {
    KOVA_TARKDB_LOG(kova::log_level::kDebug).put("Received Get Schema Response");
    first_ = response.name();
    second_ = response.schema();
  }
  void CallStatus(const kova::rpc::Status& status) override {
    std::unique_ptr<GetSchemaResponseObserver> self(this);
    boost::shared_ptr<TarkDbClient> client = client_.lock();
    if (!client) {
      KOVA_TARKDB_LOG(kova::log_level::kDebug).put("GetSchemaResponseObserver: TarkDbClient is already destroyed");
      return;
    }
    {
      boost::lock_guard<boost::recursive_mutex> lock(*client->lock_);
      client->schema_call_free_ = true;
    }
    if (!callback_.empty()) callback_(first_, second_, status);
  }

 private:
  boost::weak_ptr<TarkDbClient> client_;
  SchemaCallback callback_;
  std::string first_;
  std::string second_;
};

// One version call may be open at a time; false means that none was started and the callback will
// not run. shared_from_this needs the client to be held by a boost::shared_ptr already, so this
// cannot be called from the constructor.
bool TarkDbClient::GetServerSchemaVersion(const SchemaVersionCallback& callback) {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  if (!ops_stub_) return false;
  if (!version_call_free_) {
    KOVA_TARKDB_LOG(kova::log_level::kWarning)
        .put("Response is still pending from the previous call to GetServerSchemaVersion");
    return false;
  }
  version_call_free_ = false;
  auto* observer = new GetSchemaVersionResponseObserver(shared_from_this(), callback);
  if (!ops_stub_->GetSchemaVersion(context_, GetSchemaVersionRequestMsg(), observer)) {
    // No call was made, so the observer would never hear of it.
    delete observer;
    version_call_free_ = true;
    return false;
  }
  return true;
}

bool TarkDbClient::GetServerSchema(const SchemaCallback& callback) {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  if (!ops_stub_) return false;
  if (!schema_call_free_) {
    KOVA_TARKDB_LOG(kova::log_level::kWarning)
        .put("Response is still pending from the previous call toGetServerSchema");
    return false;
  }
  // Taken before the call starts and given back by CallStatus or by the failure branch below; left
  // false, it would make this method refuse each later request.
  schema_call_free_ = false;
  auto* observer = new GetSchemaResponseObserver(shared_from_this(), callback);
  if (!ops_stub_->GetSchema(context_, GetSchemaRequestMsg(), observer)) {
    delete observer;
    schema_call_free_ = true;
    return false;
  }
  return true;
}

// Takes effect from the next GetServerSchemaAndVersion, which reads the value once for both
// timers; timers already running keep their length.
void TarkDbClient::SetVersionResponseTimeout(std::chrono::seconds timeout) { version_response_timeout_ = timeout; }

// Starts both requests, each with its own timer; either can fail to start without stopping the
// other. The states are 1 for asked, 2 for answered and 3 for timed out. A request that did not
// start leaves its state as it was and sets no timer. The bound functions hold the client weakly,
// so they do not keep it alive.
void TarkDbClient::GetServerSchemaAndVersion() {
  const boost::weak_ptr<TarkDbClient> weak(shared_from_this());
  const std::chrono::seconds timeout = version_response_timeout_.load();
  if (GetServerSchema(boost::bind(&TarkDbClient::SchemaAnswer_, weak, boost::placeholders::_1,
                                  boost::placeholders::_2, boost::placeholders::_3))) {
    schema_callback_state_ = 1;
    schema_timer_ = timers_->Schedule(timeout, boost::bind(&TarkDbClient::SchemaTimeout_, weak));
  } else {
    KOVA_TARKDB_LOG(kova::log_level::kWarning).put("TarkDbClient: Failed to get server schema");
  }
  if (GetServerSchemaVersion(boost::bind(&TarkDbClient::SchemaVersionAnswer_, weak, boost::placeholders::_1,
                                         boost::placeholders::_2))) {
    schema_version_callback_state_ = 1;
    version_timer_ = timers_->Schedule(timeout, boost::bind(&TarkDbClient::SchemaVersionTimeout_, weak));
  } else {
    KOVA_TARKDB_LOG(kova::log_level::kWarning).put("TarkDbClient: Failed to get server schema version");
  }
}

void TarkDbClient::TarkDbServerSchemaResponseHandler(const std::string&, const std::string& schema,
                                                     const kova::rpc::Status&) {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  KOVA_TARKDB_LOG(kova::log_level::kInfo).put("Got TarkDbSchema Response");
  schema_callback_state_ = 2;
  schema_text_ = schema;
  schema_timer_.reset();
  // With the gate open the text is only stored: the object count stays as it is, and monitors and
  // queue are not started a second time.
  if (schema_gate_open_) return;
  // Has to come before the check, which wants object_count_ to be non-zero.
  PreProcessServerSchema();
  if (CheckSchemaCallbackStates()) SetupMonitorsAndSendModify();
}

void TarkDbClient::GetServerSchemaTimeoutHandler() {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  KOVA_TARKDB_LOG(kova::log_level::kInfo).put("Timeout on GetServerSchema request");
  // A timed-out schema cannot open the gate by itself, so the check below rests on the version
  // side. An answer arriving later still sets state 2 and is handled.
  schema_callback_state_ = 3;
  if (schema_gate_open_) return;
  if (CheckSchemaCallbackStates()) SetupMonitorsAndSendModify();
}

void TarkDbClient::TarkDbServerSchemaVersionHandler(const std::string& version, const kova::rpc::Status&) {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  KOVA_TARKDB_LOG(kova::log_level::kInfo).put("Got TarkDb Server schema version %s", version.c_str());
  schema_version_callback_state_ = 2;
  // Stored even when the gate is already open, so an answer after the timeout replaces the "0"
  // that version constraints were compared with.
  server_schema_version_ = version;
  version_timer_.reset();
  if (schema_gate_open_) return;
  if (CheckSchemaCallbackStates()) SetupMonitorsAndSendModify();
}

void TarkDbClient::GetServerSchemaVersionTimeoutHandler() {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  KOVA_TARKDB_LOG(kova::log_level::kInfo).put("Timeout on server schema version request");
  schema_version_callback_state_ = 3;
  // Constraints now compare with "0", while the object count comes from the 3.0.0 row.
  server_schema_version_ = "0";
  if (schema_gate_open_) return;
  if (CheckSchemaCallbackStates()) SetupMonitorsAndSendModify();
}

// Opens the gate as soon as one side gives a count, and does not close it again. The order
// matters: once the schema text gave, say, 188, the version side is skipped and its table value
// cannot overwrite that count. The handlers call this with the lock held, which a recursive mutex
// permits.
bool TarkDbClient::CheckSchemaCallbackStates() {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  KOVA_TARKDB_LOG(kova::log_level::kDebug)
      .put("schema callback state %d, schema version callback state %d", schema_callback_state_,
           schema_version_callback_state_);
  if (schema_gate_open_) return true;
  if (CheckServerSchemaState() || CheckServerSchemaVersionState()) {
    schema_gate_open_ = true;
    return true;
  }
  return false;
}

// An answered schema opens the gate only with an object count: one from this answer, or one
// learnt earlier. Nothing is judged against an unknown schema.
bool TarkDbClient::CheckServerSchemaState() {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  return schema_callback_state_ == 2 && object_count_ != 0;
}

// Besides answering, it stores the table's count in object_count_. An answered "3.1.0" gives 187;
// a timeout is treated as 3.0.0, whose 178 is the lowest count in the table. Before an answer or a
// timeout the key is empty and matches no row. Then, as with an unlisted release, object_count_ is
// left alone and the result is false.
bool TarkDbClient::CheckServerSchemaVersionState() {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  std::string key;
  if (schema_version_callback_state_ == 3) {
    key = "3.0.0";
  } else if (schema_version_callback_state_ == 2) {
    key = server_schema_version_.substr(0, 5);
  }
  for (const auto& release : kReleases) {
    if (key != release.release) continue;
    object_count_ = release.count;
    KOVA_TARKDB_LOG(kova::log_level::kDebug).put("Found %d objects in server schema", object_count_);
    return true;
  }
  return false;
}

void TarkDbClient::PreProcessServerSchema() {
  const boost::optional<int32_t> count = ObjectCountFromSchema(schema_text_);
  // Without a count in the text, one learnt earlier stays in force instead of being reset to 0,
  // which would mean unknown.
  if (!count) {
    KOVA_TARKDB_LOG(kova::log_level::kDebug)
        .put("TarkDbClient: no object count in the server schema, keeping %d", object_count_);
    return;
  }
  object_count_ = *count;
  KOVA_TARKDB_LOG(kova::log_level::kDebug).put("Found %d objects in server schema", object_count_);
}

bool TarkDbClient::IsObjectInServerSchema(const ObjectType& type) {
  KOVA_TARKDB_LOG(kova::log_level::kDebug)
      .put("Checking object type %s in server schema", ObjectTypeName(type).c_str());
  // One limit is enough only as long as types are numbered in the order they were added: with a
  // count of 188, type 188 passes and 189 does not. While the count is 0 nothing passes, type 0
  // included.
  if (object_count_ != 0) return static_cast<int32_t>(type) <= object_count_;
  KOVA_TARKDB_LOG(kova::log_level::kWarning).put("server schema not known yet!");
  return false;
}

bool TarkDbClient::SetVersionConstraint(ObjectType type, const std::string& version,
                                        const VersionConstraintCallback& callback) {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  // emplace keeps an existing entry, so the first constraint for a type stays and a second one,
  // callback included, is dropped.
  if (!version_constraints_.emplace(type, std::make_pair(version, callback)).second) {
    KOVA_TARKDB_LOG(kova::log_level::kDebug)
        .put("Object type %s already inserted to version constraint map", ObjectTypeName(type).c_str());
    return false;
  }
  return true;
}

// A type without a constraint passes. On a failed check the callback runs at once, before
// ModifyMsgVersionCheck removes the modification, and once for each modification checked rather
// than once per type.
bool TarkDbClient::CheckVersionConstraint(ObjectType type) {
  auto entry = version_constraints_.find(type);
  if (entry == version_constraints_.end()) return true;
  if (VersionReaches(server_schema_version_, entry->second.first)) return true;
  KOVA_TARKDB_LOG(kova::log_level::kInfo)
      .put("Version check fails for object %s, server schema version = %s,object version = %s",
           ObjectTypeName(type).c_str(), server_schema_version_.c_str(), entry->second.first.c_str());
  // A copy: the callback may add constraints of its own.
  const VersionConstraintCallback callback = entry->second.second;
  if (!callback.empty()) callback(type);
  return false;
}

// Edits the batch in place and may leave the list empty, which the caller has to expect. The
// schema test comes first and applies only with check_server_schema_ on; a type it rejects does
// not reach CheckVersionConstraint, so no constraint callback runs for it. With a count of 188 and
// no constraints, modifications of types 170, 217 and 20 leave 170 and 20.
void TarkDbClient::ModifyMsgVersionCheck(std::list<ModifyRequestMsg>* requests) {
  for (ModifyRequestMsg& request : *requests) {
    google::protobuf::RepeatedPtrField<ModifyMsg>* modifications = request.mutable_modify();
    int i = 0;
    while (i < modifications->size()) {
      const ObjectType type = static_cast<ObjectType>(ModifyObjectType(modifications->Get(i)));
      if (check_server_schema_ && !IsObjectInServerSchema(type)) {
        KOVA_TARKDB_LOG(kova::log_level::kDebug)
            .put("Removing object type %s from Modify, as as server schema does not support it",
                 ObjectTypeName(type).c_str());
        RemoveModifyMsg(i, modifications);
      } else if (CheckVersionConstraint(type)) {
        ++i;
      } else {
        KOVA_TARKDB_LOG(kova::log_level::kDebug)
            .put("Removing object type %s from Modify due to version mismatch of object", ObjectTypeName(type).c_str());
        RemoveModifyMsg(i, modifications);
      }
    }
  }
  requests->remove_if([](const ModifyRequestMsg& request) { return request.modify_size() == 0; });
}

int32_t TarkDbClient::object_count() const {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  return object_count_;
}

bool TarkDbClient::schema_gate_open() const {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  return schema_gate_open_;
}

// This and the three functions below are bound in GetServerSchemaAndVersion with a weak pointer in
// place of an object. Each turns it into a shared one, which keeps the client alive through the
// handler, and drops the event when the client is gone.
void TarkDbClient::SchemaAnswer_(const boost::weak_ptr<TarkDbClient>& weak, const std::string& name,
                                 const std::string& schema, const kova::rpc::Status& status) {
  boost::shared_ptr<TarkDbClient> self = weak.lock();
  if (self) self->TarkDbServerSchemaResponseHandler(name, schema, status);
}

void TarkDbClient::SchemaVersionAnswer_(const boost::weak_ptr<TarkDbClient>& weak, const std::string& version,
                                        const kova::rpc::Status& status) {
  boost::shared_ptr<TarkDbClient> self = weak.lock();
  if (self) self->TarkDbServerSchemaVersionHandler(version, status);
}

void TarkDbClient::SchemaTimeout_(const boost::weak_ptr<TarkDbClient>& weak) {
  boost::shared_ptr<TarkDbClient> self = weak.lock();
  if (self) self->GetServerSchemaTimeoutHandler();
}

void TarkDbClient::SchemaVersionTimeout_(const boost::weak_ptr<TarkDbClient>& weak) {
  boost::shared_ptr<TarkDbClient> self = weak.lock();
  if (self) self->GetServerSchemaVersionTimeoutHandler();
}

}  // namespace tarkdb
}  // namespace kova
