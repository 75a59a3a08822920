/*
 * Runs real RPC channels over a connected pair of transports, with an echo service at the server
 * end. Each side has its own user loop, registry, scheduler and channel factory, and the harness
 * plugs these into the pair before it starts. A test calls Start, opens a channel with OpenClient
 * and then starts calls on it. Results arrive on the user loop in a WaitingConsumer, whose mutex
 * and condition variable let the test thread wait for them.
 */
#include "testing/rpc/channel_harness.h"

#include <atomic>
#include <future>

#include <boost/make_shared.hpp>

#include "rpc/rpc_call.h"
#include "test/kova_test.pb.h"
#include "testing/rpc/call_doubles.h"
#include "testing/wait_until.h"

namespace kova {
namespace testing {

namespace {

ostrim::kova::test::TestResponseMsg Response(uint64_t seq, const std::string& payload) {
  ostrim::kova::test::TestResponseMsg response;
  response.set_seq(seq);
  response.set_payload(payload);
  return response;
}

ostrim::kova::test::TestRequestMsg ParseRequest(const cbyte_array_view& bytes) {
  ostrim::kova::test::TestRequestMsg request;
  request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  return request;
}

// One call's echo behaviour. The call owns the handler (through its consumer), so a plain
// pointer back to it never outlives it.
class EchoHandler : public rpc::MethodHandler {
 public:
  // Both counters belong to the service side and are held by reference, so they must outlive the
  // handler.
  EchoHandler(rpc::RpcMethodType type, std::atomic<int>& runs, std::atomic<uint64_t>& requests)
      : type_(type), runs_(runs), total_(requests) {}

  rpc::Status Run(const Parameters& parameters) override {
    ++runs_;
    // Streamed calls need this pointer later, in Next and RemoteStatus. Simple and
    // server-streaming handlers are shared between calls, so each Run replaces it, and they send
    // on it only inside Run.
    call_ = parameters.call.get();
    if (type_ == rpc::RMT_SIMPLE) {
      const auto request = ParseRequest(parameters.request);
      const auto response = Response(request.seq(), request.payload());
      call_->Complete(&response, rpc::Status(rpc::Status::SUCCESS));
    } else if (type_ == rpc::RMT_SERVER_STREAMING) {
      const auto request = ParseRequest(parameters.request);
      // The request's seq is the number of responses wanted: 3 sends seq 0, 1 and 2, and 0 goes
      // straight to Done.
      for (uint64_t i = 0; i < request.seq(); ++i) {
        const auto response = Response(i, request.payload());
        call_->Send(&response);
      }
      call_->Done(rpc::Status(rpc::Status::SUCCESS));
    }
    return rpc::Status(rpc::Status::SUCCESS);
  }
  rpc::Status Next(const cbyte_array_view& bytes) override {
    // A streamed handler serves one call, so requests_ counts that call's messages, while total_
    // adds up the messages of all streamed calls to the service.
    ++requests_;
    total_.fetch_add(1, std::memory_order_relaxed);
    if (type_ == rpc::RMT_BIDI_STREAMING && call_) {
      const auto request = ParseRequest(bytes);
      const auto response = Response(request.seq(), request.payload());
      call_->Send(&response);
    }
    return rpc::Status(rpc::Status::SUCCESS);
  }
  rpc::Status RemoteStatus(const rpc::Status& status) override {
    // A stream that the client ended with an error gets no response. For the other two types this
    // method does nothing, since Run has already answered.
    if (!call_ || status.code != rpc::Status::SUCCESS) return rpc::Status(rpc::Status::SUCCESS);
    if (type_ == rpc::RMT_CLIENT_STREAMING) {
      // The response reports the count in its seq: after three requests the client gets seq 3 with
      // the payload "collected".
      const auto response = Response(requests_, "collected");
      call_->Complete(&response, rpc::Status(rpc::Status::SUCCESS));
    } else if (type_ == rpc::RMT_BIDI_STREAMING) {
      call_->Done(rpc::Status(rpc::Status::SUCCESS));
    }
    return rpc::Status(rpc::Status::SUCCESS);
  }
  rpc::Status CallStatus(const rpc::Status&) override { return rpc::Status(rpc::Status::SUCCESS); }

 private:
  const rpc::RpcMethodType type_;
  std::atomic<int>& runs_;
  std::atomic<uint64_t>& total_;
  rpc::RpcCall* call_ = nullptr;
  uint64_t requests_ = 0;
};

}  // namespace

class EchoTestService::Method : public rpc::RpcServiceMethod {
 public:
  Method(const rpc::RpcMethod& method, std::atomic<uint64_t>& requests)
      : rpc::RpcServiceMethod(method.name1, method.name2, method.name3, method.short_name, method.full_name,
                              method.type, rpc::SERVER),
        requests_(requests) {}
  // Follows the ownership rule of handlers: a streamed call receives a new one that the caller
  // must own, other calls borrow the one kept in shared_.
  rpc::MethodHandler* handler() override {
    const bool streamed = type == rpc::RMT_CLIENT_STREAMING || type == rpc::RMT_BIDI_STREAMING;
    if (streamed) return new EchoHandler(type, runs, requests_);
    // The lock covers the creation on first use, so two simultaneous first calls cannot make two
    // handlers. The streamed path above leaves shared_ alone and needs no lock.
    std::lock_guard<std::mutex> guard(mutex_);
    if (!shared_) shared_.reset(new EchoHandler(type, runs, requests_));
    return shared_.get();
  }
  std::atomic<int> runs{0};

 private:
  std::atomic<uint64_t>& requests_;
  std::mutex mutex_;
  std::unique_ptr<EchoHandler> shared_;
};

// Creates one method per call type. The descriptor holds plain pointers into methods_, so the
// service must stay alive and in place while a registry uses it.
EchoTestService::EchoTestService() {
  for (rpc::RpcMethodType type :
       {rpc::RMT_SIMPLE, rpc::RMT_SERVER_STREAMING, rpc::RMT_CLIENT_STREAMING, rpc::RMT_BIDI_STREAMING}) {
    methods_.emplace_back(new Method(TestMethod(type), streamed_requests_));
  }
  descriptor_.name = ChannelHarness::kService;
  for (auto& method : methods_) descriptor_.methods.push_back(method.get());
}

EchoTestService::~EchoTestService() = default;

int EchoTestService::runs(rpc::RpcMethodType type) const {
  for (const auto& method : methods_) {
    if (method->type == type) return method->runs.load();
  }
  // The constructor makes all four types, so this is reached only for a value outside them.
  return 0;
}

rpc::Status WaitingConsumer::Prepare(const rpc::BaseContext&) {
  std::lock_guard<std::mutex> guard(mutex_);
  events_.push_back("Prepare");
  changed_.notify_all();
  return rpc::Status(rpc::Status::SUCCESS);
}

// The bytes are parsed before the lock is taken, which keeps waiting threads blocked for less
// time. A response with seq 2 and payload "x" is recorded as "Next:2:x".
rpc::Status WaitingConsumer::Next(const cbyte_array_view& bytes) {
  ostrim::kova::test::TestResponseMsg response;
  response.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  std::lock_guard<std::mutex> guard(mutex_);
  events_.push_back("Next:" + std::to_string(response.seq()) + ":" + response.payload());
  ++nexts_;
  changed_.notify_all();
  return rpc::Status(rpc::Status::SUCCESS);
}

rpc::Status WaitingConsumer::RemoteStatus(const rpc::Status& status) {
  std::lock_guard<std::mutex> guard(mutex_);
  events_.push_back("RemoteStatus:" + std::to_string(status.code));
  changed_.notify_all();
  return rpc::Status(rpc::Status::SUCCESS);
}

rpc::Status WaitingConsumer::CallStatus(const rpc::Status& status) {
  std::lock_guard<std::mutex> guard(mutex_);
  events_.push_back("CallStatus:" + std::to_string(status.code));
  // Code and count change under one lock before the notification, so a thread woken by WaitFinal
  // reads the matching final_code.
  final_ = status.code;
  ++finals_;
  changed_.notify_all();
  return rpc::Status(rpc::Status::SUCCESS);
}

bool WaitingConsumer::WaitFinal(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before sleeping, so a status that arrived earlier returns true at
  // once. False means that the timeout passed without one.
  return changed_.wait_for(lock, timeout, [this] { return finals_ > 0; });
}

bool WaitingConsumer::WaitNext(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count is cumulative from the start of the call, not from this wait: after two responses,
  // WaitNext(2) returns immediately and WaitNext(3) needs one more.
  return changed_.wait_for(lock, timeout, [this, count] { return nexts_ >= count; });
}

std::vector<std::string> WaitingConsumer::events() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return events_;
}

int32_t WaitingConsumer::final_code() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return final_;
}

int WaitingConsumer::final_count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return finals_;
}

size_t WaitingConsumer::next_count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return nexts_;
}

// Builds the side from the bottom up: the dispatcher runs on the loop, the scheduler uses the
// dispatcher, and the factory ties registry, scheduler and timers together. The timers are
// borrowed and must outlive the side.
ChannelSide::ChannelSide(unsigned id, kova::TimerFactory& timers)
    : user(user_loop.io()),
      registry(boost::make_shared<rpc::RpcServiceRegistry>(id)),
      scheduler(boost::make_shared<rpc::RpcChannelScheduler>(id, user)),
      factory(boost::make_shared<rpc::RpcChannelFactory>(registry, scheduler, uuids, timers)) {}

ChannelSide::~ChannelSide() {
  // Work still posted to the user thread runs before the stack goes.
  user_loop.Drain();
}

ChannelHarness::ChannelHarness(const ChannelHarnessOptions& options, const std::string& dir)
    : client_side(1, channel_timers), server_side(2, channel_timers) {
  // Works on a copy, because the dispatchers and factories must be the harness's own whatever the
  // caller put in these fields.
  RpcPairOptions pair_options = options.pair;
  pair_options.user_dispatcher = &client_side.user;
  pair_options.server_user_dispatcher = &server_side.user;
  pair_options.client_channel_factory = client_side.factory;
  pair_options.server_channel_factory = server_side.factory;
  pair.reset(new RpcConnectionPair(pair_options, dir));
  // An explicit connect URI, such as that of a proxy in between, takes precedence over the
  // server's own listening address. OpenClient gives this endpoint to the factory.
  endpoint_ = options.pair.connect_uri.empty() ? pair->listen_uri() : options.pair.connect_uri;
  // The transports receive plain registry pointers, so the pair has to go before the two sides do.
  pair->client_transport->UseServiceRegistry(client_side.registry.get());
  pair->server_transport->UseServiceRegistry(server_side.registry.get());
  if (options.register_service) {
    server_side.registry->RegisterService(&service, options.service);
    // Remembered so that the destructor unregisters only what was registered here.
    registered_ = true;
  }
}

// The order matters: dropping the connections may leave work on the user loops, and that work may
// still reach the service. It is drained before the service is unregistered.
ChannelHarness::~ChannelHarness() {
  pair.reset();
  DrainUsers();
  if (registered_) server_side.registry->UnregisterService(&service);
}

// The wait for negotiation is skipped when starting fails, so a failed start returns at once.
bool ChannelHarness::Start() { return pair->Start() && pair->WaitNegotiated(); }

bool ChannelHarness::StartClient() { return pair->StartClient() && pair->WaitClientNegotiated(); }

void ChannelHarness::DrainUsers() {
  client_side.user_loop.Drain();
  server_side.user_loop.Drain();
}

boost::shared_ptr<rpc::RpcChannel> ChannelHarness::OpenClient(const rpc::RpcChannelOptions& options,
                                                              boost::system::error_code* error,
                                                              const std::string& service_name) {
  boost::shared_ptr<rpc::RpcChannel> channel =
      client_side.factory->NewClientChannel(endpoint_, service_name, pair->client, options);
  // The promise is shared with the callback because opening may finish after the timeout below has
  // returned; a promise on this stack frame would be gone by then.
  auto opened = std::make_shared<std::promise<boost::system::error_code>>();
  channel->Open([opened](const boost::system::error_code& ec, const boost::shared_ptr<rpc::RpcChannel>&) {
    opened->set_value(ec);
  });
  // Taking the future after Open loses nothing: a promise keeps a value that was set earlier.
  std::future<boost::system::error_code> result = opened->get_future();
  // After ten seconds the caller gets a null channel and timed_out. The error pointer may be null,
  // in which case the null channel alone signals failure.
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    if (error) *error = boost::system::errc::make_error_code(boost::system::errc::timed_out);
    return boost::shared_ptr<rpc::RpcChannel>();
  }
  const boost::system::error_code ec = result.get();
  if (error) *error = ec;
  return ec ? boost::shared_ptr<rpc::RpcChannel>() : channel;
}

boost::intrusive_ptr<rpc::RpcCall> ChannelHarness::StartCall(const boost::shared_ptr<rpc::RpcChannel>& channel,
                                                             const rpc::RpcMethod& method,
                                                             const boost::shared_ptr<WaitingConsumer>& consumer) {
  boost::intrusive_ptr<rpc::RpcCall> call = channel->NewCall(method);
  // When the channel gives no call, null is returned and the consumer is not attached to anything,
  // so waiting on it would only time out.
  if (call) call->Start(rpc::ClientContext(), consumer);
  return call;
}

// Sends one echo request and blocks until its final status or the default timeout. The wait's
// result is not returned, so callers should look at final_count: 0 means that no call was made or
// that it did not finish in time.
boost::shared_ptr<WaitingConsumer> ChannelHarness::Unary(const boost::shared_ptr<rpc::RpcChannel>& channel,
                                                         uint64_t seq, const std::string& payload) {
  auto consumer = boost::make_shared<WaitingConsumer>();
  boost::intrusive_ptr<rpc::RpcCall> call = StartCall(channel, EchoMethod(), consumer);
  if (!call) return consumer;
  ostrim::kova::test::TestRequestMsg request;
  request.set_seq(seq);
  request.set_payload(payload);
  call->Send(&request);
  consumer->WaitFinal();
  return consumer;
}

}  // namespace testing
}  // namespace kova
