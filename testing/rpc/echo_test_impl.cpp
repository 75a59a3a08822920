/*
 * Answers the four test methods through the writer of the call's handle. Echo and Watch write
 * their whole answer before they return, while Collect and Chat each return a new StreamObserver
 * that takes the call's later events. For those two, requests arrive through Next, the client's
 * end through RemoteStatus, and CallStatus closes the life of the observer. The service itself
 * holds only the shared counters and the Watch limit.
 */
#include "testing/rpc/echo_test_impl.h"

#include <algorithm>

#include <string>

namespace kova {
namespace testing {
namespace {

using Request = EchoTestImpl::Request;
using Response = EchoTestImpl::Response;

Response Make(uint64_t seq, const std::string& payload) {
  Response response;
  response.set_seq(seq);
  response.set_payload(payload);
  return response;
}

// Owns itself: it is created with new for one streamed call and deleted in CallStatus, so nothing
// may use it after that. The service is held by plain pointer and must outlive its streamed calls.
class StreamObserver : public rpc::CallObserver<Request> {
 public:
  StreamObserver(EchoTestImpl* service, const EchoTestImpl::Handle& handle, bool echo)
      : service_(service), handle_(handle), echo_(echo) {}

  void Next(const Request& request) override {
    ++count_;
    if (echo_) handle_->writer()->Next(Make(request.seq(), request.payload()));
  }
  void RemoteStatus(const rpc::Status&) override {
    remote_ = true;
    if (echo_) {
      handle_->writer()->Done();
    } else {
      // Three requests give seq 3; a client that ends without sending any still gets one response,
      // with seq 0.
      handle_->writer()->Last(Make(count_, "collected"));
    }
  }
  void CallStatus(const rpc::Status&) override {
    // Raised before streams_ended, so a thread that waits on streams_ended then reads a
    // remote_before_end that already includes this call.
    if (remote_) ++service_->remote_before_end;
    ++service_->streams_ended;
    delete this;
  }

 private:
  EchoTestImpl* service_;
  EchoTestImpl::Handle handle_;
  bool echo_;
  uint64_t count_ = 0;
  bool remote_ = false;
};

}  // namespace

void EchoTestImpl::Echo(rpc::CallContext* context, const Request& request, const Handle& handle) {
  if (request.payload() != "context?") {
    handle->writer()->Last(Make(request.seq(), request.payload()));
    return;
  }
  const rpc::ServerContext& server = context->server_context();
  auto header = server.headers().find("h");
  const auto& peer = server.peer_authentication();
  std::string text = "h=" + (header == server.headers().end() ? std::string() : header->second) +
                           ";remote=" + server.remote_endpoint().uri + ";cert=" + (peer.certificate() ? "1" : "0") +
                           ";digest=" + std::to_string(peer.certificate_sha256_digest() ? 32 : 0);
  // What a gateway stamped on the call, only when present.
  auto thumbprint = server.headers().find("source-connection-thumbprint");
  if (thumbprint != server.headers().end()) text += ";thumbprint=" + thumbprint->second;
  handle->writer()->Last(Make(request.seq(), text));
}

void EchoTestImpl::Watch(rpc::CallContext*, const Request& request, const Handle& handle) {
  // With watch_limit 3, a request with seq 5 gets responses 1, 2 and 3; seq 0 gets none, just the
  // end.
  const uint64_t last = std::min<uint64_t>(request.seq(), watch_limit);
  for (uint64_t seq = 1; seq <= last; ++seq) handle->writer()->Next(Make(seq, request.payload()));
  handle->writer()->Done();
}

rpc::CallObserver<Request>* EchoTestImpl::Collect(rpc::CallContext*, const Handle& handle) {
  return new StreamObserver(this, handle, false);
}

rpc::CallObserver<Request>* EchoTestImpl::Chat(rpc::CallContext*, const Handle& handle) {
  return new StreamObserver(this, handle, true);
}

}  // namespace testing
}  // namespace kova
