// The one-shot calls of the configuration database client: reads, VDbs and the echo probe, and
// the clean-up of the modify queue for a deleted VDb.
#include <set>

#include <boost/thread/lock_guard.hpp>

#include "tarkdb/log.h"
#include "tarkdb/tarkdb_client.h"

namespace kova {
namespace tarkdb {

using namespace ostrim::kova::tarkdb;

namespace {
// Shared refusal of the calls below: it logs which operation came without a callback and returns
// false, so the caller can end in one return, before the lock is taken.
bool EmptyCallback(const char* operation) {
  KOVA_TARKDB_LOG(kova::log_level::kWarning).put("TarkDbClient: %s called with an empty callback", operation);
  return false;
}
}  // namespace

// Each observer holds a copy of the callback and no reference to the client; the call owns it
// until CallStatus, which delivers what arrived and deletes it.
class TarkDbClient::GetResponseObserver : public kova::rpc::CallObserver<GetResponseMsg> {
 public:
  explicit GetResponseObserver(const ObjectsCallback& callback) : callback_(callback) {}
  void Next(const GetResponseMsg& response) override {
    KOVA_TARKDB_LOG(kova::log_level::kDebug).put("Received Get response");
    objects_.insert(objects_.end(), response.objects().begin(), response.objects().end());
  }
  // The callback also runs for a failed call and then gets whatever objects arrived before the
  // failure, so it has to look at the status. The delete stays last, because the callback reads
  // objects_ of this observer.
  void CallStatus(const kova::rpc::Status& status) override {
    callback_(objects_, status);
    delete this;
  }

 private:
  ObjectsCallback callback_;
  std::list<TypedObjectMsg> objects_;
};

class TarkDbClient::QueryResponseObserver : public kova::rpc::CallObserver<QueryResponseMsg> {
 public:
  explicit QueryResponseObserver(const ObjectsCallback& callback) : callback_(callback) {}
  void Next(const QueryResponseMsg& response) override {
    KOVA_TARKDB_LOG(kova::log_level::kDebug).put("Received Query response");
    objects_.insert(objects_.end(), response.objects().begin(), response.objects().end());
  }
  void CallStatus(const kova::rpc::Status& status) override {
    callback_(objects_, status);
    delete this;
  }

 private:
  ObjectsCallback callback_;
  std::list<TypedObjectMsg> objects_;
};

class TarkDbClient::CreateVDbResponseObserver : public kova::rpc::CallObserver<CreateVDbResponseMsg> {
 public:
  explicit CreateVDbResponseObserver(const CreateVDbCallback& callback) : callback_(callback) {}
  void Next(const CreateVDbResponseMsg& response) override {
    KOVA_TARKDB_LOG(kova::log_level::kDebug).put("Received CreateVDb response");
    // A later response would replace the id; with none at all, the callback gets the initial 0
    // along with the status.
    vdb_id_ = response.vdb_id();
  }
  void CallStatus(const kova::rpc::Status& status) override {
    callback_(vdb_id_, status);
    delete this;
  }

 private:
  CreateVDbCallback callback_;
  uint32_t vdb_id_ = 0;
};

class TarkDbClient::DeleteVDbResponseObserver : public kova::rpc::CallObserver<DeleteVDbResponseMsg> {
 public:
  explicit DeleteVDbResponseObserver(const DeleteVDbCallback& callback) : callback_(callback) {}
  void Next(const DeleteVDbResponseMsg&) override {
    KOVA_TARKDB_LOG(kova::log_level::kDebug).put("Received DeleteVDb response");
  }
  void CallStatus(const kova::rpc::Status& status) override {
    callback_(status);
    delete this;
  }

 private:
  DeleteVDbCallback callback_;
};

class TarkDbClient::GetVDbIdResponseObserver : public kova::rpc::CallObserver<GetVDbIdResponseMsg> {
 public:
  explicit GetVDbIdResponseObserver(const GetVDbIdCallback& callback) : callback_(callback) {}
  void Next(const GetVDbIdResponseMsg& response) override {
    KOVA_TARKDB_LOG(kova::log_level::kDebug).put("Received GetVDb response");
    vdbs_.insert(vdbs_.end(), response.vdbs().begin(), response.vdbs().end());
  }
  void CallStatus(const kova::rpc::Status& status) override {
    callback_(vdbs_, status);
    delete this;
  }

 private:
  GetVDbIdCallback callback_;
  std::list<VDbMsg> vdbs_;
};

class TarkDbClient::EchoResponseObserver : public kova::rpc::CallObserver<ostrim::kova::daemon::EchoMsg> {
 public:
  explicit EchoResponseObserver(const EchoCallback& callback) : callback_(callback) {}
  void Next(const ostrim::kova::daemon::EchoMsg& response) override {
    KOVA_TARKDB_LOG(kova::log_level::kDebug).put("Received Echo response");
    text_ = response.text();
  }
  void CallStatus(const kova::rpc::Status& status) override {
    callback_(text_, status);
    delete this;
  }

 private:
  EchoCallback callback_;
  std::string text_;
};

// Asks for the listed objects; the answer comes later through the callback. False means that
// nothing was sent and the callback will not run. The lock guards stub_ and context_, and as it is
// recursive, a thread already holding it may call this too.
bool TarkDbClient::Get(const std::list<ObjectRequestMsg>& objects, const ObjectsCallback& callback, uint16_t vdb_id) {
  if (callback.empty()) return EmptyCallback("Get");
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  if (!stub_) return false;
  GetRequestMsg request;
  for (const ObjectRequestMsg& object : objects) *request.add_objects() = object;
  // 0 stands for no VDb given: the field is left unset rather than sent as 0.
  if (vdb_id != 0) request.set_vdb_id(vdb_id);
  stub_->Get(context_, request, new GetResponseObserver(callback));
  return true;
}

bool TarkDbClient::Query(const StatementMsg& statement, const ObjectsCallback& callback, uint16_t vdb_id) {
  if (callback.empty()) return EmptyCallback("Query");
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  if (!stub_) return false;
  QueryRequestMsg request;
  *request.mutable_statement() = statement;
  if (vdb_id != 0) request.set_vdb_id(vdb_id);
  stub_->Query(context_, request, new QueryResponseObserver(callback));
  return true;
}

bool TarkDbClient::CreateVDb(const std::string& name, const CreateVDbCallback& callback) {
  if (callback.empty()) return EmptyCallback("CreateVDb");
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  if (!stub_) return false;
  CreateVDbRequestMsg request;
  request.set_name(name);
  stub_->CreateVDb(context_, request, new CreateVDbResponseObserver(callback));
  return true;
}

bool TarkDbClient::GetVDbId(const std::string& name, const GetVDbIdCallback& callback) {
  if (callback.empty()) return EmptyCallback("GetVDbId");
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  if (!stub_) return false;
  GetVDbIdRequestMsg request;
  // An empty name leaves the list of names empty instead of asking for a VDb called by an empty
  // string.
  if (!name.empty()) request.add_names(name);
  stub_->GetVDbId(context_, request, new GetVDbIdResponseObserver(callback));
  return true;
}

bool TarkDbClient::Echo(const std::string& text, const EchoCallback& callback) {
  if (callback.empty()) return EmptyCallback("Echo");
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  // Echo has a stub of its own, so it can be refused while the reads work, and the reverse.
  if (!health_stub_) return false;
  ostrim::kova::daemon::EchoMsg request;
  request.set_text(text);
  health_stub_->Echo(context_, request, new EchoResponseObserver(callback));
  return true;
}

namespace {

// The VDb ids of the one part a modification holds, or null when it holds none.
google::protobuf::RepeatedField<uint32_t>* PartVDbIds(ModifyMsg* modify) {
  // Only the accessor of the part that is set is called: in a protobuf oneof, the mutable accessor
  // of another part would clear the present one. The pointer leads into the modification, so edits
  // through it change the queued message.
  switch (modify->part_case()) {
    case ModifyMsg::kPutMsg: return modify->mutable_put_msg()->mutable_vdb_ids();
    case ModifyMsg::kDeleteMsg: return modify->mutable_delete_msg()->mutable_vdb_ids();
    case ModifyMsg::kFlushMsg: return modify->mutable_flush_msg()->mutable_vdb_ids();
    case ModifyMsg::kPatchMsg: return modify->mutable_patch_msg()->mutable_vdb_ids();
    case ModifyMsg::kCopyMsg: return modify->mutable_copy_msg()->mutable_vdb_ids();
    case ModifyMsg::PART_NOT_SET: break;
  }
  return nullptr;
}

// Keeps the running set of VDbs: a modification with ids of its own replaces the set, one without
// goes on with what was set before it. Starting from {1}, the id lists {5,7}, {} and {2} give
// {5,7}, {5,7} and {2}.
void UpdateVDbIdsSet(const google::protobuf::RepeatedField<uint32_t>& ids, std::set<uint16_t>* current) {
  if (ids.empty()) return;
  current->clear();
  for (uint32_t id : ids) current->insert(static_cast<uint16_t>(id));
}

// Takes `vdb_id` out of the entry's queued modifications; true when the entry is left empty.
bool RemoveVDbFromEntry(uint16_t vdb_id, std::list<ModifyRequestMsg>* requests) {
  // VDb 1 applies until a modification names others. The set is carried across the requests of the
  // entry, not started anew for each.
  std::set<uint16_t> current{1};
  for (ModifyRequestMsg& request : *requests) {
    google::protobuf::RepeatedPtrField<ModifyMsg>* modifications = request.mutable_modify();
    int i = 0;
    while (i < modifications->size()) {
      ModifyMsg* modify = modifications->Mutable(i);
      google::protobuf::RepeatedField<uint32_t>* ids = PartVDbIds(modify);
      if (ids == nullptr) {
        ++i;
        continue;
      }
      if (modify->has_copy_msg()) {
        // A copy also depends on the VDb it reads from, which counts as 1 when the message names
        // none.
        uint32_t source = modify->copy_msg().has_vdb_id() ? modify->copy_msg().vdb_id() : 1;
        if (source == vdb_id) {
          // The index stays put after a removal, since the loop relies on the next modification
          // having moved to i; going on to i + 1 would skip it.
          RemoveModifyMsg(i, modifications);
          continue;
        }
      }
      UpdateVDbIdsSet(*ids, &current);
      // The running set decides, not the ids of this message, as those may be inherited. Take the
      // removal of 5: with ids {5} and then a modification without ids, the set is {5} both times,
      // so both go. With {1,5} and then none, the first is cut to {1}, and the second, having no
      // list to edit, inherits that.
      if (current.count(vdb_id) != 0) {
        if (current.size() == 1) {
          RemoveModifyMsg(i, modifications);
          continue;
        }
        RemoveVDbFromRepeatedField(vdb_id, ids);
      }
      ++i;
    }
  }
  requests->remove_if([](const ModifyRequestMsg& request) { return request.modify_size() == 0; });
  return requests->empty();
}

}  // namespace

// vdb_id only steers the clean-up of the queue, with 0 leaving the queue as it is; the request
// itself carries the name alone. The two are not compared here, so the caller has to pass an id
// that belongs to the name.
bool TarkDbClient::DeleteVDb(const std::string& name, const DeleteVDbCallback& callback, uint16_t vdb_id) {
  if (callback.empty()) return EmptyCallback("DeleteVDb");
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  if (!stub_) return false;
  if (vdb_id != 0) {
    for (auto it = pending_modification_requests.begin(); it != pending_modification_requests.end();) {
      // An entry whose third field is set is in flight, so its messages are left untouched;
      // testing that first keeps RemoveVDbFromEntry from editing them.
      if (boost::get<2>(*it) || !RemoveVDbFromEntry(vdb_id, &boost::get<0>(*it))) {
        ++it;
        continue;
      }
      // erase returns the next entry, and the metric goes down once for each entry that leaves the
      // queue here.
      it = pending_modification_requests.erase(it);
      AdjustPendingMetric(-1);
    }
  }
  DeleteVDbRequestMsg request;
  request.set_name(name);
  stub_->DeleteVDb(context_, request, new DeleteVDbResponseObserver(callback));
  return true;
}

// Fills the hole with the last id and shortens the list by one, so taking 5 out of {1,5,7,9} gives
// {1,9,7}. The order is not kept; the set built from the ids does not depend on it. Without a
// match, as with an empty list, nothing changes.
void RemoveVDbFromRepeatedField(uint32_t vdb_id, google::protobuf::RepeatedField<uint32_t>* ids) {
  for (int i = 0; i < ids->size(); ++i) {
    if (ids->Get(i) != vdb_id) continue;
    ids->Set(i, ids->Get(ids->size() - 1));
    ids->RemoveLast();
    return;
  }
}

}  // namespace tarkdb
}  // namespace kova
