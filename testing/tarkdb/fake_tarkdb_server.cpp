/*
 * Plays a TarkDb server whose answers a test scripts and whose received requests it can read back.
 * A scripted unary handler fills its response and takes the next Answer under mutex_, then gives
 * Dispatch a closure that replies at once, after a delay, on release or not at all. Modify streams
 * draw on a code queue of their own when the client finishes, and Monitor streams stay listed as
 * open until the test ends them. Replies are written with mutex_ released. Stop drops the kept
 * handles and the provider stack, while requests, scripts and counters carry over to the next
 * Start.
 */
#include "testing/tarkdb/fake_tarkdb_server.h"

#include "rpc/server_builder.h"
#include "rpc/status.h"

namespace kova {
namespace testing {

using namespace ostrim::kova::tarkdb;
using Answer = FakeTarkDbServer::Answer;

namespace {
// A copy of `response` whose bytes no message parses: an unknown field numbered 0 (tag 0 is
// never valid on the wire).
template <class Response>
Response Garbage(const Response& response) {
  Response garbage = response;
  // Field 0 as a varint has the tag (0 << 3) | 0 = 0, so the bytes 00 01 join the message. The
  // change is made to a copy, which leaves the caller's response intact.
  garbage.GetReflection()->MutableUnknownFields(&garbage)->AddVarint(0, 1);
  return garbage;
}

// A unary call carries exactly one message with its status: the response with SUCCESS, or
// only the scripted failure.
template <class Response>
std::function<void(int, bool)> Replier(const boost::intrusive_ptr<kova::rpc::CallHandle<Response>>& handle,
                                       const Response& response) {
  // The closure owns copies of the handle and the response, because a held or delayed answer runs
  // long after the handler has returned. A nonzero code wins over `garbage`: a failure carries no
  // message that could be spoiled.
  return [handle, response](int code, bool garbage) {
    if (code != 0) {
      handle->writer()->Error(kova::rpc::AppStatus(code));
    } else if (garbage) {
      handle->writer()->Last(Garbage(response));
    } else {
      handle->writer()->Last(response);
    }
  };
}
}  // namespace

// Settles when `reply` runs, with silent before hold, hold before delay, and an immediate reply
// last. Call it without mutex_, which the hold and delay branches lock themselves.
void FakeTarkDbServer::Dispatch(const std::string& method, const Answer& answer,
                                const std::function<void(int, bool)>& reply) {
  if (answer.silent) return;
  if (answer.hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Just the closure is kept. The code and garbage flag of a held answer are not used, since
    // ReleaseHeld brings its own code and replies without garbage.
    held_answers_[method].push_back(reply);
    return;
  }
  if (answer.delay_ms > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a stack there is no timer factory, so the call is left unanswered.
    if (!stack_) return;
    // Copied out because `answer` refers to a local of the handler, which is gone when the timer
    // fires.
    const int code = answer.code;
    const bool garbage = answer.garbage;
    // The timer object stays in delayed_ after it has fired, until DropKeptCalls clears the list.
    delayed_.push_back(stack_->timers.Schedule(std::chrono::milliseconds(answer.delay_ms),
                                               [reply, code, garbage] { reply(code, garbage); }));
    return;
  }
  reply(answer.code, answer.garbage);
}

// Follows one Modify stream: it adds the messages to the stream's batch, answers when the client
// has finished, and deletes itself when the call is over. The batch is named by index and not by
// pointer, because a later stream may make the vector move its elements. Batches are not removed,
// so the index stays valid.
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
      // The code is taken when the client finishes, not when the stream opens. If streams 0 and 1
      // are open and stream 1 finishes first, it gets the first scripted code. An empty queue
      // means 0, success.
      code = server_->modify_codes_.empty() ? 0 : server_->modify_codes_.front();
      if (!server_->modify_codes_.empty()) server_->modify_codes_.pop_front();
      if (code == kHold) {
        // The handle waits here without an answer until ReleaseHeldModify or Stop takes it.
        server_->held_.push_back(handle_);
        return;
      }
    }
    if (code == 0) {
      handle_->writer()->Last(ModifyResponseMsg());
    } else if (code == kGarbage) {
      handle_->writer()->Last(Garbage(ModifyResponseMsg()));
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
    // The index is computed under the same lock as the push_back, so a parallel stream cannot
    // shift it to another batch.
    return new ModifyObserver(server_, handle, server_->modify_batches_.size() - 1);
  }
  void Get(kova::rpc::CallContext*, const GetRequestMsg& request,
           const boost::intrusive_ptr<kova::rpc::CallHandle<GetResponseMsg>>& handle) override {
    GetResponseMsg response;
    Answer answer;
    {
      // Recording the request and taking its answer under one lock keeps them in step: the first
      // request in gets_ is the one that got the first scripted answer.
      std::lock_guard<std::mutex> lock(server_->mutex_);
      server_->gets_.push_back(request);
      for (const auto& object : server_->objects_) *response.add_objects() = object;
      answer = server_->NextAnswerLocked("Get");
    }
    server_->Dispatch("Get", answer, Replier(handle, response));
  }
  void Query(kova::rpc::CallContext*, const QueryRequestMsg& request,
             const boost::intrusive_ptr<kova::rpc::CallHandle<QueryResponseMsg>>& handle) override {
    QueryResponseMsg response;
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(server_->mutex_);
      server_->queries_.push_back(request);
      // The request does not filter anything; Query returns the same full object list as Get.
      for (const auto& object : server_->objects_) *response.add_objects() = object;
      answer = server_->NextAnswerLocked("Query");
    }
    server_->Dispatch("Query", answer, Replier(handle, response));
  }
  // Stays open until the test ends it (or a scripted failure ends it at once).
  void Monitor(kova::rpc::CallContext*, const MonitorRequestMsg& request,
               const boost::intrusive_ptr<kova::rpc::CallHandle<MonitorResponseMsg>>& handle) override {
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(server_->mutex_);
      MonitorCall call;
      call.index = server_->monitor_calls_.size();
      call.request = request;
      answer = server_->NextAnswerLocked("Monitor");
      // Of the scripted answer just the code matters here: nonzero fails the call at once, and 0
      // leaves it open whatever the other fields say.
      call.ended = answer.code != 0;
      server_->monitor_calls_.push_back(call);
      // Listed under the same lock as the call record, so a test that sees the call in
      // monitor_calls() can use SendMonitor right away. The index leads EndMonitor back to that
      // record.
      if (!call.ended) server_->open_monitors_.push_back(OpenMonitor{request.vdb_id(), call.index, handle});
    }
    if (answer.code != 0) handle->writer()->Error(kova::rpc::AppStatus(answer.code));
  }
  void ConfigureMonitor(kova::rpc::CallContext*, const ConfigureMonitorRequestMsg& request,
                        const boost::intrusive_ptr<kova::rpc::CallHandle<ConfigureMonitorResponseMsg>>& handle) override {
    Answer answer;
    ConfigureMonitorResponseMsg response;
    {
      std::lock_guard<std::mutex> lock(server_->mutex_);
      server_->configure_requests_.push_back(request);
      // Confirms the added statements by sending them back unchanged.
      for (const auto& statement : request.add()) *response.add_statements() = statement;
      answer = server_->NextAnswerLocked("ConfigureMonitor");
    }
    server_->Dispatch("ConfigureMonitor", answer, Replier(handle, response));
  }
  void CreateVDb(kova::rpc::CallContext*, const CreateVDbRequestMsg& request,
                 const boost::intrusive_ptr<kova::rpc::CallHandle<CreateVDbResponseMsg>>& handle) override {
    CreateVDbResponseMsg response;
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(server_->mutex_);
      server_->creates_.push_back(request);
      // The id is not advanced, so repeated creates get the same one until SetCreatedVDbId changes
      // it.
      response.set_vdb_id(server_->created_vdb_id_);
      answer = server_->NextAnswerLocked("CreateVDb");
    }
    server_->Dispatch("CreateVDb", answer, Replier(handle, response));
  }
  void DeleteVDb(kova::rpc::CallContext*, const DeleteVDbRequestMsg& request,
                 const boost::intrusive_ptr<kova::rpc::CallHandle<DeleteVDbResponseMsg>>& handle) override {
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(server_->mutex_);
      server_->deletes_.push_back(request);
      answer = server_->NextAnswerLocked("DeleteVDb");
    }
    server_->Dispatch("DeleteVDb", answer, Replier(handle, DeleteVDbResponseMsg()));
  }
  void GetVDbId(kova::rpc::CallContext*, const GetVDbIdRequestMsg& request,
                const boost::intrusive_ptr<kova::rpc::CallHandle<GetVDbIdResponseMsg>>& handle) override {
    GetVDbIdResponseMsg response;
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(server_->mutex_);
      server_->vdb_id_requests_.push_back(request);
      // Every name is treated as known, and numbering restarts with each request: names "a" and
      // "b" get 10 and 11, while a later request for "b" alone gets 10.
      uint32_t id = 10;
      for (const std::string& name : request.names()) {
        VDbMsg* vdb = response.add_vdbs();
        vdb->set_name(name);
        vdb->set_id(id++);
      }
      answer = server_->NextAnswerLocked("GetVDbId");
    }
    server_->Dispatch("GetVDbId", answer, Replier(handle, response));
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
    GetSchemaResponseMsg response;
    {
      std::lock_guard<std::mutex> lock(server_->mutex_);
      // The request is not stored; calls("GetSchema") is the trace it leaves.
      answer = server_->NextAnswerLocked("GetSchema");
      response.set_name(server_->schema_name_);
      response.set_schema(server_->schema_text_);
    }
    server_->Dispatch("GetSchema", answer, Replier(handle, response));
  }
  void GetSchemaVersion(kova::rpc::CallContext*, const GetSchemaVersionRequestMsg&,
                        const boost::intrusive_ptr<kova::rpc::CallHandle<GetSchemaVersionResponseMsg>>& handle) override {
    Answer answer;
    GetSchemaVersionResponseMsg response;
    {
      std::lock_guard<std::mutex> lock(server_->mutex_);
      answer = server_->NextAnswerLocked("GetSchemaVersion");
      response.set_version(server_->schema_version_);
    }
    server_->Dispatch("GetSchemaVersion", answer, Replier(handle, response));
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
    // The request itself is the response, so a successful echo returns the message as it came.
    server_->Dispatch("Echo", answer, Replier(handle, request));
  }
  void GetVersion(kova::rpc::CallContext*, const ostrim::kova::daemon::VersionRequestMsg&,
                  const boost::intrusive_ptr<kova::rpc::CallHandle<ostrim::kova::daemon::VersionResponseMsg>>& handle)
      override {
    // Outside the scripting: it answers at once with an empty message and is not counted by
    // calls().
    handle->writer()->Last(ostrim::kova::daemon::VersionResponseMsg());
  }

 private:
  FakeTarkDbServer* server_;
};

FakeTarkDbServer::FakeTarkDbServer(const std::string& endpoint) : FakeTarkDbServer(endpoint, Services()) {}

FakeTarkDbServer::FakeTarkDbServer(const std::string& endpoint, Services services)
    : endpoint_(endpoint), services_(services) {}

FakeTarkDbServer::~FakeTarkDbServer() { Stop(); }

// Does nothing while a server runs. Otherwise it builds a fresh provider stack and registers the
// services that services_ selects, though all three objects are made.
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
  // The handles kept for later answers name the services' method records: they go before the
  // services, also those a call arriving while the server shuts down left behind.
  server_.reset();
  // Runs while the services still exist, and again once the stack is gone, to catch a handle kept
  // in between.
  DropKeptCalls();
  stack_.reset();
  DropKeptCalls();
  data_.reset();
  ops_.reset();
  health_.reset();
}

// Lets go of the kept handles, replies and timers without writing an answer. The locals are
// declared outside the locked block, so their contents are destroyed after mutex_ is released and
// a destructor that leads back into this class cannot block on it.
void FakeTarkDbServer::DropKeptCalls() {
  std::vector<boost::intrusive_ptr<kova::rpc::CallHandle<ModifyResponseMsg>>> held;
  std::map<std::string, std::deque<std::function<void(int, bool)>>> answers;
  std::vector<OpenMonitor> open;
  std::vector<boost::shared_ptr<kova::Timer>> delayed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held.swap(held_);
    answers.swap(held_answers_);
    open.swap(open_monitors_);
    // The records stay for the test to read, but no stream is shown as open any longer.
    for (auto& call : monitor_calls_) call.ended = true;
    delayed.swap(delayed_);
  }
}

bool FakeTarkDbServer::running() const { return server_ != nullptr; }

// Appends to what is still queued for the method, so scripts add up. One answer is used per call,
// and afterwards calls get the default Answer.
void FakeTarkDbServer::Script(const std::string& method, const std::vector<Answer>& answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[method].insert(answers_[method].end(), answers.begin(), answers.end());
}

void FakeTarkDbServer::ScriptModify(const std::vector<int>& codes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Besides status codes the queue accepts kHold and kGarbage, which RemoteStatus handles
  // separately.
  modify_codes_.insert(modify_codes_.end(), codes.begin(), codes.end());
}

// Answers the held Modify streams with one code and returns how many there were. kHold and
// kGarbage have no special meaning here; any nonzero value is sent as a status.
size_t FakeTarkDbServer::ReleaseHeldModify(int code) {
  std::vector<boost::intrusive_ptr<kova::rpc::CallHandle<ModifyResponseMsg>>> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Streams held after this swap wait for the next release.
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
  // Replaces the list; responses already built for held or delayed calls keep the old objects.
  objects_ = objects;
}

void FakeTarkDbServer::SetCreatedVDbId(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  created_vdb_id_ = id;
}

size_t FakeTarkDbServer::ReleaseHeld(const std::string& method, int code) {
  std::deque<std::function<void(int, bool)>> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A method with nothing held yields an empty queue, so the result is 0. The replies run after
    // the lock is released.
    held.swap(held_answers_[method]);
  }
  for (const auto& reply : held) reply(code, false);
  return held.size();
}

size_t FakeTarkDbServer::held_calls(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = held_answers_.find(method);
  return it == held_answers_.end() ? 0 : it->second.size();
}

void FakeTarkDbServer::SetSchema(const std::string& name, const std::string& schema) {
  std::lock_guard<std::mutex> lock(mutex_);
  schema_name_ = name;
  schema_text_ = schema;
}

void FakeTarkDbServer::SetSchemaVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(mutex_);
  schema_version_ = version;
}

// Sends to the newest open monitor of this database, hence the backward search: after a reconnect
// an older stream may still be listed. Returns false when none is open; true means the message was
// handed to the writer, not that the client received it.
bool FakeTarkDbServer::SendMonitor(uint32_t vdb_id, const MonitorResponseMsg& response) {
  boost::intrusive_ptr<kova::rpc::CallHandle<MonitorResponseMsg>> handle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = open_monitors_.rbegin(); it != open_monitors_.rend(); ++it) {
      if (it->vdb_id == vdb_id) {
        handle = it->handle;
        break;
      }
    }
  }
  if (!handle) return false;
  handle->writer()->Next(response);
  return true;
}

bool FakeTarkDbServer::EndMonitor(uint32_t vdb_id, int code) {
  boost::intrusive_ptr<kova::rpc::CallHandle<MonitorResponseMsg>> handle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = open_monitors_.rbegin(); it != open_monitors_.rend(); ++it) {
      if (it->vdb_id != vdb_id) continue;
      handle = it->handle;
      // The index stays valid because monitor_calls_ only grows.
      monitor_calls_[it->index].ended = true;
      // A reverse iterator's base() is one position past its element, so the next one's base() is
      // the element itself. With three entries and a match on the last, it.base() is the end and
      // std::next(it).base() is position 2. The erase invalidates the iterators, so the loop must
      // stop here.
      open_monitors_.erase(std::next(it).base());
      break;
    }
  }
  if (!handle) return false;
  // A stream ends well with Done and no further message, unlike the unary replies, which carry
  // theirs in Last.
  if (code == 0) {
    handle->writer()->Done();
  } else {
    handle->writer()->Error(kova::rpc::AppStatus(code));
  }
  return true;
}

// Counts the calls that went through NextAnswerLocked. Modify does not, so its streams are counted
// by modify_calls() instead.
size_t FakeTarkDbServer::calls(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = calls_.find(method);
  return it == calls_.end() ? 0 : it->second;
}

// The caller must hold mutex_. Counts the call and takes the oldest scripted answer: with two
// scripted for "Get", the third Get receives a default Answer.
Answer FakeTarkDbServer::NextAnswerLocked(const std::string& method) {
  ++calls_[method];
  std::deque<Answer>& queue = answers_[method];
  if (queue.empty()) return Answer();
  Answer answer = queue.front();
  queue.pop_front();
  return answer;
}

// The getters return copies made under the lock, so a test can walk the result while further calls
// arrive.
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
KOVA_FAKE_TARKDB_GETTER(FakeTarkDbServer::MonitorCall, monitor_calls, monitor_calls_)
KOVA_FAKE_TARKDB_GETTER(ConfigureMonitorRequestMsg, configure_requests, configure_requests_)
#undef KOVA_FAKE_TARKDB_GETTER

size_t FakeTarkDbServer::modify_calls() const {
  // Counts streams opened, finished or not, and not the messages they carried.
  std::lock_guard<std::mutex> lock(mutex_);
  return modify_batches_.size();
}

size_t FakeTarkDbServer::held_modify_calls() const {
  // Covers Modify streams alone; held unary calls are counted by held_calls().
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

}  // namespace testing
}  // namespace kova
