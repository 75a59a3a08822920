/*
 * Records metrics reports arriving over RPC in a State that the collector, its service and the
 * recorders of running calls share by shared_ptr. A Report call gets a number, an entry in the map
 * of open calls and a Recorder, which stores its messages under the state's mutex and then passes
 * them to the hook. EndCalls takes the handles out of that map and answers them, while the
 * Recorder goes away by itself when its call is over. Start and Stop may alternate, with numbering
 * and records carrying on, since neither of them clears the State.
 */
#include "testing/runtime/recording_collector.h"

#include <map>
#include <mutex>

#include <boost/intrusive_ptr.hpp>

#include "ostrim/kova/metrics.kova.pb.h"
#include "common/dispatcher.h"
#include "rpc/call_api.h"
#include "rpc/rpc_service_registry.h"
#include "rpc/server_builder.h"
#include "rpc/stub_factory.h"

namespace kova {
namespace testing {

using ostrim::kova::metrics::MetricsReportMsg;
typedef boost::intrusive_ptr<rpc::CallHandle<ostrim::kova::VoidMsg>> Handle;

struct RecordingCollector::State {
  mutable std::mutex mutex;
  std::vector<ReceivedReport> reports;
  int calls = 0;
  std::map<int, Handle> open;  // call number -> handle, until the call ends
  std::function<void(const ReceivedReport&)> hook;
};

// Server calls refer to the service's method records until they are over, so every call's
// recorder keeps the service and lets it go from the user dispatcher after the call's end.
class RecordingCollector::Service : public ostrim::kova::metrics::MetricsCollector::Service,
                                    public std::enable_shared_from_this<RecordingCollector::Service> {
 public:
  Service(std::shared_ptr<State> state, kova::Dispatcher& user) : state_(std::move(state)), user_(user) {}

  rpc::CallObserver<MetricsReportMsg>* Report(rpc::CallContext*, const Handle& handle) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Numbers start at 1 and are not reused, so after a restart the next call continues the count.
    const int call = ++state_->calls;
    state_->open[call] = handle;
    return new Recorder(shared_from_this(), call);
  }

 private:
  // One per call; deletes itself once the call is over.
  class Recorder : public rpc::CallObserver<MetricsReportMsg> {
   public:
    Recorder(std::shared_ptr<Service> service, int call)
        : service_(std::move(service)), state_(service_->state_), call_(call) {}
    void Next(const MetricsReportMsg& report) override {
      ReceivedReport received;
      received.call = call_;
      received.report = report;
      std::function<void(const ReceivedReport&)> hook;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->reports.push_back(received);
        // The hook is copied under the lock and run after it, so a hook may call reports() or
        // set_hook() without locking the mutex twice.
        hook = state_->hook;
      }
      if (hook) hook(received);
    }
    void CallStatus(const rpc::Status&) override {
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Finds nothing to erase when EndCalls has already emptied the map.
        state_->open.erase(call_);
      }
      // The local reference keeps the service, and with it user_, alive while the task is posted;
      // the task then holds its own reference after the recorder's is gone.
      std::shared_ptr<Service> keep = service_;
      keep->user_.Post([keep] {});
      delete this;
    }

   private:
    std::shared_ptr<Service> service_;
    std::shared_ptr<State> state_;
    const int call_;
  };

  std::shared_ptr<State> state_;
  kova::Dispatcher& user_;
};

// state_ is declared before service_, so it is already set when the service takes its copy.
RecordingCollector::RecordingCollector(rpc::KovaRpcProvider& rpc, const std::string& endpoint, bool start)
    : rpc_(rpc),
      endpoint_(endpoint),
      state_(std::make_shared<State>()),
      service_(std::make_shared<Service>(state_, rpc.stub_factory().dispatcher())) {
  if (start) Start();
}

RecordingCollector::~RecordingCollector() { Stop(); }

void RecordingCollector::Start() {
  if (server_) return;
  rpc::ServerBuilder builder = rpc_.NewServerBuilder();
  builder.AddListeningEndpoint(endpoint_).RegisterService(service_.get(), rpc::RpcServiceOptions());
  server_.reset(builder.BuildStarted());
}

void RecordingCollector::Stop() {
  if (!server_) return;
  rpc_.registry().UnregisterService(service_.get());
  server_.reset();
  // Comes last, to end the calls opened before the service was withdrawn. The reports stay
  // readable after Stop.
  EndCalls(rpc::AppStatus::UNAVAILABLE);
}

size_t RecordingCollector::EndCalls(const rpc::Status& status) {
  std::map<int, Handle> open;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Taking the whole map lets the answers go out without the mutex, which CallStatus also needs.
    // A second EndCalls with no new call in between returns 0.
    open.swap(state_->open);
  }
  for (auto& entry : open) {
    if (status.code == rpc::Status::SUCCESS) {
      // A client-streaming call ends well with its answer.
      entry.second->writer()->Last(ostrim::kova::VoidMsg());
    } else {
      // Just the code travels to the client; other details of `status` are not passed on.
      entry.second->writer()->Error(rpc::AppStatus(status.code));
    }
  }
  return open.size();
}

std::vector<ReceivedReport> RecordingCollector::reports() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->reports;
}

size_t RecordingCollector::report_count() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->reports.size();
}

int RecordingCollector::calls() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->calls;
}

int RecordingCollector::open_calls() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return static_cast<int>(state_->open.size());
}

// Replaces the former hook; an empty function turns it off. A recorder that has already copied the
// old hook may still run it once after this returns.
void RecordingCollector::set_hook(std::function<void(const ReceivedReport&)> hook) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->hook = std::move(hook);
}

}  // namespace testing
}  // namespace kova
