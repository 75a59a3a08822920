// Destroying a runtime provider while its RPC stack still has peers: the server channels and
// connections that the transport's shutdown closed are released although their queued close
// never runs on the stopped user dispatcher, and a client channel waiting for an
// acknowledgement does not hold the teardown until its activation time-out, and calls still
// open at the teardown hear their end exactly once (observers free themselves there).
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "common/retry_policy.h"
#include "ostrim/kova/daemon.kova.pb.h"
#include "test/kova_test.kova.pb.h"
#include "rpc/rpc_connection.h"
#include "rpc/stub_factory.h"
#include "runtime/asio_kova_provider.h"
#include "runtime/daemon_health_service.h"
#include "rpc/log.h"
#include "testing/log_capture.h"
#include "testing/rpc/echo_test_impl.h"
#include "testing/rpc/rpc_test_stack.h"
#include "testing/runtime/provider_fixtures.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace kova {
namespace {

using kova::testing::WaitUntil;
using ostrim::kova::daemon::DaemonHealth;
using ostrim::kova::daemon::EchoMsg;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class EchoResult : public rpc::CallObserver<EchoMsg> {
 public:
  void Next(const EchoMsg&) override {}
  void CallStatus(const rpc::Status& status) override { code_ = status.code; }
  std::atomic<int32_t> code_{-2};
};

// A client's bidirectional call observer that counts its final statuses; it outlives the test's
// providers, so a missing or repeated end shows in the count rather than as a leak.
class ChatEnds : public rpc::CallObserver<ostrim::kova::test::TestResponseMsg> {
 public:
  void Next(const ostrim::kova::test::TestResponseMsg&) override { ++answers; }
  void CallStatus(const rpc::Status& status) override {
    code = status.code;
    ++ends;
  }
  std::atomic<int> answers{0};
  std::atomic<int> ends{0};
  std::atomic<int32_t> code{-2};
};

ostrim::kova::test::TestRequestMsg ChatLine(uint64_t seq) {
  ostrim::kova::test::TestRequestMsg request;
  request.set_seq(seq);
  request.set_payload("line");
  return request;
}

class ProviderTeardownTest : public ::testing::Test {
 protected:
  std::unique_ptr<AsioKovaProvider> NewProvider(const std::string& id) {
    std::unique_ptr<AsioKovaProvider> provider(
        new AsioKovaProvider(kova::testing::ProviderOptions(false, false), id));
    provider->RunAsync(1);
    return provider;
  }
  std::string Uri(const std::string& name) const { return "unix://" + dir_.path() + "/" + name + ".sock"; }

  kova::testing::TempDir dir_;
};

TEST_F(ProviderTeardownTest, ServerChannelsAndConnectionsOfConnectedClientsAreReleased) {
  kova::testing::RpcTestStack client;
  std::unique_ptr<AsioKovaProvider> server = NewProvider("teardown-server");
  DaemonHealthService service{ostrim::kova::ProductVersionMsg()};
  server->rpc().registry().RegisterService(&service, rpc::RpcServiceOptions());
  const std::string uri = Uri("health");
  // Accepted connections are noted through the accept callback (weakly: the test must not keep them).
  auto accepted = boost::make_shared<std::vector<boost::weak_ptr<rpc::Connection>>>();
  auto accepted_mutex = boost::make_shared<std::mutex>();
  server->rpc().transport().Listen(
      net::Endpoint(uri), net::ConnectionOptions(), rpc::RpcConnectionOptions(),
      [accepted, accepted_mutex](const boost::system::error_code& error,
                                 const boost::shared_ptr<rpc::Connection>& connection) {
        std::lock_guard<std::mutex> lock(*accepted_mutex);
        if (!error && connection) accepted->push_back(connection);
      });
  boost::optional<DaemonHealth::Stub> stub;
  ASSERT_TRUE(WaitUntil([&] {
    stub = client.MakeStub<DaemonHealth::Stub>(uri);
    return stub.has_value();
  }));
  EchoMsg request;
  request.set_text("abc");
  EchoResult result;
  stub->Echo(request, &result);
  ASSERT_TRUE(WaitUntil([&] { return result.code_.load() != -2; }));
  ASSERT_EQ(0, result.code_.load());

  std::vector<boost::weak_ptr<rpc::Connection>> connections;
  std::vector<boost::weak_ptr<rpc::RpcChannel>> channels;
  {
    std::lock_guard<std::mutex> lock(*accepted_mutex);
    connections = *accepted;
  }
  ASSERT_EQ(1u, connections.size());
  {
    boost::shared_ptr<rpc::RpcConnection> connection =
        boost::dynamic_pointer_cast<rpc::RpcConnection>(connections.front().lock());
    ASSERT_TRUE(connection);
    for (const auto& entry : connection->CopyChannels()) channels.push_back(entry.second);
  }
  ASSERT_EQ(1u, channels.size());

  // The client stays connected while the server provider goes.
  const auto started = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(SecondsSince(started), 10.0);
  EXPECT_TRUE(channels.front().expired()) << "the server channel outlived its provider";
  EXPECT_TRUE(connections.front().expired()) << "the server connection outlived its provider";
  stub = boost::none;
}

TEST_F(ProviderTeardownTest, PendingStubRequestToMissingServiceDoesNotHoldTheTeardown) {
  // The server listens but serves nothing: the client's channel waits for an acknowledgement.
  kova::testing::RpcTestStack server;
  const std::string uri = Uri("empty");
  server.provider->transport().Listen(net::Endpoint(uri), rpc::TransportInterface::ConnectionCallback());
  kova::testing::LogCapture logs(log_level::kInfo);
  kova::testing::ScopedLogLevel level(rpc::library_log_level, log_level::kInfo);
  std::unique_ptr<AsioKovaProvider> client = NewProvider("teardown-client");
  auto callbacks = std::make_shared<std::atomic<int>>(0);
  client->rpc().stub_factory().CreateStub<DaemonHealth::Stub>(
      "teardown-test", uri, rpc::ClientContext(), kova::RetryPolicy(), 0, rpc::RpcChannelOptions(),
      [callbacks](const boost::optional<DaemonHealth::Stub>&, rpc::StubCreationStatus) { ++*callbacks; });
  // Sent means its activation timer runs.
  ASSERT_TRUE(WaitUntil([&] { return logs.CountText("DoOpenStream") >= 1; }));

  const auto started = std::chrono::steady_clock::now();
  client.reset();
  EXPECT_LT(SecondsSince(started), 10.0);
  // Nothing ran user code during the destruction.
  EXPECT_EQ(0, callbacks->load());
}

// Either side's provider goes while a bidirectional call is open: the call's observer on that
// side hears its end once, during the teardown, with an error.
TEST_F(ProviderTeardownTest, CallsOpenAtTheTeardownHearTheirEndOnce) {
  using ostrim::kova::test::EchoTest;
  for (const bool server_goes : {false, true}) {
    SCOPED_TRACE(server_goes ? "server provider goes" : "client provider goes");
    const std::string uri = Uri(server_goes ? "chat-server" : "chat-client");
    kova::testing::EchoTestImpl service;
    ChatEnds chat;
    if (server_goes) {
      kova::testing::RpcTestStack client;
      std::unique_ptr<AsioKovaProvider> server = NewProvider("teardown-chat-server");
      server->rpc().registry().RegisterService(&service, rpc::RpcServiceOptions());
      server->rpc().transport().Listen(net::Endpoint(uri), rpc::TransportInterface::ConnectionCallback());
      boost::optional<EchoTest::Stub> stub;
      ASSERT_TRUE(WaitUntil([&] {
        stub = client.MakeStub<EchoTest::Stub>(uri);
        return stub.has_value();
      }));
      auto handle = stub->Chat(&chat);
      ASSERT_TRUE(handle);
      handle->writer()->Next(ChatLine(1));
      ASSERT_TRUE(WaitUntil([&] { return chat.answers.load() == 1; }));
      server.reset();
      // The service's observer of the call frees itself at its end.
      EXPECT_EQ(1, service.streams_ended.load());
      ASSERT_TRUE(WaitUntil([&] { return chat.ends.load() == 1; }));
    } else {
      kova::testing::RpcTestStack server;
      server.provider->registry().RegisterService(&service, rpc::RpcServiceOptions());
      server.provider->transport().Listen(net::Endpoint(uri), rpc::TransportInterface::ConnectionCallback());
      std::unique_ptr<AsioKovaProvider> client = NewProvider("teardown-chat-client");
      std::mutex stub_mutex;
      boost::optional<EchoTest::Stub> stub;
      client->rpc().stub_factory().CreateStub<EchoTest::Stub>(
          "teardown-chat", uri, rpc::ClientContext(), kova::RetryPolicy(), 0, rpc::RpcChannelOptions(),
          [&](const boost::optional<EchoTest::Stub>& made, rpc::StubCreationStatus) {
            std::lock_guard<std::mutex> lock(stub_mutex);
            stub = made;
          });
      ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(stub_mutex);
        return stub.has_value();
      }));
      boost::intrusive_ptr<rpc::CallHandle<ostrim::kova::test::TestRequestMsg>> handle;
      {
        std::lock_guard<std::mutex> lock(stub_mutex);
        handle = stub->Chat(&chat);
      }
      ASSERT_TRUE(handle);
      handle->writer()->Next(ChatLine(1));
      ASSERT_TRUE(WaitUntil([&] { return chat.answers.load() == 1; }));
      client.reset();
      EXPECT_EQ(1, chat.ends.load());
      ASSERT_TRUE(WaitUntil([&] { return service.streams_ended.load() == 1; }));
      handle.reset();
      std::lock_guard<std::mutex> lock(stub_mutex);
      stub = boost::none;
    }
    EXPECT_EQ(1, chat.ends.load());
    EXPECT_NE(0, chat.code.load());
  }
}

}  // namespace
}  // namespace kova
