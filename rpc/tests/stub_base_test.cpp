// Stub handles: copies share one stream, the last copy closes it, assignment moves a stub to
// another stream, the stream-down callback, calls after the stream went down, stub endpoints.
#include "rpc/stub_base.h"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include "rpc/tests/closing_channel.h"
#include "test/kova_test.kova.pb.h"

namespace kova {
namespace rpc {
namespace {

using ostrim::kova::test::EchoTest;
using ostrim::kova::test::TestRequestMsg;
using ostrim::kova::test::TestResponseMsg;
using test_stub::ClosingChannel;

struct StubTest : ::testing::Test {
  ~StubTest() override {
    Run();
    for (auto& channel : channels) channel->ReleaseCalls();
    Run();
  }
  boost::shared_ptr<ClosingChannel> Channel() {
    channels.push_back(boost::make_shared<ClosingChannel>(io));
    return channels.back();
  }
  EchoTest::Stub Stub(const boost::shared_ptr<ClosingChannel>& channel) {
    return EchoTest::Stub("client", "tcp://127.0.0.1:4100", ClientContext(), channel);
  }
  void Run() {
    io.restart();
    io.poll();
  }

  boost::asio::io_context io;
  std::vector<boost::shared_ptr<ClosingChannel>> channels;
};

TEST_F(StubTest, CopiesShareOneStreamThatTheLastCopyCloses) {
  auto channel = Channel();
  std::vector<CloseReason> downs;
  boost::optional<EchoTest::Stub> first(Stub(channel));
  first->SetOnStreamDown([&downs](CloseReason reason) { downs.push_back(reason); });
  boost::optional<EchoTest::Stub> second(*first);
  EXPECT_EQ(first->stream_id(), second->stream_id());
  EXPECT_EQ(first->channel(), second->channel());
  first.reset();
  Run();
  EXPECT_EQ(0, channel->closes());
  second.reset();
  Run();
  EXPECT_EQ(1, channel->closes());
  EXPECT_EQ(CLOSE_REASON_CLOSED_BY_USER, channel->reason());
  // The callback set through one copy is the stream's: it ran once, at the close.
  EXPECT_EQ((std::vector<CloseReason>{CLOSE_REASON_CLOSED_BY_USER}), downs);
}

TEST_F(StubTest, AssignmentMovesTheStubToTheSourcesStream) {
  auto old_stream = Channel();
  auto new_stream = Channel();
  EchoTest::Stub a = Stub(old_stream);
  EchoTest::Stub b = Stub(new_stream);
  {
    // Another copy keeps the old stream open through the assignment.
    EchoTest::Stub keeper = a;
    a = b;
    Run();
    EXPECT_EQ(0, old_stream->closes());
    a = keeper;
    a = b;
  }
  Run();
  // The last handle of the old stream went with the assignment: closed once, by user.
  EXPECT_EQ(1, old_stream->closes());
  EXPECT_EQ(CLOSE_REASON_CLOSED_BY_USER, old_stream->reason());
  EXPECT_EQ(0, new_stream->closes());
  EXPECT_EQ(b.stream_id(), a.stream_id());
  EXPECT_EQ(new_stream->stream_id(), a.stream_id());
  // Assigning a stub to itself changes nothing.
  EchoTest::Stub& same = a;
  a = same;
  Run();
  EXPECT_EQ(0, new_stream->closes());
  EXPECT_EQ(new_stream->stream_id(), a.stream_id());
}

TEST_F(StubTest, AnEmptyStreamDownCallbackRemovesTheEarlierOne) {
  auto channel = Channel();
  int ran = 0;
  {
    EchoTest::Stub stub = Stub(channel);
    stub.SetOnStreamDown([&ran](CloseReason) { ++ran; });
    stub.SetOnStreamDown(boost::function<void(CloseReason)>());
  }
  Run();
  EXPECT_EQ(1, channel->closes());
  EXPECT_EQ(0, ran);
}

class Observer : public CallObserver<TestResponseMsg> {
 public:
  void Next(const TestResponseMsg&) override { ++responses; }
  void CallStatus(const Status& status) override { codes.push_back(status.code); }
  int responses = 0;
  std::vector<int32_t> codes;
};

TEST_F(StubTest, AfterTheStreamWentDownTheStubAnswersAndItsCallsFail) {
  auto channel = Channel();
  EchoTest::Stub stub = Stub(channel);
  std::vector<CloseReason> downs;
  stub.SetOnStreamDown([&downs](CloseReason reason) { downs.push_back(reason); });
  Run();
  channel->Close(CLOSE_REASON_NETWORK_ERROR);
  Run();
  EXPECT_EQ((std::vector<CloseReason>{CLOSE_REASON_NETWORK_ERROR}), downs);
  EXPECT_EQ(channel->stream_id(), stub.stream_id());
  EXPECT_EQ(channel, stub.channel());
  Observer observer;
  TestRequestMsg request;
  stub.Echo(request, &observer);
  stub.Collect(&observer)->writer()->Done();
  Run();
  EXPECT_EQ((std::vector<int32_t>{Status::COMMUNICATION_ERROR, Status::COMMUNICATION_ERROR}), observer.codes);
  EXPECT_EQ(0, observer.responses);
  // A callback set after the close runs once at once with the stored reason; an empty one not.
  stub.SetOnStreamDown([&downs](CloseReason reason) { downs.push_back(reason); });
  stub.SetOnStreamDown(boost::function<void(CloseReason)>());
  Run();
  EXPECT_EQ((std::vector<CloseReason>{CLOSE_REASON_NETWORK_ERROR, CLOSE_REASON_NETWORK_ERROR}), downs);
}

TEST(StubEndpointTest, KovaEndpointsStayAndNetworkEndpointsBecomeRemoteIds) {
  const std::pair<const char*, const char*> cases[] = {
      {"kova://peer-1", "kova://peer-1"},
      {"kova://connection@10.0.0.1:4000", "kova://connection@10.0.0.1:4000"},
      {"tcp://127.0.0.1:4100", "kova://connection@127.0.0.1:4100"},
      {"ssl-tcp://127.0.0.1:4100", "kova://connection@127.0.0.1:4100"},
      {"unix:///tmp/kova.sock", "kova://connection@|tmp|kova.sock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.second, StubEndpoint(net::Endpoint(c.first)).uri) << c.first;
  }
}

}  // namespace
}  // namespace rpc
}  // namespace kova
