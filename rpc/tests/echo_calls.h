// Test helper: calls of the test protocol's four methods through a generated EchoTest stub
// (served by testing/rpc/echo_test_impl.h), a thread-safe record of one call's deliveries, and
// CallAllFour, which runs one call of each method and describes what went wrong.
// Threads: Recorder's callbacks run on the client's user dispatcher, its readers on the test
// thread; CallAllFour from a test thread, never a dispatcher thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/call_api.h"
#include "rpc/status.h"
#include "test/kova_test.kova.pb.h"
#include "testing/wait_until.h"

namespace kova {
namespace rpc {
namespace test_stub {

using ostrim::kova::test::TestRequestMsg;
using ostrim::kova::test::TestResponseMsg;
using Strings = std::vector<std::string>;

inline TestRequestMsg Request(uint64_t seq, const std::string& payload = std::string()) {
  TestRequestMsg message;
  message.set_seq(seq);
  message.set_payload(payload);
  return message;
}

// Thread-safe record of one call's deliveries.
class Recorder : public CallObserver<TestResponseMsg> {
 public:
  void Next(const TestResponseMsg& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (message.seq() != expected_next_) in_order_ = false;
    ++expected_next_;
    ++count_;
    last_ = message;
  }
  void RemoteStatus(const Status& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("RemoteStatus:" + std::to_string(status.code));
  }
  void CallStatus(const Status& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("CallStatus:" + std::to_string(status.code));
    code_ = status.code;
  }

  bool WaitEnd(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return kova::testing::WaitUntil([this] { return code() != -2; }, timeout);
  }
  bool WaitCount(uint64_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return kova::testing::WaitUntil([this, count] { return this->count() >= count; }, timeout);
  }
  int32_t code() {
    std::lock_guard<std::mutex> lock(mutex_);
    return code_;
  }
  uint64_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  Strings events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  bool in_order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_order_;
  }
  TestResponseMsg last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  void expect_from(uint64_t seq) {
    std::lock_guard<std::mutex> lock(mutex_);
    expected_next_ = seq;
  }

 private:
  std::mutex mutex_;
  uint64_t expected_next_ = 1;
  uint64_t count_ = 0;
  bool in_order_ = true;
  TestResponseMsg last_;
  Strings events_;
  int32_t code_ = -2;
};

// One call of each method: Echo, Watch of `count` responses, Collect of `count` requests and a
// Chat of `count` round trips, each checked for its answers, their order and a clean end.
// Empty when all four passed, else what failed.
inline std::string CallAllFour(const ostrim::kova::test::EchoTest::Stub& stub, uint64_t count = 20) {
  std::string failures;
  auto check = [&failures](bool ok, const std::string& what) {
    if (!ok) failures += what + "; ";
    return ok;
  };
  const Strings clean = {"RemoteStatus:0", "CallStatus:0"};
  Recorder echo;
  echo.expect_from(7);
  stub.Echo(Request(7, "hello"), &echo);
  if (check(echo.WaitEnd(), "Echo did not end")) {
    check(echo.count() == 1 && echo.last().payload() == "hello", "Echo answer");
    check(echo.events() == clean, "Echo end");
  }
  Recorder watch;
  stub.Watch(Request(count, "w"), &watch);
  if (check(watch.WaitEnd(), "Watch did not end")) {
    check(watch.count() == count && watch.in_order(), "Watch responses");
    check(watch.events() == clean, "Watch end");
  }
  Recorder collect;
  collect.expect_from(count);
  auto handle = stub.Collect(&collect);
  if (check(static_cast<bool>(handle), "Collect not started")) {
    for (uint64_t i = 1; i <= count; ++i) handle->writer()->Next(Request(i, "c"));
    handle->writer()->Done();
    if (check(collect.WaitEnd(), "Collect did not end")) {
      check(collect.count() == 1 && collect.last().seq() == count && collect.last().payload() == "collected",
            "Collect answer");
      check(collect.events() == clean, "Collect end");
    }
  }
  Recorder chat;
  auto chat_handle = stub.Chat(&chat);
  if (check(static_cast<bool>(chat_handle), "Chat not started")) {
    bool answered = true;
    for (uint64_t i = 1; i <= count && answered; ++i) {
      chat_handle->writer()->Next(Request(i, "x"));
      answered = chat.WaitCount(i);
    }
    check(answered, "Chat round trip");
    chat_handle->writer()->Done();
    if (check(chat.WaitEnd(), "Chat did not end")) {
      check(chat.in_order() && chat.count() == count, "Chat responses");
      check(chat.events() == clean, "Chat end");
    }
  }
  return failures;
}

}  // namespace test_stub
}  // namespace rpc
}  // namespace kova
