// Calls between processes: the server program serves the test protocol through a server
// builder; this process calls it through generated stubs over TCP, a UNIX path, TLS over TCP
// and TLS over UNIX. Then the faults: the server killed mid-call, restarted, and a client
// that stops reading.
#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/log.h"
#include "rpc/tests/echo_calls.h"
#include "test/kova_test.kova.pb.h"
#include "testing/net/cert_factory.h"
#include "testing/net/tls_identities.h"
#include "testing/outside_program.h"
#include "testing/rpc/rpc_test_stack.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace kova {
namespace rpc {
namespace {

using kova::testing::OutsideProgram;
using kova::testing::WaitUntil;
using ostrim::kova::test::EchoTest;
using ostrim::kova::test::TestRequestMsg;
using ostrim::kova::test::TestResponseMsg;
using test_stub::Recorder;
using test_stub::Request;
using test_stub::Strings;

struct Kind {
  const char* name;
  bool tls;
  bool unix_socket;
};

class FirstCallsTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    const Kind kind = GetParam();
    if (kind.unix_socket) {
      path_ = dir_.path() + "/echo.sock";
      uri_ = std::string(kind.tls ? "ssl-unix://" : "unix://") + path_;
    } else {
      port_ = kova::testing::FreeLoopbackPort();
      uri_ = std::string(kind.tls ? "ssl-tcp://" : "tcp://") + "127.0.0.1:" + std::to_string(port_);
    }
    if (kind.tls) {
      peers_.reset(new kova::testing::CaIssuedPeers(kova::testing::CaIssuedPair()));
      peers_->server.WriteCertPem(dir_.path() + "/server.pem");
      peers_->server.WriteKeyPem(dir_.path() + "/server.key");
      peers_->ca.WriteCertPem(dir_.path() + "/ca.pem");
      peers_->client.WriteCertPem(dir_.path() + "/client.pem");
      auto client = kova::testing::IdentityBuilder(peers_->client);
      client->TrustStore_AddCertificate(kova::testing::ToX509Certificate(peers_->ca));
      client_.net->security().default_client_context(boost::intrusive_ptr<net::SecurityContext>(client->release()));
    }
    StartServer();
  }

  void StartServer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {KOVA_ECHO_TEST_SERVER};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (GetParam().tls) {
      for (const char* arg : {"--cert", "server.pem", "--key", "server.key", "--trust", "ca.pem", "--trust", "client.pem"}) {
        const std::string text = arg;
        argv.push_back(text.compare(0, 2, "--") == 0 ? text : dir_.path() + "/" + text);
      }
    }
    argv.push_back(uri_);
    server_.reset(new OutsideProgram(argv));
    ASSERT_TRUE(server_->WaitForOutput("listening")) << server_->Output();
    if (GetParam().unix_socket) {
      ASSERT_TRUE(server_->WaitForUnixSocket(path_));
    } else {
      ASSERT_TRUE(server_->WaitForTcpListen(port_));
    }
  }

  boost::optional<EchoTest::Stub> Stub(const RpcChannelOptions& options = RpcChannelOptions()) {
    ClientContext context;
    context.Add("h", "v");
    boost::system::error_code error;
    auto stub = client_.MakeStub<EchoTest::Stub>(uri_, options, &error, context);
    EXPECT_TRUE(stub) << error.message();
    return stub;
  }

  // SIGKILL to the server and reaping it.
  void KillServer() {
    ::kill(server_->pid(), SIGKILL);
    server_->WaitForExit();
    server_.reset();
  }

  kova::testing::TempDir dir_;
  std::string path_;
  uint16_t port_ = 0;
  std::string uri_;
  std::unique_ptr<kova::testing::CaIssuedPeers> peers_;
  kova::testing::RpcTestStack client_{1};
  std::unique_ptr<OutsideProgram> server_;
};

TEST_P(FirstCallsTest, EchoReturnsTheRequestAndTheServerSeesTheCallsContext) {
  auto stub = Stub();
  ASSERT_TRUE(stub);
  Recorder echo;
  echo.expect_from(7);
  stub->Echo(Request(7, "hello"), &echo);
  ASSERT_TRUE(echo.WaitEnd());
  EXPECT_EQ(1u, echo.count());
  EXPECT_EQ("hello", echo.last().payload());
  EXPECT_EQ((Strings{"RemoteStatus:0", "CallStatus:0"}), echo.events());

  Recorder context;
  context.expect_from(1);
  stub->Echo(Request(1, "context?"), &context);
  ASSERT_TRUE(context.WaitEnd());
  const std::string text = context.last().payload();
  EXPECT_EQ(0u, text.find("h=v;remote=")) << text;
  EXPECT_EQ(std::string::npos, text.find("remote=;")) << text;
  EXPECT_NE(std::string::npos, text.find(GetParam().tls ? ";cert=1;digest=32" : ";cert=0;digest=0")) << text;
}

TEST_P(FirstCallsTest, StreamsDeliverEveryMessageInOrder) {
  auto stub = Stub();
  ASSERT_TRUE(stub);
  constexpr uint64_t kMessages = 100000;
  // Server streaming: every response in order, the server's end before the call's.
  Recorder watch;
  stub->Watch(Request(kMessages, "w"), &watch);
  ASSERT_TRUE(watch.WaitEnd(std::chrono::seconds(120)));
  EXPECT_EQ(kMessages, watch.count());
  EXPECT_TRUE(watch.in_order());
  EXPECT_EQ((Strings{"RemoteStatus:0", "CallStatus:0"}), watch.events());

  // Client streaming: the server counts every request and answers at the client's end.
  Recorder collect;
  collect.expect_from(kMessages);
  auto handle = stub->Collect(&collect);
  ASSERT_TRUE(handle);
  for (uint64_t i = 1; i <= kMessages; ++i) handle->writer()->Next(Request(i, "c"));
  handle->writer()->Done();
  ASSERT_TRUE(collect.WaitEnd(std::chrono::seconds(120)));
  EXPECT_EQ(1u, collect.count());
  EXPECT_EQ(kMessages, collect.last().seq());
  EXPECT_EQ((Strings{"RemoteStatus:0", "CallStatus:0"}), collect.events());

  // Bidirectional: round trips one at a time.
  constexpr uint64_t kRoundTrips = 10000;
  Recorder chat;
  auto chat_handle = stub->Chat(&chat);
  ASSERT_TRUE(chat_handle);
  for (uint64_t i = 1; i <= kRoundTrips; ++i) {
    chat_handle->writer()->Next(Request(i, "x"));
    ASSERT_TRUE(chat.WaitCount(i)) << i;
  }
  chat_handle->writer()->Done();
  ASSERT_TRUE(chat.WaitEnd());
  EXPECT_TRUE(chat.in_order());
  EXPECT_EQ((Strings{"RemoteStatus:0", "CallStatus:0"}), chat.events());
}

TEST_P(FirstCallsTest, CallsInFlightOnOneStubGetTheirOwnResponses) {
  auto stub = Stub();
  ASSERT_TRUE(stub);
  for (int in_flight : {1, 16, 128}) {
    SCOPED_TRACE(in_flight);
    std::vector<std::unique_ptr<Recorder>> calls;
    for (int i = 0; i < in_flight; ++i) {
      calls.emplace_back(new Recorder);
      calls.back()->expect_from(1000 + i);
      stub->Echo(Request(1000 + i, "p" + std::to_string(i)), calls.back().get());
    }
    for (int i = 0; i < in_flight; ++i) {
      ASSERT_TRUE(calls[i]->WaitEnd());
      EXPECT_EQ(Status::SUCCESS, calls[i]->code());
      EXPECT_TRUE(calls[i]->in_order());
      EXPECT_EQ("p" + std::to_string(i), calls[i]->last().payload());
    }
  }
}

TEST_P(FirstCallsTest, AKilledServerEndsItsCallsAndTheStreamOnce) {
  auto stub = Stub();
  ASSERT_TRUE(stub);
  std::mutex mutex;
  std::vector<CloseReason> downs;
  stub->SetOnStreamDown([&](CloseReason reason) {
    std::lock_guard<std::mutex> lock(mutex);
    downs.push_back(reason);
  });
  Recorder watch;
  stub->Watch(Request(500000, "w"), &watch);
  Recorder collect;
  collect.expect_from(0);
  auto handle = stub->Collect(&collect);
  ASSERT_TRUE(handle);
  handle->writer()->Next(Request(1));
  ASSERT_TRUE(watch.WaitCount(100));
  KillServer();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(watch.WaitEnd());
  ASSERT_TRUE(collect.WaitEnd());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(Status::COMMUNICATION_ERROR, watch.code());
  EXPECT_EQ(Status::COMMUNICATION_ERROR, collect.code());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !downs.empty();
  }));
  client_.DrainUser();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(1u, downs.size());
  EXPECT_TRUE(downs[0] == CLOSE_REASON_NETWORK_ERROR || downs[0] == CLOSE_REASON_CLOSED_BY_REMOTE)
      << CloseReasonToCStr(downs[0]);
}

TEST_P(FirstCallsTest, AfterARestartOldStubsFailAndANewStubWorks) {
  auto old_stub = Stub();
  ASSERT_TRUE(old_stub);
  KillServer();
  StartServer();
  Recorder old_call;
  old_stub->Echo(Request(1), &old_call);
  ASSERT_TRUE(old_call.WaitEnd());
  EXPECT_EQ(Status::COMMUNICATION_ERROR, old_call.code());
  boost::optional<EchoTest::Stub> new_stub;
  // The transport may still hand out the dead connection until it noticed the close.
  ASSERT_TRUE(WaitUntil([&] {
    boost::system::error_code error;
    new_stub = client_.MakeStub<EchoTest::Stub>(uri_, RpcChannelOptions(), &error);
    return static_cast<bool>(new_stub);
  }));
  Recorder new_call;
  new_call.expect_from(2);
  new_stub->Echo(Request(2, "back"), &new_call);
  ASSERT_TRUE(new_call.WaitEnd());
  EXPECT_EQ(Status::SUCCESS, new_call.code());
  EXPECT_EQ("back", new_call.last().payload());
}

// Blocks the dispatcher it runs on for `block` at the first response, then counts like Recorder.
class SlowRecorder : public Recorder {
 public:
  explicit SlowRecorder(std::chrono::milliseconds block) : block_(block) {}
  void Next(const TestResponseMsg& message) override {
    if (!blocked_) {
      blocked_ = true;
      // The slow consumer under test: its dispatcher does nothing else meanwhile.
      std::this_thread::sleep_for(block_);
    }
    Recorder::Next(message);
  }

 private:
  const std::chrono::milliseconds block_;
  bool blocked_ = false;
};

TEST_P(FirstCallsTest, ASlowConsumerCongestsAWindowedStreamAndHoldsBackAnUnwindowedOne) {
  constexpr uint64_t kMessages = 10000;
  const std::string payload(1024, 's');
  // The server's close of the stream shows in its debug lines.
  KillServer();
  StartServer({"--log-level", "5"});
  {
    // Stream flow control with a 64 KiB receive window (version 3, the default): the server
    // cannot wait for window space, so its call ends and the stream closes as congested.
    RpcChannelOptions options;
    options.flow_control.max_rx_window = 64 * 1024;
    auto stub = Stub(options);
    ASSERT_TRUE(stub);
    std::mutex mutex;
    std::vector<CloseReason> downs;
    stub->SetOnStreamDown([&](CloseReason reason) {
      std::lock_guard<std::mutex> lock(mutex);
      downs.push_back(reason);
    });
    // 200 KiB for a 64 KiB window (and few enough debug lines to read the server's back).
    constexpr uint64_t kWindowed = 200;
    SlowRecorder watch(std::chrono::seconds(2));
    stub->Watch(Request(kWindowed, payload), &watch);
    ASSERT_TRUE(watch.WaitEnd());
    EXPECT_NE(Status::SUCCESS, watch.code());
    EXPECT_LT(watch.count(), kWindowed);
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return !downs.empty();
    }));
    // The server closed the stream as congested; the client's channel reports a close by the
    // peer as such.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(CLOSE_REASON_CLOSED_BY_REMOTE, downs[0]) << CloseReasonToCStr(downs[0]);
    EXPECT_TRUE(WaitUntil([&] { return server_->Output().find("Close(1, stream is congested)") != std::string::npos; }))
        << server_->Output();
  }
  {
    // No stream flow control: the connection's read pause holds the server's frames back and
    // every message arrives once the consumer resumes.
    auto stub = Stub();
    ASSERT_TRUE(stub);
    SlowRecorder watch(std::chrono::seconds(2));
    stub->Watch(Request(kMessages, payload), &watch);
    ASSERT_TRUE(watch.WaitEnd(std::chrono::seconds(60)));
    EXPECT_EQ(Status::SUCCESS, watch.code());
    EXPECT_EQ(kMessages, watch.count());
    EXPECT_TRUE(watch.in_order());
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, FirstCallsTest,
                         ::testing::Values(Kind{"Tcp", false, false}, Kind{"Unix", false, true},
                                           Kind{"SslTcp", true, false}, Kind{"SslUnix", true, true}),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rpc
}  // namespace kova
