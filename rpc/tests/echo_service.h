// Test helper: the test protocol's EchoTest served simply (Echo answers with the request's seq
// and payload, Watch answers the request's seq as often as its payload is long and ends with
// SUCCESS), and a blocking client-side Echo over a stub.
// Threads: service methods run on the server's user dispatcher; EchoOnce from a test thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "rpc/call_api.h"
#include "rpc/status.h"
#include "test/kova_test.kova.pb.h"
#include "testing/wait_until.h"

namespace kova {
namespace rpc {
namespace test_stub {

class EchoService : public ostrim::kova::test::EchoTest::Service {
 public:
  void Echo(CallContext*, const ostrim::kova::test::TestRequestMsg& request,
            const boost::intrusive_ptr<CallHandle<ostrim::kova::test::TestResponseMsg>>& handle) override {
    ostrim::kova::test::TestResponseMsg response;
    response.set_seq(request.seq());
    response.set_payload(request.payload());
    handle->writer()->Last(response);
  }
  void Watch(CallContext*, const ostrim::kova::test::TestRequestMsg& request,
             const boost::intrusive_ptr<CallHandle<ostrim::kova::test::TestResponseMsg>>& handle) override {
    for (size_t i = 0; i < request.payload().size(); ++i) {
      ostrim::kova::test::TestResponseMsg response;
      response.set_seq(request.seq() + i);
      handle->writer()->Next(response);
    }
    handle->writer()->Done();
  }
  CallObserver<ostrim::kova::test::TestRequestMsg>* Collect(
      CallContext*, const boost::intrusive_ptr<CallHandle<ostrim::kova::test::TestResponseMsg>>& handle) override {
    handle->writer()->Error(AppStatus::UNAVAILABLE);
    return nullptr;
  }
  CallObserver<ostrim::kova::test::TestRequestMsg>* Chat(
      CallContext*, const boost::intrusive_ptr<CallHandle<ostrim::kova::test::TestResponseMsg>>& handle) override {
    handle->writer()->Error(AppStatus::UNAVAILABLE);
    return nullptr;
  }
};

class EchoObserver : public CallObserver<ostrim::kova::test::TestResponseMsg> {
 public:
  void Next(const ostrim::kova::test::TestResponseMsg& message) override {
    std::lock_guard<std::mutex> lock(mutex);
    seqs.push_back(message.seq());
  }
  void CallStatus(const Status& status) override {
    std::lock_guard<std::mutex> lock(mutex);
    codes.push_back(status.code);
  }
  bool Done() {
    std::lock_guard<std::mutex> lock(mutex);
    return !codes.empty();
  }
  std::mutex mutex;
  std::vector<uint64_t> seqs;
  std::vector<int32_t> codes;
};

// One Echo through the stub: its final code, -2 when none arrived in time, -3 for a wrong answer.
inline int32_t EchoOnce(const ostrim::kova::test::EchoTest::Stub& stub, uint64_t seq) {
  EchoObserver observer;
  ostrim::kova::test::TestRequestMsg request;
  request.set_seq(seq);
  stub.Echo(request, &observer);
  if (!kova::testing::WaitUntil([&] { return observer.Done(); })) return -2;
  std::lock_guard<std::mutex> lock(observer.mutex);
  return observer.seqs == std::vector<uint64_t>{seq} ? observer.codes[0] : -3;
}

}  // namespace test_stub
}  // namespace rpc
}  // namespace kova
