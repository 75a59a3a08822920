/*
 * Serves the monitoring provider's RPC methods for tests and keeps what it receives. The nested
 * service handles the calls and stores them in its owner, where one mutex guards the call log, the
 * counts, the scripted host data and the held handles. Recording a call wakes WaitForCalls, after
 * which a test can read the log, push requests on held Subscribe streams or end them. Construction
 * starts the server last, and destruction drops the handles before it takes the server and the
 * stack down.
 */
#include "testing/monitoring/fake_monitoring_provider.h"

#include <condition_variable>

#include "common/uuid.h"
#include "rpc/rpc_service_registry.h"
#include "rpc/server_builder.h"

namespace kova {
namespace testing {

namespace pb = ostrim::kova::monitoring;

const char* const FakeMonitoringProvider::kEndpoint = "tcp://127.0.0.1:4999";
const char* const FakeMonitoringProvider::kHostEndpointId = "aaaaaaaa-0000-0000-0000-0000a9fe0001";
const char* const kFakeSnUuid = "5a1c0000-0000-4000-8000-0000000000d1";
const char* const kFakeNodeId = "0de00000-0000-4000-8000-0000000000e1";

// Parses the text into a UUID and carries it as two 64-bit halves, the first from integers() as
// high and the second as low.
ostrim::kova::UuidMsg UuidMessage(const std::string& text) {
  kova::UUID id;
  id.from_string(text.c_str());
  uint64_t halves[2];
  id.integers(halves);
  ostrim::kova::UuidMsg message;
  message.set_high(halves[0]);
  message.set_low(halves[1]);
  return message;
}

pb::MonitoringHostDataResponseMsg HostDataAnswer(const std::string& snUuid, const std::string& nodeId) {
  pb::MonitoringHostDataResponseMsg answer;
  // An empty text leaves the field unset, so a test can script an answer that lacks either id.
  if (!snUuid.empty()) *answer.mutable_sn_uuid() = UuidMessage(snUuid);
  if (!nodeId.empty()) *answer.mutable_node_id() = UuidMessage(nodeId);
  return answer;
}

class FakeMonitoringProvider::Service : public pb::MonitoringProviderService::Service {
 public:
  explicit Service(FakeMonitoringProvider& owner) : owner_(owner) {}

  void Subscribe(kova::rpc::CallContext* context, const pb::MonitoringSubClientSubscribeMsg& request,
                 const boost::intrusive_ptr<kova::rpc::CallHandle<pb::MonitoringSubClientRequestMsg>>& handle) override {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    // The handle is stored before the call is recorded, under the same lock. A test woken by
    // WaitForCalls("Subscribe", 1, ...) can therefore call Push at once and reach this stream.
    owner_.streams_.push_back(handle);
    owner_.RecordLocked("Subscribe", context->server_context().context(), request);
  }
  void GetHostData(kova::rpc::CallContext* context, const pb::MonitoringHostDataRequestMsg& request,
                   const boost::intrusive_ptr<kova::rpc::CallHandle<pb::MonitoringHostDataResponseMsg>>& handle) override {
    boost::optional<pb::MonitoringHostDataResponseMsg> answer;
    {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      answer = owner_.host_data_;
      // Without a scripted answer the handle is kept, so the call stays open until the destructor
      // drops it. Setting an answer later serves later calls only and does not complete this one.
      if (!answer) owner_.unanswered_.push_back(handle);
      owner_.RecordLocked("GetHostData", context->server_context().context(), request);
    }
    // Sent from the local copy after the lock is released. The call is already recorded by now, so
    // a waiting test may wake before the answer goes out.
    if (answer) handle->writer()->Last(*answer);
  }
  void SendMsg(kova::rpc::CallContext* context, const pb::MonitoringSubClientResponseMsg& request,
               const boost::intrusive_ptr<kova::rpc::CallHandle<ostrim::kova::VoidMsg>>& handle) override {
    // Record takes the owner's mutex itself, so it must not be called with that lock held.
    owner_.Record("SendMsg", context->server_context().context(), request);
    handle->writer()->Last(ostrim::kova::VoidMsg());
  }
  void ForwardSync(kova::rpc::CallContext* context, const pb::MonitoringForwardSyncRequestMsg& request,
                   const boost::intrusive_ptr<kova::rpc::CallHandle<pb::MonitoringForwardSyncResponseMsg>>& handle) override {
    owner_.Record("ForwardSync", context->server_context().context(), request);
    pb::MonitoringForwardSyncResponseMsg answer;
    answer.set_status(true);
    handle->writer()->Last(answer);
  }
  void ProcessEventReport(
      kova::rpc::CallContext* context, const pb::MonitoringEventReportMsg& request,
      const boost::intrusive_ptr<kova::rpc::CallHandle<pb::MonitoringProcessEventReportResponseMsg>>& handle) override {
    owner_.Record("ProcessEventReport", context->server_context().context(), request);
    pb::MonitoringProcessEventReportResponseMsg answer;
    answer.set_status(true);
    handle->writer()->Last(answer);
  }

 private:
  FakeMonitoringProvider& owner_;
};

// Members are initialized in declaration order: the host data, the stack, then the service. The
// server is built in the body because it needs both the stack's provider and the service, and
// calls may arrive as soon as it has started.
FakeMonitoringProvider::FakeMonitoringProvider(const std::string& endpoint)
    : host_data_(HostDataAnswer(kFakeSnUuid, kFakeNodeId)), stack_(new ProviderStack), service_(new Service(*this)) {
  server_.reset(stack_->provider->NewServerBuilder()
                    .RegisterService(service_.get(), kova::rpc::RpcServiceOptions())
                    .AddListeningEndpoint(endpoint)
                    .AddLocalEndpointId(kHostEndpointId)
                    .BuildStarted());
}

FakeMonitoringProvider::~FakeMonitoringProvider() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Held call handles are released while the server and the stack still exist.
    streams_.clear();
    unanswered_.clear();
  }
  server_.reset();
  stack_.reset();
  // The service goes last, after the stack whose thread runs its methods. Default member
  // destruction would delete it before the stack.
  service_.reset();
}

void FakeMonitoringProvider::SetHostDataAnswer(const boost::optional<pb::MonitoringHostDataResponseMsg>& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  host_data_ = answer;
}

// Writes under the lock, so no stream is added or taken away during the loop. The result is the
// number of held streams: 2 after two Subscribe calls, 0 right after EndStreams.
size_t FakeMonitoringProvider::Push(const pb::MonitoringSubClientRequestMsg& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& stream : streams_) stream->writer()->Next(request);
  return streams_.size();
}

void FakeMonitoringProvider::EndStreams() {
  std::vector<boost::intrusive_ptr<kova::rpc::CallHandle<pb::MonitoringSubClientRequestMsg>>> streams;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list is emptied under the lock and the streams are finished outside it. A Push that
    // comes after the swap no longer finds them, so nothing is written to them after Done.
    streams.swap(streams_);
  }
  for (const auto& stream : streams) stream->writer()->Done();
}

void FakeMonitoringProvider::Record(const std::string& method, const std::string& context,
                                    const google::protobuf::Message& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  RecordLocked(method, context, request);
}

// The caller must hold mutex_. Subscribe and GetHostData use this form to change their own state
// and the log in one step.
void FakeMonitoringProvider::RecordLocked(const std::string& method, const std::string& context,
                                          const google::protobuf::Message& request) {
  calls_.push_back(Call{method, context, request.SerializeAsString()});
  ++counts_[method];
  changed_.notify_all();
}

std::vector<FakeMonitoringProvider::Call> FakeMonitoringProvider::Calls(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Call> out;
  for (const Call& call : calls_) {
    // An empty method name selects the whole log, in the order of recording.
    if (method.empty() || call.method == method) out.push_back(call);
  }
  return out;
}

bool FakeMonitoringProvider::WaitForCalls(const std::string& method, size_t count,
                                          std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts are totals since construction, so earlier calls are included: with 2 recorded, waiting
  // for 2 returns at once, and waiting for the next call means asking for 3.
  return changed_.wait_for(lock, timeout, [&] {
    auto found = counts_.find(method);
    return found != counts_.end() && found->second >= count;
  });
}

size_t FakeMonitoringProvider::Count(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = counts_.find(method);
  // Uses find, so asking about a method that was not called gives 0 and adds no map entry.
  return found == counts_.end() ? 0 : found->second;
}

}  // namespace testing
}  // namespace kova
