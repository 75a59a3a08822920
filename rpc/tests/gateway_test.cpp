// Three stacks built from providers: a client, a gateway with forwarding on (connected to the
// server beforehand) and a server that announces endpoint id "X" and the echo service. Calls
// through "kova://X" and "service://<echo>" on a gateway-flagged connection, a close on the
// client reaching the server's stream, the server going away closing the client's stream, an
// unreachable destination, a stream resolved back to the client's own connection, and a second
// server announcing "X" as well (ending the streams to the first, or outliving its connection).
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/log.h"
#include "rpc/rpc_stream_forwarder_impl.h"
#include "rpc/rpc_transport_remote_services.h"
#include "rpc/server.h"
#include "rpc/tests/echo_service.h"
#include "testing/log_capture.h"
#include "testing/outside_program.h"
#include "testing/rpc/provider_stack.h"
#include "testing/wait_until.h"

namespace kova {
namespace rpc {
namespace {

using ostrim::kova::test::EchoTest;
using test_stub::EchoOnce;
using testing::WaitUntil;

// Blocks the test thread until the callback delivers its error code. After ten seconds it gives up
// and returns ETIMEDOUT, so a hang becomes an ordinary failed assertion. A success code converts
// to false, which is why callers write ASSERT_FALSE(Connect(...)).
boost::system::error_code Connect(testing::ProviderStack& stack, const std::string& uri,
                                  const RpcConnectionOptions& options = RpcConnectionOptions()) {
  // The callback shares ownership of the promise because it may still run after a timeout has
  // ended this function.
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

// Returns none both when the factory delivers no stub and when nothing arrives within 15 seconds.
// The delay stays at 20 ms (factor 1.0), so 50 attempts give the gateway about a second of waiting
// to learn an announced id. Tests that expect a failure pass 0 so that it comes at once.
boost::optional<EchoTest::Stub> CreateStub(testing::ProviderStack& client, const std::string& uri, uint32_t attempts) {
  auto promise = std::make_shared<std::promise<boost::optional<EchoTest::Stub>>>();
  auto result = promise->get_future();
  client.provider->stub_factory().CreateStub<EchoTest::Stub>(
      "gateway-test", uri, ClientContext(),
      RetryPolicy(std::chrono::milliseconds(20), std::chrono::milliseconds(20), 1.0, attempts), 10000,
      RpcChannelOptions(),
      [promise](const boost::optional<EchoTest::Stub>& stub, StubCreationStatus) { promise->set_value(stub); });
  if (result.wait_for(std::chrono::seconds(15)) != std::future_status::ready) return boost::none;
  return result.get();
}

// A further server announcing the same endpoint id "X" and the echo service.
struct SecondServer {
  SecondServer() : uri("tcp://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort())) {
    server.reset(stack.provider->NewServerBuilder()
                     .RegisterService(&service, RpcServiceOptions())
                     .AddListeningEndpoint(uri)
                     .AddLocalEndpointId("X")
                     .BuildStarted());
  }
  // The visitor does nothing; the count is the return value of EnumerateStreams.
  size_t Streams() { return stack.provider->transport().EnumerateStreams([](const RpcStreamInfo&) {}); }

  // Members are destroyed in reverse order, so the server goes first, while the stack it was built
  // from and the service registered with it still exist. The uri must also stay above the server,
  // whose construction reads it.
  test_stub::EchoService service;
  testing::ProviderStack stack;
  const std::string uri;
  std::unique_ptr<Server> server;
};

// The constructor starts both listeners and SetUp makes the connections, because gtest's ASSERT
// macros return from the enclosing function and cannot be used in a constructor. Each test
// therefore begins with two connections, gateway to server and client to gateway, though "X" may
// not have been learned yet.
struct GatewayTest : ::testing::Test {
  GatewayTest()
      : server_uri("tcp://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort())),
        gateway_uri("tcp://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort())) {
    server_.reset(server.provider->NewServerBuilder()
                      .RegisterService(&service, RpcServiceOptions())
                      .AddListeningEndpoint(server_uri)
                      .AddLocalEndpointId("X")
                      .BuildStarted());
    // Forwarding is switched on before the gateway starts listening, so no client connection can
    // arrive while it is still off.
    gateway.provider->rpc_transport().EnableForwarding();
    gateway_.reset(gateway.provider->NewServerBuilder().AddListeningEndpoint(gateway_uri).BuildStarted());
  }
  void SetUp() override {
    ASSERT_FALSE(Connect(gateway, server_uri));
    RpcConnectionOptions flagged;
    // Only the client's connection carries the gateway flag; the gateway's own connection to the
    // server uses default options.
    flagged.gateway = RpcConnectionOptions::Gateway(true, true);
    ASSERT_FALSE(Connect(client, gateway_uri, flagged));
  }
  size_t ServerStreams() { return server.provider->transport().EnumerateStreams([](const RpcStreamInfo&) {}); }
  // The gateway's connection to `uri`, closed from the gateway's side.
  void CloseGatewayConnectionTo(const std::string& uri) {
    boost::shared_ptr<RpcConnection> connection = gateway.provider->rpc_transport().FindConnection(net::Endpoint(uri));
    // A failed ASSERT here leaves only this helper, not the calling test, which then carries on
    // with the connection still open.
    ASSERT_TRUE(connection);
    gateway.provider->transport().CloseConnection(connection->id());
  }
  size_t AnnouncersOfX() {
    size_t count = 0;
    gateway.provider->transport().EnumerateConnections([&](const ConnectionInfo& info) {
      // The whole list is compared, so a connection that announced "X" together with another id
      // would not be counted.
      if (info.remote_endpoint_ids == std::vector<std::string>{"X"}) ++count;
    });
    return count;
  }
  size_t RemoteServices() {
    return gateway.provider->rpc_transport().RemoteServiceManagerForTesting().RemoteServiceCount();
  }

  // Destruction runs from the bottom up: both servers stop first, then the three stacks go, and
  // the service the server calls into goes last.
  test_stub::EchoService service;
  testing::ProviderStack server;
  testing::ProviderStack gateway;
  testing::ProviderStack client;
  const std::string server_uri;
  const std::string gateway_uri;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Server> gateway_;
};

TEST_F(GatewayTest, CallsThroughEndpointIdAndServiceNamePassUnchanged) {
  for (const std::string& uri : {std::string("kova://X"), std::string("service://ostrim.kova.test.EchoTest")}) {
    SCOPED_TRACE(uri);
    boost::optional<EchoTest::Stub> stub = CreateStub(client, uri, 50);
    ASSERT_TRUE(stub);
    EXPECT_EQ(Status::SUCCESS, EchoOnce(*stub, 1));
    EXPECT_EQ(Status::SUCCESS, EchoOnce(*stub, 2));
    // Two calls on one stub still make one stream at the server, so the calls share the stub's
    // stream.
    EXPECT_EQ(1u, ServerStreams());
    // The client's close reaches the server as a close-stream of its own.
    stub.reset();
    // The close crosses two connections, hence the wait. The count must also be back at 0 before
    // the next uri, or its check for exactly one stream would see the leftover.
    EXPECT_TRUE(WaitUntil([&] { return ServerStreams() == 0; }));
  }
  client.DrainUser();
}

TEST_F(GatewayTest, ServerGoingAwayClosesTheForwardedStream) {
  boost::optional<EchoTest::Stub> stub = CreateStub(client, "kova://X", 50);
  ASSERT_TRUE(stub);
  ASSERT_EQ(Status::SUCCESS, EchoOnce(*stub, 1));
  std::promise<CloseReason> down;
  // A promise accepts one value and throws on a second, so this handler relies on the stream going
  // down once.
  stub->SetOnStreamDown([&down](CloseReason reason) { down.set_value(reason); });
  EXPECT_EQ(1u, RemoteServices());
  server_.reset();
  uint32_t id = 0;
  // Dropping the server object is not what the test waits on: it expects the connection to be
  // still listed and closes it itself. The client announces no ids, so the connection that has
  // some is the one to the server. An id of 0 means none was found.
  gateway.provider->transport().EnumerateConnections([&](const ConnectionInfo& info) {
    if (!info.remote_endpoint_ids.empty()) id = info.id;
  });
  ASSERT_NE(0u, id);
  gateway.provider->transport().CloseConnection(id);
  // Taking the future after the close loses nothing, as a value set earlier stays in the promise's
  // shared state.
  auto result = down.get_future();
  ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
  EXPECT_TRUE(WaitUntil([&] { return RemoteServices() == 0; }));
  stub.reset();
  client.DrainUser();
}

TEST_F(GatewayTest, UnreachableDestinationFailsTheCreationAndLeavesNoRemoteService) {
  // The capture and the lowered level are in place before the stub is requested, so lines logged
  // during the attempt can be found afterwards.
  testing::LogCapture logs(log_level::kDebug);
  testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
  boost::optional<EchoTest::Stub> stub = CreateStub(client, "kova://nobody", 0);
  EXPECT_FALSE(stub);
  EXPECT_TRUE(WaitUntil([&] { return RemoteServices() == 0; }));
  EXPECT_TRUE(logs.FindText("Failed to resolve service: 6-"));
  client.DrainUser();
}

TEST_F(GatewayTest, StreamResolvedToItsOwnSourceIsRefusedAndItsForwarderReleased) {
  // A second client that announces "Y" and then asks the gateway for "kova://Y".
  testing::ProviderStack other;
  // The id is added before connecting, so the gateway can learn "Y" from this very connection.
  other.provider->transport().AddLocalEndpointId("Y");
  RpcConnectionOptions flagged;
  flagged.gateway = RpcConnectionOptions::Gateway(true, true);
  ASSERT_FALSE(Connect(other, gateway_uri, flagged));
  testing::LogCapture logs(log_level::kDebug);
  testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
  // The stub below is requested with 0 attempts, so the gateway must already know "Y". Otherwise
  // the creation would fail because nothing resolves, and the refusal under test would never be
  // reached.
  ASSERT_TRUE(WaitUntil([&] {
    size_t announced = 0;
    gateway.provider->transport().EnumerateConnections([&](const ConnectionInfo& info) {
      if (info.remote_endpoint_ids == std::vector<std::string>{"Y"}) ++announced;
    });
    return announced == 1;
  }));
  boost::optional<EchoTest::Stub> stub = CreateStub(other, "kova://Y", 0);
  EXPECT_FALSE(stub);
  // A missing stub alone could also mean an unresolved id; this line shows that "Y" was resolved
  // and then refused.
  EXPECT_TRUE(WaitUntil([&] { return logs.FindText("as it is same as source").has_value(); }));
  EXPECT_TRUE(WaitUntil([&] {
    auto line = logs.FindText("Releasing RpcStreamForwarder[");
    // A line that mentions "Delaying" does not count as the release, so the wait continues until
    // the line found is one without it.
    return line.has_value() && line->text.find("Delaying") == std::string::npos;
  }));
  EXPECT_TRUE(WaitUntil([&] {
    return logs.FindText("Releasing source").has_value();
  }));
  other.DrainUser();
}

TEST_F(GatewayTest, RemoteServiceRequestsShareOneResolutionAndOnlyTheFirstFailureCallbackRuns) {
  // These requests skip the client and go straight to the manager, which needs some live
  // connection as source; the one to the server serves here.
  boost::shared_ptr<RpcConnection> source = gateway.provider->rpc_transport().FindConnection(net::Endpoint(server_uri));
  ASSERT_TRUE(source);
  RemoteServiceManager& remote = gateway.provider->rpc_transport().RemoteServices();
  testing::LogCapture logs(log_level::kDebug);
  testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
  std::atomic<int> first_failures{0};
  std::atomic<int> second_failures{0};
  // The ids differ only in their first byte; the remaining bytes are zero.
  const boost::uuids::uuid one = {{1}};
  const boost::uuids::uuid two = {{2}};
  boost::shared_ptr<RpcStreamForwarder> a;
  boost::shared_ptr<RpcStreamForwarder> duplicate;
  boost::shared_ptr<RpcStreamForwarder> b;
  // One posted task makes all three requests back to back. The second repeats stream id one and
  // gets a null pointer; the third has a new id and joins the resolution the first one started.
  gateway.internal.Post([&] {
    a = remote.RequestForwarding(net::Endpoint("kova://nobody"), one, RPC_STREAM_PRIORITY_NORMAL, source,
                                 [&first_failures] { ++first_failures; });
    duplicate = remote.RequestForwarding(net::Endpoint("kova://nobody"), one, RPC_STREAM_PRIORITY_NORMAL, source,
                                         [&second_failures] { ++second_failures; });
    b = remote.RequestForwarding(net::Endpoint("kova://nobody"), two, RPC_STREAM_PRIORITY_NORMAL, source,
                                 [&second_failures] { ++second_failures; });
  });
  // The posted task writes these locals through references, so it must have finished before they
  // are read.
  gateway.DrainInternal();
  ASSERT_TRUE(a);
  EXPECT_FALSE(duplicate);
  ASSERT_TRUE(b);
  auto already = logs.FindText("Already has RpcStreamForwarder[");
  ASSERT_TRUE(already);
  EXPECT_EQ("errorCode:RPC60", already->tag);
  EXPECT_EQ(1u, logs.CountText("Creating RemoteService[nobody]"));
  gateway.DrainInternal();
  EXPECT_TRUE(WaitUntil([&] { return RemoteServices() == 0; }));
  // The first request alone raises first_failures. The rejected duplicate and the third request
  // share the other counter, so its 0 shows that neither of their callbacks ran.
  EXPECT_EQ(1, first_failures.load());
  EXPECT_EQ(0, second_failures.load());
  // The test's own pointers keep both forwarders alive after the remote service is gone, so their
  // connection counts can still be read.
  auto* impl_a = dynamic_cast<RpcStreamForwarderImpl*>(a.get());
  auto* impl_b = dynamic_cast<RpcStreamForwarderImpl*>(b.get());
  ASSERT_TRUE(impl_a && impl_b);
  EXPECT_EQ(0u, impl_a->active_connections());
  EXPECT_EQ(0u, impl_b->active_connections());

  // An empty failure callback is skipped; the forwarder is released all the same.
  boost::shared_ptr<RpcStreamForwarder> c;
  gateway.internal.Post([&] {
    // Stream id two can be used again because the earlier remote service has already been removed.
    c = remote.RequestForwarding(net::Endpoint("kova://nobody"), two, RPC_STREAM_PRIORITY_NORMAL, source,
                                 boost::function<void()>());
  });
  gateway.DrainInternal();
  ASSERT_TRUE(c);
  EXPECT_TRUE(WaitUntil([&] { return dynamic_cast<RpcStreamForwarderImpl*>(c.get())->active_connections() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return RemoteServices() == 0; }));
}

TEST_F(GatewayTest, AnnouncingTheEndpointIdAgainEndsItsForwardedStreamsAndNewStreamsGetANewRemoteService) {
  testing::LogCapture logs(log_level::kDebug);
  testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
  boost::optional<EchoTest::Stub> stub = CreateStub(client, "kova://X", 50);
  ASSERT_TRUE(stub);
  ASSERT_EQ(Status::SUCCESS, EchoOnce(*stub, 1));
  std::promise<CloseReason> down;
  stub->SetOnStreamDown([&down](CloseReason reason) { down.set_value(reason); });
  ASSERT_EQ(1u, ServerStreams());
  ASSERT_EQ(1u, RemoteServices());

  // The gateway's connection to the first server stays up; only the announcement moves "X".
  SecondServer second;
  ASSERT_FALSE(Connect(gateway, second.uri));
  auto result = down.get_future();
  ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
  EXPECT_TRUE(WaitUntil([&] { return ServerStreams() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return RemoteServices() == 0; }));
  // With the old connection still present, the stream's end can only be put down to the new
  // announcement, not to a lost connection.
  EXPECT_TRUE(gateway.provider->rpc_transport().FindConnection(net::Endpoint(server_uri)));
  stub.reset();

  // A new stream resolves afresh, to the latest announcement.
  boost::optional<EchoTest::Stub> again = CreateStub(client, "kova://X", 50);
  ASSERT_TRUE(again);
  EXPECT_EQ(Status::SUCCESS, EchoOnce(*again, 2));
  // The capture began before the first stub, so the two creations are one for each stub. One
  // remote service remains, since the first was removed before the second was made.
  EXPECT_EQ(2u, logs.CountText("Creating RemoteService[X]"));
  EXPECT_EQ(1u, RemoteServices());
  EXPECT_EQ(1u, second.Streams());
  EXPECT_EQ(0u, ServerStreams());
  again.reset();
  EXPECT_TRUE(WaitUntil([&] { return second.Streams() == 0; }));
  client.DrainUser();
}

TEST_F(GatewayTest, UnregisteringAnAnnouncerOfTheIdKeepsTheRemoteServiceResolvedToAnotherLiveConnection) {
  // The first server's announcement is handled before the second one's arrives.
  ASSERT_TRUE(WaitUntil([&] { return AnnouncersOfX() == 1; }));
  // The connection info shows that the id has arrived; draining then lets work already posted for
  // it finish, which fixes the order of the two announcements.
  gateway.DrainInternal();
  SecondServer second;
  ASSERT_FALSE(Connect(gateway, second.uri));
  ASSERT_TRUE(WaitUntil([&] { return AnnouncersOfX() == 2; }));
  gateway.DrainInternal();
  testing::LogCapture logs(log_level::kDebug);
  testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
  // The latest announcement of "X" is the second server's.
  boost::optional<EchoTest::Stub> stub = CreateStub(client, "kova://X", 50);
  ASSERT_TRUE(stub);
  ASSERT_EQ(Status::SUCCESS, EchoOnce(*stub, 1));
  // The stream must run to the second server, or closing the first connection below would end it
  // and test something else.
  ASSERT_EQ(1u, second.Streams());
  ASSERT_EQ(0u, ServerStreams());
  // A counter rather than a promise, because the test must first show that no stream down has
  // happened and later that exactly one has.
  std::atomic<int> downs{0};
  stub->SetOnStreamDown([&downs](CloseReason) { ++downs; });

  CloseGatewayConnectionTo(server_uri);
  // The checks that follow expect nothing to have changed. Without waiting for this line they
  // could pass before the gateway had handled the close at all.
  EXPECT_TRUE(WaitUntil([&] { return logs.FindText("Unregistering remote endpoint ids 'X'").has_value(); }));
  EXPECT_TRUE(logs.FindText("Do not release remote endpoint over connection"));
  EXPECT_EQ(1u, RemoteServices());
  EXPECT_EQ(Status::SUCCESS, EchoOnce(*stub, 2));
  EXPECT_EQ(0, downs.load());
  EXPECT_EQ(1u, second.Streams());

  // A later stream joins the same remote service.
  boost::optional<EchoTest::Stub> more = CreateStub(client, "kova://X", 50);
  ASSERT_TRUE(more);
  EXPECT_EQ(Status::SUCCESS, EchoOnce(*more, 3));
  EXPECT_EQ(1u, logs.CountText("Creating RemoteService[X]"));
  EXPECT_EQ(2u, second.Streams());

  // Unregistering the connection it resolved to does end it.
  CloseGatewayConnectionTo(second.uri);
  // Both streams end, but only the first stub has a handler, so the count reaches 1 and not 2.
  EXPECT_TRUE(WaitUntil([&] { return downs.load() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return RemoteServices() == 0; }));
  // The handler refers to downs, which is declared after the stub and so destroyed before it; the
  // stub is therefore released explicitly here.
  stub.reset();
  more.reset();
  client.DrainUser();
}

}  // namespace
}  // namespace rpc
}  // namespace kova
