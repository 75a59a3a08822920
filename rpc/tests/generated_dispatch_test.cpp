// Generated code over real channels and registries in one process (the channel harness over a
// pair of RPC connections): stubs call the generated EchoTest service, whose handlers the
// server channel finds through the registry; the server's observers hear the client's end
// before the call's; a method the server lacks ends UNIMPLEMENTED.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/async_call.h"
#include "test/kova_test.kova.pb.h"
#include "testing/rpc/channel_harness.h"
#include "testing/rpc/echo_test_impl.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace kova {
namespace rpc {
namespace {

using kova::testing::ChannelHarness;
using kova::testing::ChannelHarnessOptions;
using kova::testing::RpcPairOptions;
using kova::testing::WaitUntil;
using ostrim::kova::test::EchoTest;
using ostrim::kova::test::TestRequestMsg;
using ostrim::kova::test::TestResponseMsg;
using Strings = std::vector<std::string>;

TestRequestMsg Request(uint64_t seq, const std::string& payload = std::string()) {
  TestRequestMsg message;
  message.set_seq(seq);
  message.set_payload(payload);
  return message;
}

// Callbacks come in while the test thread polls, so every access to events_ and done_ takes
// mutex_.
class Recorder : public CallObserver<TestResponseMsg> {
 public:
  void Next(const TestResponseMsg& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("Next:" + std::to_string(message.seq()) + "/" + message.payload());
  }
  void RemoteStatus(const Status& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("RemoteStatus:" + std::to_string(status.code));
  }
  void CallStatus(const Status& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("CallStatus:" + std::to_string(status.code));
    // Set under the same lock as the event above, so a waiter that sees done_ also finds the
    // CallStatus entry in events_.
    done_ = true;
  }
  // Polls done_ through WaitUntil. The predicate takes mutex_ on each try, so the caller must not
  // hold it.
  bool WaitEnd() {
    return WaitUntil([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return done_;
    });
  }
  // Returns a copy made under the lock, so the test can compare it while late callbacks still
  // append to events_.
  Strings events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  Strings events_;
  bool done_ = false;
};

class GeneratedDispatchEndToEndTest : public ::testing::TestWithParam<RpcPairOptions::Kind> {
 protected:
  // Registers service_ before a test can call Stub(), which starts the harness, so the first call
  // already finds its methods.
  GeneratedDispatchEndToEndTest() : harness_(Options(), dir_.path()) {
    harness_.server_side.registry->RegisterService(&service_, RpcServiceOptions());
  }
  static ChannelHarnessOptions Options() {
    ChannelHarnessOptions options;
    options.pair.kind = GetParam();
    // The fixture registers service_ itself, which lets a test read the counters of the very
    // object that served its calls.
    options.register_service = false;
    return options;
  }
  // Gives none when the harness does not start or no client channel opens, so a test must check
  // the result before using it. The header h=v goes into the stub's context; the Echo test reads
  // it back from the service's answer.
  boost::optional<EchoTest::Stub> Stub() {
    if (!harness_.Start()) return boost::none;
    boost::shared_ptr<RpcChannel> channel = harness_.OpenClient();
    if (!channel) return boost::none;
    ClientContext context;
    context.Add("h", "v");
    return EchoTest::Stub("test", "kova://peer", context, channel);
  }

  // The order of these members matters. dir_ and service_ are built before harness_, which takes
  // the directory's path and whose registry holds a pointer to the service, and they are destroyed
  // after it.
  kova::testing::TempDir dir_;
  kova::testing::EchoTestImpl service_;
  ChannelHarness harness_;
};

TEST_P(GeneratedDispatchEndToEndTest, StubsReachTheGeneratedServiceThroughTheRegistry) {
  auto stub = Stub();
  ASSERT_TRUE(stub);
  Recorder echo;
  // For this payload the answer is expected to describe the call's context as the server saw it,
  // rather than to echo the text.
  stub->Echo(Request(1, "context?"), &echo);
  ASSERT_TRUE(echo.WaitEnd());
  const Strings events = echo.events();
  ASSERT_EQ(3u, events.size());
  const bool tls = GetParam() == RpcPairOptions::Kind::kTls;
  // A find() result of 0 means the event starts with this text. The remote endpoint that follows
  // is not compared, as it differs between transports.
  EXPECT_EQ(0u, events[0].find("Next:1/h=v;remote=")) << events[0];
  EXPECT_NE(std::string::npos, events[0].find(tls ? ";cert=1;digest=32" : ";cert=0;digest=0")) << events[0];
  EXPECT_EQ((Strings{"RemoteStatus:0", "CallStatus:0"}), Strings(events.begin() + 1, events.end()));

  Recorder collect;
  auto handle = stub->Collect(&collect);
  ASSERT_TRUE(handle);
  // Three requests and a separate Done make up the client's stream; the single answer comes after
  // its end and carries seq 3.
  for (uint64_t i = 1; i <= 3; ++i) handle->writer()->Next(Request(i));
  handle->writer()->Done();
  ASSERT_TRUE(collect.WaitEnd());
  EXPECT_EQ((Strings{"Next:3/collected", "RemoteStatus:0", "CallStatus:0"}), collect.events());
  // The server's observer heard the client's end, then the call's, and is gone.
  ASSERT_TRUE(WaitUntil([&] { return service_.streams_ended.load() == 1; }));
  // Read after the wait above, because the end of the call on the client does not show that the
  // server's observer has finished too.
  EXPECT_EQ(1, service_.remote_before_end.load());

  Recorder chat;
  auto chat_handle = stub->Chat(&chat);
  chat_handle->writer()->Next(Request(1, "a"));
  // Last carries the final request together with the end of the client's side, so no Done follows.
  chat_handle->writer()->Last(Request(2, "b"));
  ASSERT_TRUE(chat.WaitEnd());
  EXPECT_EQ((Strings{"Next:1/a", "Next:2/b", "RemoteStatus:0", "CallStatus:0"}), chat.events());
}

TEST_P(GeneratedDispatchEndToEndTest, AMethodTheServerLacksIsUnimplemented) {
  auto stub = Stub();
  ASSERT_TRUE(stub);
  // A stub of a newer version of the service would carry this record.
  static const RpcMethod newer("Newer", "ostrim.kova.test.TestRequestMsg", "ostrim.kova.test.TestResponseMsg",
                               "Newer", "ostrim.kova.test.EchoTest/Newer", RMT_SIMPLE, CLIENT);
  Recorder call;
  // The generated stub has no function for this record, so the generic call function takes it
  // along with the stub's own channel and context.
  auto handle = client::AsyncStreamingCall<TestRequestMsg, TestResponseMsg>(stub->channel(), newer, stub->context(), &call);
  ASSERT_TRUE(handle);
  handle->writer()->Last(Request(1));
  ASSERT_TRUE(call.WaitEnd());
  // CallStatus stands alone: no service ran, so there is neither a response nor a RemoteStatus
  // before it.
  EXPECT_EQ((Strings{"CallStatus:" + std::to_string(Status::UNIMPLEMENTED)}), call.events());
  // The stream stays usable.
  Recorder echo;
  stub->Echo(Request(2, "still"), &echo);
  ASSERT_TRUE(echo.WaitEnd());
  EXPECT_EQ("Next:2/still", echo.events().at(0));
}

// Runs each test once over a Unix connection and once over TLS; the lambda turns the kind into the
// suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Kinds, GeneratedDispatchEndToEndTest,
                         ::testing::Values(RpcPairOptions::Kind::kUnix, RpcPairOptions::Kind::kTls),
                         [](const ::testing::TestParamInfo<RpcPairOptions::Kind>& info) {
                           return std::string(info.param == RpcPairOptions::Kind::kTls ? "Tls" : "Unix");
                         });

}  // namespace
}  // namespace rpc
}  // namespace kova
