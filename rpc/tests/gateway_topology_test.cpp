// Three processes: this one is the client, the gateway program forwards (keeping its upstream
// connection through a connection manager) and the server program announces endpoint id "X"
// and the test protocol's service; over TCP and TLS on every leg. Calls through "kova://X" and
// "service://<echo>", closes on either side, the server killed mid-stream and restarted, the
// gateway-server leg cut by a relay, a slow consumer behind the gateway, and a keeper of this
// process across server restarts.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include "rpc/connection_keeper_builder.h"
#include "rpc/log.h"
#include "rpc/tests/echo_calls.h"
#include "testing/log_capture.h"
#include "testing/rpc/gateway_topology.h"
#include "testing/rpc/provider_stack.h"
#include "testing/wait_until.h"

namespace kova {
namespace rpc {
namespace {

using ostrim::kova::test::EchoTest;
using test_stub::CallAllFour;
using test_stub::Recorder;
using test_stub::Request;
using testing::GatewayTopology;
using testing::GatewayTopologyOptions;
using testing::WaitUntil;

const std::string kService = "ostrim.kova.test.EchoTest";

GatewayTopologyOptions Options(GatewayTopologyOptions::Kind kind) {
  GatewayTopologyOptions options;
  options.kind = kind;
  options.server_program = KOVA_ECHO_TEST_SERVER;
  options.gateway_program = KOVA_RPC_GATEWAY_NODE;
  // The forwarders' release lines are debug lines.
  options.gateway_log_level = log_level::kDebug;
  return options;
}

boost::system::error_code Connect(testing::ProviderStack& stack, const std::string& uri, bool gateway) {
  RpcConnectionOptions options;
  if (gateway) options.gateway = RpcConnectionOptions::Gateway(true, true);
  auto done = std::make_shared<std::promise<boost::system::error_code>>();
  auto result = done->get_future();
  stack.provider->transport().GetConnection(
      net::Endpoint(uri), net::ConnectionOptions(), options,
      [done](const boost::system::error_code& error, const boost::shared_ptr<Connection>&) { done->set_value(error); });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return boost::system::error_code(ETIMEDOUT, boost::system::generic_category());
  }
  return result.get();
}

// A stub from the provider's stub factory; retried while the gateway has not yet learned "X".
boost::optional<EchoTest::Stub> CreateStub(testing::ProviderStack& client, const std::string& uri,
                                           const ClientContext& context = ClientContext(),
                                           const RpcChannelOptions& options = RpcChannelOptions()) {
  auto promise = std::make_shared<std::promise<boost::optional<EchoTest::Stub>>>();
  auto result = promise->get_future();
  client.provider->stub_factory().CreateStub<EchoTest::Stub>(
      "topology-test", uri, context, RetryPolicy(std::chrono::milliseconds(50), std::chrono::milliseconds(50), 1.0, 200),
      15000, options,
      [promise](const boost::optional<EchoTest::Stub>& stub, StubCreationStatus) { promise->set_value(stub); });
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return boost::none;
  return result.get();
}

// The stream downs of one stub.
class Downs {
 public:
  boost::function<void(CloseReason)> Handler() {
    return [this](CloseReason reason) {
      std::lock_guard<std::mutex> lock(mutex_);
      reasons_.push_back(reason);
    };
  }
  bool Wait() {
    return WaitUntil([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return !reasons_.empty();
    }, std::chrono::seconds(20));
  }
  std::vector<CloseReason> reasons() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reasons_;
  }

 private:
  std::mutex mutex_;
  std::vector<CloseReason> reasons_;
};

size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// The ids of the client streams of `stack` (one per stub).
std::vector<std::string> ClientStreamIds(testing::ProviderStack& stack) {
  std::vector<std::string> ids;
  stack.provider->transport().EnumerateStreams([&ids](const RpcStreamInfo& info) {
    if (info.side == RPC_STREAM_SIDE_CLIENT) ids.push_back(boost::uuids::to_string(info.id));
  });
  return ids;
}

struct Kind {
  const char* name;
  GatewayTopologyOptions::Kind kind;
};

class GatewayTopologyTest : public ::testing::TestWithParam<Kind> {
 protected:
  // Starts the topology and connects the client to the gateway (flagged as its gateway).
  void StartTopology(GatewayTopologyOptions options) {
    topology_.reset(new GatewayTopology(options));
    ASSERT_TRUE(topology_->Start()) << topology_->StopPrograms();
    topology_->ConfigureClient(client_, true);
    ASSERT_FALSE(Connect(client_, topology_->gateway_uri(), true));
  }
  std::string Outputs() {
    std::string text;
    if (topology_->server()) text += "server:\n" + topology_->server()->Output();
    if (topology_->gateway()) text += "gateway:\n" + topology_->gateway()->Output();
    return text;
  }
  // The gateway released the forwarder of `stream` exactly once.
  void ExpectForwarderReleasedOnce(const std::string& stream) {
    const std::string line = "RpcStreamForwarderImpl[" + stream + "] Releasing source";
    EXPECT_TRUE(WaitUntil([&] { return topology_->CountGatewayOutput(line) >= 1; })) << Outputs();
    // Once the source leg is gone nothing else may release it again.
    EXPECT_TRUE(WaitUntil([&] {
      return topology_->CountGatewayOutput("RpcStreamForwarderImpl[" + stream + "] Releasing (") >= 1;
    }));
    EXPECT_EQ(1u, topology_->CountGatewayOutput(line));
  }

  // Both programs end cleanly, also under the sanitizers (which report into their output).
  void TearDown() override {
    if (!topology_) return;
    const std::string output = topology_->StopPrograms();
    EXPECT_EQ(std::string::npos, output.find("Sanitizer")) << output;
    EXPECT_EQ(std::string::npos, output.find("runtime error")) << output;
  }

  testing::ProviderStack client_;
  std::unique_ptr<GatewayTopology> topology_;
};

TEST_P(GatewayTopologyTest, CallsThroughEndpointIdAndServiceNamePassUnchanged) {
  GatewayTopologyOptions options = Options(GetParam().kind);
  // The server's channels log a close from their peer as a debug line.
  options.server_log_level = log_level::kDebug;
  StartTopology(options);
  const std::string remote_close = "] Close(0, closed by remote)";
  size_t closes = 0;
  for (const std::string& uri : {std::string("kova://X"), "service://" + kService}) {
    SCOPED_TRACE(uri);
    boost::optional<EchoTest::Stub> stub = CreateStub(client_, uri);
    ASSERT_TRUE(stub) << Outputs();
    EXPECT_EQ("", CallAllFour(*stub));
    const std::vector<std::string> streams = ClientStreamIds(client_);
    ASSERT_EQ(1u, streams.size());
    // The client's close reaches the server through the gateway as a close-stream of its own,
    // and the gateway lets the stream go.
    stub.reset();
    ExpectForwarderReleasedOnce(streams[0]);
    ++closes;
    EXPECT_TRUE(WaitUntil([&] { return Count(topology_->server()->Output(), remote_close) == closes; })) << Outputs();
  }
  client_.DrainUser();
}

TEST_P(GatewayTopologyTest, ServerKilledMidStreamClosesTheClientStreamAndTheGatewayReconnects) {
  StartTopology(Options(GetParam().kind));
  boost::optional<EchoTest::Stub> stub = CreateStub(client_, "kova://X");
  ASSERT_TRUE(stub);
  Downs downs;
  stub->SetOnStreamDown(downs.Handler());
  const std::vector<std::string> streams = ClientStreamIds(client_);
  ASSERT_EQ(1u, streams.size());
  Recorder chat;
  auto handle = stub->Chat(&chat);
  ASSERT_TRUE(handle);
  handle->writer()->Next(Request(1, "x"));
  ASSERT_TRUE(chat.WaitCount(1));

  topology_->KillServer();
  ASSERT_TRUE(chat.WaitEnd());
  EXPECT_NE(Status::SUCCESS, chat.code());
  ASSERT_TRUE(downs.Wait());
  EXPECT_EQ(CLOSE_REASON_CLOSED_BY_REMOTE, downs.reasons()[0]) << CloseReasonToCStr(downs.reasons()[0]);
  ExpectForwarderReleasedOnce(streams[0]);
  ASSERT_TRUE(topology_->WaitUpstreamClosed(1)) << Outputs();

  // The gateway's manager reconnects to the restarted server; new streams pass again.
  ASSERT_TRUE(topology_->StartServer()) << Outputs();
  ASSERT_TRUE(topology_->WaitUpstreamConnected(2)) << Outputs();
  stub.reset();
  boost::optional<EchoTest::Stub> again = CreateStub(client_, "kova://X");
  ASSERT_TRUE(again) << Outputs();
  EXPECT_EQ("", CallAllFour(*again));
  again.reset();
  client_.DrainUser();
}

TEST_P(GatewayTopologyTest, CutOfTheGatewayServerLegClosesTheClientStream) {
  GatewayTopologyOptions options = Options(GetParam().kind);
  options.relay = true;
  StartTopology(options);
  boost::optional<EchoTest::Stub> stub = CreateStub(client_, "kova://X");
  ASSERT_TRUE(stub) << Outputs();
  Downs downs;
  stub->SetOnStreamDown(downs.Handler());
  const std::vector<std::string> streams = ClientStreamIds(client_);
  ASSERT_EQ(1u, streams.size());
  Recorder chat;
  auto handle = stub->Chat(&chat);
  ASSERT_TRUE(handle);
  handle->writer()->Next(Request(1, "x"));
  ASSERT_TRUE(chat.WaitCount(1));

  // The peer vanishes: the relay resets both of its sockets at the next byte towards the server.
  topology_->relay()->CutAfter(testing::ByteRelay::kToServer, 0, true);
  handle->writer()->Next(Request(2, "x"));
  ASSERT_TRUE(chat.WaitEnd());
  EXPECT_NE(Status::SUCCESS, chat.code());
  ASSERT_TRUE(downs.Wait());
  EXPECT_EQ(CLOSE_REASON_CLOSED_BY_REMOTE, downs.reasons()[0]) << CloseReasonToCStr(downs.reasons()[0]);
  ExpectForwarderReleasedOnce(streams[0]);
  ASSERT_TRUE(topology_->WaitUpstreamClosed(1)) << Outputs();
  stub.reset();
  client_.DrainUser();
}

// Blocks the client's user dispatcher at the first response until `released` holds (with a
// deadline), then records like Recorder.
class BlockingRecorder : public Recorder {
 public:
  explicit BlockingRecorder(std::function<bool()> released) : released_(std::move(released)) {}
  void Next(const ostrim::kova::test::TestResponseMsg& message) override {
    if (!blocked_) {
      blocked_ = true;
      WaitUntil(released_, std::chrono::seconds(20));
    }
    Recorder::Next(message);
  }

 private:
  std::function<bool()> released_;
  bool blocked_ = false;
};

TEST_P(GatewayTopologyTest, SlowConsumerBehindTheGatewayIsCongestedAsOnADirectStream) {
  GatewayTopologyOptions options = Options(GetParam().kind);
  // The server's close of a congested stream is a debug line.
  options.server_log_level = log_level::kDebug;
  StartTopology(options);
  const std::string congested = "] Close(1, stream is congested)";
  auto server_congested = [this, &congested] { return Count(topology_->server()->Output(), congested); };
  size_t seen = 0;
  for (const std::string& uri : {topology_->server_uri(), std::string("kova://X")}) {
    SCOPED_TRACE(uri);
    RpcChannelOptions windowed;
    windowed.flow_control.max_rx_window = 64 * 1024;
    boost::optional<EchoTest::Stub> stub = CreateStub(client_, uri, ClientContext(), windowed);
    ASSERT_TRUE(stub) << Outputs();
    Downs downs;
    stub->SetOnStreamDown(downs.Handler());
    // 200 KiB for a 64 KiB window that the blocked consumer never opens: the server cannot
    // wait, so its call ends and the stream closes as congested, the window having passed the
    // gateway unchanged.
    BlockingRecorder watch([&] { return server_congested() > seen; });
    stub->Watch(Request(200, std::string(1024, 's')), &watch);
    ASSERT_TRUE(watch.WaitEnd()) << Outputs();
    EXPECT_NE(Status::SUCCESS, watch.code());
    EXPECT_LT(watch.count(), 200u);
    ASSERT_TRUE(downs.Wait());
    EXPECT_EQ(CLOSE_REASON_CLOSED_BY_REMOTE, downs.reasons()[0]) << CloseReasonToCStr(downs.reasons()[0]);
    EXPECT_EQ(seen + 1, server_congested()) << Outputs();
    seen = server_congested();
    stub.reset();
  }
  client_.DrainUser();
}

// A keeper of this process across two restarts of the server: each kill reaches its close
// callback with the endpoint, and each restart is met after the reconnect back-off's first
// delay (the back-off starts over at every established connection).
TEST_P(GatewayTopologyTest, KeeperReconnectsAfterEveryServerRestart) {
  StartTopology(Options(GetParam().kind));
  testing::LogCapture logs(log_level::kDebug);
  testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
  std::mutex mutex;
  std::vector<std::string> closes;
  std::atomic<int> connects{0};
  ConnectionKeeper keeper =
      client_.provider->NewConnectionKeeperBuilder(net::Endpoint(topology_->server_uri()))
          .setRetryPolicy(RetryPolicy(std::chrono::milliseconds(20), std::chrono::milliseconds(40), 2.0,
                                      RetryPolicy::kUnlimited))
          .setReconnectPolicy(ReconnectPolicy(
              ReconnectPolicy::RECONNECT,
              RetryPolicy(std::chrono::milliseconds(30), std::chrono::milliseconds(3000), 10.0, 2)))
          .setConnectCallback([&connects](const ConnectionInfo&) { ++connects; })
          .setCloseCallback([&](net::Endpoint endpoint, CloseReason reason) {
            std::lock_guard<std::mutex> lock(mutex);
            closes.push_back(endpoint.uri + " " + CloseReasonToCStr(reason));
          })
          .build();
  keeper.Connect();
  ASSERT_TRUE(WaitUntil([&] { return connects == 1; }));
  for (int restart = 1; restart <= 3; ++restart) {
    SCOPED_TRACE(restart);
    topology_->KillServer();
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return closes.size() == static_cast<size_t>(restart);
    }));
    {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(0u, closes.back().find(topology_->server_uri() + " ")) << closes.back();
    }
    ASSERT_TRUE(topology_->StartServer()) << Outputs();
    ASSERT_TRUE(WaitUntil([&] { return connects == restart + 1; }));
    EXPECT_EQ(ConnectionKeeper::CONNECTED, keeper.GetState());
  }
  // A policy of two reconnections still reconnected three times: every wait was its first delay.
  EXPECT_EQ(3u, logs.CountText("scheduling reconnection attempt in 30 ms"));
  EXPECT_EQ(0u, logs.CountText("scheduling reconnection attempt in 300 ms"));
  client_.DrainUser();
}

// What the server's context holds of "source-connection-thumbprint" for a call on a stub for
// `uri`: the value, or "none".
std::string ThumbprintSeen(testing::ProviderStack& client, const std::string& uri, bool forge) {
  ClientContext context;
  if (forge) context.Add("source-connection-thumbprint", std::string(64, 'f'));
  boost::optional<EchoTest::Stub> stub = CreateStub(client, uri, context);
  if (!stub) return "no stub";
  Recorder echo;
  echo.expect_from(1);
  stub->Echo(Request(1, "context?"), &echo);
  if (!echo.WaitEnd() || echo.code() != Status::SUCCESS) return "no answer";
  const std::string text = echo.last().payload();
  const size_t at = text.find(";thumbprint=");
  return at == std::string::npos ? "none" : text.substr(at + 12);
}

// Streams for the echo service addressed to the gateway's own id "G" are forwarded by service
// name from there, and only those carry the TLS client's certificate thumbprint when the
// gateway is configured to stamp it; a forged header never reaches the server.
TEST(GatewayTopologyThumbprintTest, OnlyStampedStreamsFromCertifiedClientsCarryTheTrueThumbprint) {
  struct Row {
    const char* name;
    bool insert;
    bool certificate;
    const char* uri;
    bool forge;
    bool expect_true;
  };
  const Row rows[] = {
      {"stamped", true, true, "kova://G", false, true},
      {"stamped over a forged one", true, true, "kova://G", true, true},
      {"no client certificate", true, false, "kova://G", true, false},
      {"switch off", false, true, "kova://G", true, false},
      {"addressed to the server's id", true, true, "kova://X", true, false},
  };
  for (bool insert : {true, false}) {
    GatewayTopologyOptions options = Options(GatewayTopologyOptions::Kind::kTls);
    options.insert_thumbprint = insert;
    GatewayTopology topology(options);
    ASSERT_TRUE(topology.Start()) << topology.StopPrograms();
    testing::ProviderStack certified;
    testing::ProviderStack anonymous;
    topology.ConfigureClient(certified, true);
    ASSERT_FALSE(Connect(certified, topology.gateway_uri(), true));
    // TLS listeners require a client certificate: the anonymous client comes in over plain TCP.
    ASSERT_FALSE(Connect(anonymous, topology.gateway_plain_uri(), true));
    const std::string expected = topology.ClientThumbprint();
    ASSERT_EQ(64u, expected.size());
    for (const Row& row : rows) {
      if (row.insert != insert) continue;
      SCOPED_TRACE(row.name);
      const std::string seen = ThumbprintSeen(row.certificate ? certified : anonymous, row.uri, row.forge);
      EXPECT_EQ(row.expect_true ? expected : std::string("none"), seen)
          << "server:\n" << topology.server()->Output() << "gateway:\n" << topology.gateway()->Output();
    }
    certified.DrainUser();
    anonymous.DrainUser();
  }
}

INSTANTIATE_TEST_SUITE_P(Legs, GatewayTopologyTest,
                         ::testing::Values(Kind{"Tcp", GatewayTopologyOptions::Kind::kTcp},
                                           Kind{"Tls", GatewayTopologyOptions::Kind::kTls}),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rpc
}  // namespace kova
