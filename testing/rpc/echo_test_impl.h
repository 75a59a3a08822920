// Test helper: the test protocol's service over the generated EchoTest::Service, served by the
// server program of the cross-process tests and by in-process ones.
//   Echo     returns the request; a request whose payload is "context?" is answered with a text
//            of its server context: "h=<header h>;remote=<remote uri>;cert=<0|1>;digest=<bytes>",
//            followed by ";thumbprint=<value>" when the call carries a "source-connection-thumbprint".
//   Watch    a request with seq N gets N responses (seq 1 .. N, the request's payload), then the
//            end; never more than `watch_limit` responses (a fuzzed seq may be huge).
//   Collect  counts the requests; the client's end gets one response with the count as seq.
//   Chat     echoes every request; the client's end ends the call.
// Threads: the dispatcher that runs the channels; counters from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "test/kova_test.kova.pb.h"

namespace kova {
namespace testing {

class EchoTestImpl : public ostrim::kova::test::EchoTest::Service {
 public:
  using Request = ostrim::kova::test::TestRequestMsg;
  using Response = ostrim::kova::test::TestResponseMsg;
  using Handle = boost::intrusive_ptr<rpc::CallHandle<Response>>;

  void Echo(rpc::CallContext* context, const Request& request, const Handle& handle) override;
  void Watch(rpc::CallContext* context, const Request& request, const Handle& handle) override;
  rpc::CallObserver<Request>* Collect(rpc::CallContext* context, const Handle& handle) override;
  rpc::CallObserver<Request>* Chat(rpc::CallContext* context, const Handle& handle) override;

  // Streamed calls whose observer heard CallStatus, and of those the ones that heard
  // RemoteStatus first.
  std::atomic<int> streams_ended{0};
  std::atomic<int> remote_before_end{0};
  uint64_t watch_limit = UINT64_MAX;
};

}  // namespace testing
}  // namespace kova
