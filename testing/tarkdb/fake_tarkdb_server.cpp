#include "testing/tarkdb/fake_tarkdb_server.h"

#include "rpc/server_builder.h"
#include "rpc/status.h"

namespace kova {
namespace testing {

using namespace ostrim::kova::tarkdb;
using Answer = FakeTarkDbServer::Answer;

namespace {
// A unary call carries exactly one message with its status: the response with SUCCESS, or
// only the scripted failure.
template <class Handle, class Response>
void Reply(const Handle& handle, const Answer& answer, const Response& response) {
  if (answer.silent) return;
  if (answer.code == 0) {
    handle->writer()->Last(response);
  } else {
    handle->writer()->Error(kova::rpc::AppStatus(answer.code));
  }
}
}  // namespace

class FakeTarkDbServer::ModifyObserver : public kova::rpc::CallObserver<ModifyRequestMsg> {
 public:
  typedef boost::intrusive_ptr<kova::rpc::CallHandle<ModifyResponseMsg>> Handle;
  ModifyObserver(FakeTarkDbServer* server, const Handle& handle, size_t index)
      : server_(server), handle_(handle), index_(index) {}
  void Next(const ModifyRequestMsg& request) override {
    std::lock_guard<std::mutex> lock(server_->mutex_);
    server_->modify_batches_[index_].requests.push_back(request);
  }
  void RemoteStatus(const kova::rpc::Status&) override {
    int code;
    {
      std::lock_guard<std::mutex> lock(server_->mutex_);
      server_->modify_batches_[index_].client_done = true;
      code = server_->modify_codes_.empty() ? 0 : server_->modify_codes_.front();
      if (!server_->modify_codes_.empty()) server_->modify_codes_.pop_front();
      if (code < 0) {
        server_->held_.push_back(handle_);
        return;
      }
    }
    if (code == 0) {
      handle_->writer()->Last(ModifyResponseMsg());
    } else {
      handle_->writer()->Error(kova::rpc::AppStatus(code));
    }
  }
  void CallStatus(const kova::rpc::Status&) override { delete this; }

 private:
  FakeTarkDbServer* server_;
  Handle handle_;
  size_t index_;
};

class FakeTarkDbServer::DataService : public TarkDb::Service {
 public:
  explicit DataService(FakeTarkDbServer* server) : server_(server) {}

  kova::rpc::CallObserver<ModifyRequestMsg>* Modify(
      kova::rpc::CallContext*, const boost::intrusive_ptr<kova::rpc::CallHandle<ModifyResponseMsg>>& handle) override {
    std::lock_guard<std::mutex> lock(server_->mutex_);
    server_->modify_batches_.push_back(ModifyBatch());
    return new ModifyObserver(server_, handle, server_->modify_batches_.size() - 1);
  }
  void Get(kova::rpc::CallContext*, const GetRequestMsg& request,
           const boost::intrusive_ptr<kova::rpc::CallHandle<GetResponseMsg>>& handle) override {
    GetResponseMsg response;
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(server_->mutex_);
      server_->gets_.push_back(request);
      for (const auto& object : server_->objects_) *response.add_objects() = object;
      answer = server_->NextAnswerLocked("Get");
    }
    Reply(handle, answer, response);
  }
  void Query(kova::rpc::CallContext*, const QueryRequestMsg& request,
             const boost::intrusive_ptr<kova::rpc::CallHandle<QueryResponseMsg>>& handle) override {
    QueryResponseMsg response;
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(server_->mutex_);
      server_->queries_.push_back(request);
      for (const auto& object : server_->objects_) *response.add_objects() = object;
      answer = server_->NextAnswerLocked("Query");
    }
    Reply(handle, answer, response);
  }
  void Monitor(kova::rpc::CallContext*, const MonitorRequestMsg&,
               const boost::intrusive_ptr<kova::rpc::CallHandle<MonitorResponseMsg>>& handle) override {
    handle->writer()->Done();
  }
  void ConfigureMonitor(kova::rpc::CallContext*, const ConfigureMonitorRequestMsg&,
                        const boost::intrusive_ptr<kova::rpc::CallHandle<ConfigureMonitorResponseMsg>>& handle) override {
    handle->writer()->Last(ConfigureMonitorResponseMsg());
  }
  void CreateVDb(kova::rpc::CallContext*, const CreateVDbRequestMsg& request,
                 const boost::intrusive_ptr<kova::rpc::CallHandle<CreateVDbResponseMsg>>& handle) override {
    CreateVDbResponseMsg response;
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(server_->mutex_);
      server_->creates_.push_back(request);
      response.set_vdb_id(server_->created_vdb_id_);
      answer = server_->NextAnswerLocked("CreateVDb");
    }
    Reply(handle, answer, response);
  }
  void DeleteVDb(kova::rpc::CallContext*, const DeleteVDbRequestMsg& request,
                 const boost::intrusive_ptr<kova::rpc::CallHandle<DeleteVDbResponseMsg>>& handle) override {
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(server_->mutex_);
      server_->deletes_.push_back(request);
      answer = server_->NextAnswerLocked("DeleteVDb");
    }
    Reply(handle, answer, DeleteVDbResponseMsg());
  }
  void GetVDbId(kova::rpc::CallContext*, const GetVDbIdRequestMsg& request,
                const boost::intrusive_ptr<kova::rpc::CallHandle<GetVDbIdResponseMsg>>& handle) override {
    GetVDbIdResponseMsg response;
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(server_->mutex_);
      server_->vdb_id_requests_.push_back(request);
      uint32_t id = 10;
      for (const std::string& name : request.names()) {
        VDbMsg* vdb = response.add_vdbs();
        vdb->set_name(name);
        vdb->set_id(id++);
      }
      answer = server_->NextAnswerLocked("GetVDbId");
    }
    Reply(handle, answer, response);
  }

 private:
  FakeTarkDbServer* server_;
};

class FakeTarkDbServer::OpsService : public TarkDbOps::Service {
 public:
  explicit OpsService(FakeTarkDbServer* server) : server_(server) {}
  void GetSchema(kova::rpc::CallContext*, const GetSchemaRequestMsg&,
                 const boost::intrusive_ptr<kova::rpc::CallHandle<GetSchemaResponseMsg>>& handle) override {
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(server_->mutex_);
      answer = server_->NextAnswerLocked("GetSchema");
    }
    Reply(handle, answer, GetSchemaResponseMsg());
  }
  void GetSchemaVersion(kova::rpc::CallContext*, const GetSchemaVersionRequestMsg&,
                        const boost::intrusive_ptr<kova::rpc::CallHandle<GetSchemaVersionResponseMsg>>& handle) override {
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(server_->mutex_);
      answer = server_->NextAnswerLocked("GetSchemaVersion");
    }
    Reply(handle, answer, GetSchemaVersionResponseMsg());
  }

 private:
  FakeTarkDbServer* server_;
};

class FakeTarkDbServer::HealthService : public ostrim::kova::daemon::DaemonHealth::Service {
 public:
  explicit HealthService(FakeTarkDbServer* server) : server_(server) {}
  void Echo(kova::rpc::CallContext*, const ostrim::kova::daemon::EchoMsg& request,
            const boost::intrusive_ptr<kova::rpc::CallHandle<ostrim::kova::daemon::EchoMsg>>& handle) override {
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(server_->mutex_);
      server_->echoes_.push_back(request.text());
      answer = server_->NextAnswerLocked("Echo");
    }
    Reply(handle, answer, request);
  }
  void GetVersion(kova::rpc::CallContext*, const ostrim::kova::daemon::VersionRequestMsg&,
                  const boost::intrusive_ptr<kova::rpc::CallHandle<ostrim::kova::daemon::VersionResponseMsg>>& handle)
      override {
    handle->writer()->Last(ostrim::kova::daemon::VersionResponseMsg());
  }

 private:
  FakeTarkDbServer* server_;
};

FakeTarkDbServer::FakeTarkDbServer(const std::string& endpoint) : FakeTarkDbServer(endpoint, Services()) {}

FakeTarkDbServer::FakeTarkDbServer(const std::string& endpoint, Services services)
    : endpoint_(endpoint), services_(services) {}

FakeTarkDbServer::~FakeTarkDbServer() { Stop(); }

void FakeTarkDbServer::Start() {
  if (server_) return;
  stack_.reset(new ProviderStack());
  // Services are made per start: the registry of a fresh stack takes them anew.
  data_.reset(new DataService(this));
  ops_.reset(new OpsService(this));
  health_.reset(new HealthService(this));
  kova::rpc::ServerBuilder builder = stack_->provider->NewServerBuilder();
  builder.AddListeningEndpoint(endpoint_);
  if (services_.data) builder.RegisterService(data_.get(), kova::rpc::RpcServiceOptions());
  if (services_.ops) builder.RegisterService(ops_.get(), kova::rpc::RpcServiceOptions());
  if (services_.health) builder.RegisterService(health_.get(), kova::rpc::RpcServiceOptions());
  server_.reset(builder.BuildStarted());
}

void FakeTarkDbServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.clear();
  }
  server_.reset();
  stack_.reset();
  data_.reset();
  ops_.reset();
  health_.reset();
}

bool FakeTarkDbServer::running() const { return server_ != nullptr; }

void FakeTarkDbServer::Script(const std::string& method, const std::vector<Answer>& answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[method].insert(answers_[method].end(), answers.begin(), answers.end());
}

void FakeTarkDbServer::ScriptModify(const std::vector<int>& codes) {
  std::lock_guard<std::mutex> lock(mutex_);
  modify_codes_.insert(modify_codes_.end(), codes.begin(), codes.end());
}

size_t FakeTarkDbServer::ReleaseHeldModify(int code) {
  std::vector<boost::intrusive_ptr<kova::rpc::CallHandle<ModifyResponseMsg>>> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held.swap(held_);
  }
  for (const auto& handle : held) {
    if (code == 0) {
      handle->writer()->Last(ModifyResponseMsg());
    } else {
      handle->writer()->Error(kova::rpc::AppStatus(code));
    }
  }
  return held.size();
}

void FakeTarkDbServer::SetObjects(const std::vector<TypedObjectMsg>& objects) {
  std::lock_guard<std::mutex> lock(mutex_);
  objects_ = objects;
}

void FakeTarkDbServer::SetCreatedVDbId(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  created_vdb_id_ = id;
}

Answer FakeTarkDbServer::NextAnswerLocked(const std::string& method) {
  std::deque<Answer>& queue = answers_[method];
  if (queue.empty()) return Answer();
  Answer answer = queue.front();
  queue.pop_front();
  return answer;
}

#define KOVA_FAKE_TARKDB_GETTER(type, name, member) \
  std::vector<type> FakeTarkDbServer::name() const {  \
    std::lock_guard<std::mutex> lock(mutex_);          \
    return member;                                     \
  }
KOVA_FAKE_TARKDB_GETTER(GetRequestMsg, gets, gets_)
KOVA_FAKE_TARKDB_GETTER(QueryRequestMsg, queries, queries_)
KOVA_FAKE_TARKDB_GETTER(CreateVDbRequestMsg, creates, creates_)
KOVA_FAKE_TARKDB_GETTER(DeleteVDbRequestMsg, deletes, deletes_)
KOVA_FAKE_TARKDB_GETTER(GetVDbIdRequestMsg, vdb_id_requests, vdb_id_requests_)
KOVA_FAKE_TARKDB_GETTER(std::string, echoes, echoes_)
KOVA_FAKE_TARKDB_GETTER(FakeTarkDbServer::ModifyBatch, modify_batches, modify_batches_)
#undef KOVA_FAKE_TARKDB_GETTER

size_t FakeTarkDbServer::modify_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return modify_batches_.size();
}

size_t FakeTarkDbServer::held_modify_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

}  // namespace testing
}  // namespace kova
