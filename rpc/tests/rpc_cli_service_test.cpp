// The command-line service: its answers through the generated stub over a provider, direct
// calls on a transport without services or connections, and the three builders' mappings.
#include "rpc/rpc_cli_service.h"

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include "common/ref_counted.h"
#include "rpc/log.h"
#include "rpc/server.h"
#include "rpc/tests/echo_service.h"
#include "testing/log_capture.h"
#include "testing/outside_program.h"
#include "testing/rpc/fake_rpc_transport.h"
#include "testing/rpc/provider_stack.h"

namespace kova {
namespace rpc {
namespace {

namespace pb = ostrim::kova::rpc;

// Keeps what the service sends.
template <class T>
class CapturingWriter : public RefCounted<CapturingWriter<T>, StreamWriter<T>> {
 public:
  // Stores the message without a code, so a stream that was never finished shows up as an empty
  // codes list.
  void Next(const T& message) override { sent.push_back(message); }
  // Counts as message and completion in one, so an answer ended this way looks the same to the
  // tests as Next followed by Done.
  void Last(const T& message) override {
    sent.push_back(message);
    codes.push_back(Status::SUCCESS);
  }
  void Done() override { codes.push_back(Status::SUCCESS); }
  void Error(const AppStatus& status) override { codes.push_back(status.code); }
  std::vector<T> sent;
  std::vector<int32_t> codes;
};

// A call handle that lets the test call the service's methods directly, with no stub or
// connection. It shares ownership of its writer, and writer() gives out a plain pointer, so the
// handle must be kept while that pointer is in use.
template <class T>
class CapturingHandle : public RefCounted<CapturingHandle<T>, CallHandle<T>> {
 public:
  CapturingHandle() : writer_(new CapturingWriter<T>()) {}
  Status status() override { return Status(Status::SUCCESS); }
  StreamWriter<T>* writer() override { return writer_.get(); }
  void Cancel() override {}
  CapturingWriter<T>& captured() { return *writer_; }

 private:
  boost::intrusive_ptr<CapturingWriter<T>> writer_;
};

TEST(RpcCliServiceTest, NothingToListStillAnswersSuccessAndOnlyNoServiceIsAnError) {
  testing::FakeRpcTransport transport;
  RpcCliService cli(transport);
  testing::LogCapture logs(log_level::kDebug);
  boost::intrusive_ptr<CapturingHandle<pb::RpcConnectionsRspMsg>> connections(new CapturingHandle<pb::RpcConnectionsRspMsg>());
  boost::intrusive_ptr<CapturingHandle<pb::RpcStreamsRspMsg>> streams(new CapturingHandle<pb::RpcStreamsRspMsg>());
  // No context is passed. The captured lists are read straight after the call, so the service has
  // to answer before the method returns.
  cli.service()->GetConnections(nullptr, pb::RpcConnectionsReqMsg(), connections);
  cli.service()->GetStreams(nullptr, pb::RpcStreamsReqMsg(), streams);
  // Checked before GetServices is called, because that call logs the very tag that must be absent
  // here.
  EXPECT_FALSE(logs.FindTag("errorCode:RPC500"));
  ASSERT_EQ(1u, connections->captured().sent.size());
  EXPECT_EQ(0, connections->captured().sent[0].connections_size());
  // Comparing the whole list also proves that the call was completed exactly once.
  EXPECT_EQ(std::vector<int32_t>{Status::SUCCESS}, connections->captured().codes);
  ASSERT_EQ(1u, streams->captured().sent.size());
  EXPECT_EQ(0, streams->captured().sent[0].streams_size());

  boost::intrusive_ptr<CapturingHandle<pb::RpcServicesRspMsg>> services(new CapturingHandle<pb::RpcServicesRspMsg>());
  cli.service()->GetServices(nullptr, pb::RpcServicesReqMsg(), services);
  auto line = logs.FindTag("errorCode:RPC500");
  ASSERT_TRUE(line);
  EXPECT_EQ("KovaRpcCli: no rpc service running", line->text);
  EXPECT_EQ(log_level::kError, line->level);
  EXPECT_EQ("kova-rpc", line->component);
  // The missing services are reported in the log only; the caller still gets a success code.
  EXPECT_EQ(std::vector<int32_t>{Status::SUCCESS}, services->captured().codes);
}

TEST(RpcCliServiceTest, ConnectionEntryListsIdsThenServicesAndNoAuthenticationWithoutCertificate) {
  pb::RpcConnectionsRspMsg response;
  ConnectionInfo info;
  info.id = 9;
  info.remote_endpoint_ids = {"a", "b"};
  info.remote_services = {"s"};
  info.net.id = 4;
  info.net.endpoint = net::Endpoint("tcp://127.0.0.1:5000");
  info.net.peer_endpoint = net::Endpoint("tcp://127.0.0.1:6000");
  // The builder writes into the response it was given, adding one entry for each call, so the
  // temporary can go at once.
  ConnectionsRspBuilder{response}(info);
  ASSERT_EQ(1, response.connections_size());
  const pb::RpcConnectionInfoMsg& entry = response.connections(0);
  EXPECT_EQ(9u, entry.id());
  // Endpoint ids and service names share one repeated field, ids first: a and b, then s.
  EXPECT_EQ((std::vector<std::string>{"a", "b", "s"}), std::vector<std::string>(entry.remote().begin(), entry.remote().end()));
  EXPECT_EQ(4u, entry.net().id());
  EXPECT_EQ("tcp://127.0.0.1:5000", entry.net().endpoint().uri());
  // The local endpoint was not set in the info, so the field must be absent, not present with an
  // empty uri.
  EXPECT_FALSE(entry.net().has_local_endpoint());
  EXPECT_EQ("tcp://127.0.0.1:6000", entry.net().peer_endpoint().uri());
  EXPECT_FALSE(entry.net().has_peer_authentication());
}

// Covers the mapping of side and state, including values outside the known range, and then the
// optional fields, first left unset and then filled in.
TEST(RpcCliServiceTest, StreamEntries) {
  struct Row {
    // Side and state are plain integers so that a row can hold numbers such as 3 and 7, which have
    // to come out as UNKNOWN.
    int side;
    int state;
    pb::RpcStreamInfoMsg::Side side_msg;
    pb::RpcStreamInfoMsg::State state_msg;
  };
  const Row rows[] = {
      {0, 0, pb::RpcStreamInfoMsg::SIDE_CLIENT, pb::RpcStreamInfoMsg::STATE_OPENING},
      {1, 1, pb::RpcStreamInfoMsg::SIDE_FORWARDER, pb::RpcStreamInfoMsg::STATE_OPEN},
      {2, 2, pb::RpcStreamInfoMsg::SIDE_SERVICE, pb::RpcStreamInfoMsg::STATE_CLOSED},
      {3, 7, pb::RpcStreamInfoMsg::SIDE_UNKNOWN, pb::RpcStreamInfoMsg::STATE_UNKNOWN},
  };
  for (const Row& row : rows) {
    pb::RpcStreamsRspMsg response;
    RpcStreamInfo info;
    info.side = static_cast<RpcStreamSide>(row.side);
    info.state = static_cast<RpcStreamState>(row.state);
    info.service = "svc";
    info.conn_id = 3;
    StreamsRspBuilder{response}(info);
    const pb::RpcStreamInfoMsg& entry = response.streams(0);
    EXPECT_EQ(row.side_msg, entry.side());
    EXPECT_EQ(row.state_msg, entry.state());
    // The id was left at its default, yet it is still written out as a full uuid text, while the
    // unset dst, src and target_conn_id are left out of the message.
    EXPECT_EQ("00000000-0000-0000-0000-000000000000", entry.id());
    EXPECT_FALSE(entry.has_dst());
    EXPECT_FALSE(entry.has_src());
    EXPECT_FALSE(entry.has_target_conn_id());
    EXPECT_EQ(3u, entry.conn_id());
  }
  pb::RpcStreamsRspMsg response;
  RpcStreamInfo info;
  // The input has no dashes and mixes upper and lower case; the entry must carry the usual form,
  // lower case with dashes, 36 characters long.
  info.id = boost::uuids::string_generator()("0123456789abcdef0123456789ABCDEF");
  info.dst = "kova://x";
  info.src = "tcp://127.0.0.1:1";
  info.target_conn_id = 12;
  StreamsRspBuilder{response}(info);
  EXPECT_EQ("01234567-89ab-cdef-0123-456789abcdef", response.streams(0).id());
  EXPECT_EQ("kova://x", response.streams(0).dst());
  EXPECT_EQ("tcp://127.0.0.1:1", response.streams(0).src());
  EXPECT_EQ(12u, response.streams(0).target_conn_id());
}

// Turns the callbacks into futures the test thread can wait on. A promise takes one value, so this
// fits calls with a single response, and each call needs an observer of its own.
template <class Rsp>
class ResponseObserver : public CallObserver<Rsp> {
 public:
  void Next(const Rsp& message) override { response.set_value(message); }
  void CallStatus(const Status& status) override { code.set_value(status.code); }
  std::promise<Rsp> response;
  std::promise<int32_t> code;
};

TEST(RpcCliServiceTest, AnswersThroughTheGeneratedStub) {
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  testing::ProviderStack server;
  testing::ProviderStack client;
  // Built over the server's own transport, so what it lists is the state of the provider that
  // serves it, including the very connection and stream the question comes in on.
  RpcCliService cli(server.provider->transport());
  test_stub::EchoService echo;
  std::unique_ptr<Server> started(server.provider->NewServerBuilder()
                                      .RegisterService(cli.service(), RpcServiceOptions())
                                      .RegisterService(&echo, RpcServiceOptions())
                                      .AddListeningEndpoint(uri)
                                      .BuildStarted());
  // Shared with the callback, so the promise is still there if the stub is reported after the test
  // has stopped waiting.
  auto stub_promise = std::make_shared<std::promise<boost::optional<pb::RpcCliService::Stub>>>();
  client.provider->stub_factory().CreateStub<pb::RpcCliService::Stub>(
      "cli", uri, ClientContext(), RetryPolicy(std::chrono::milliseconds(20), std::chrono::milliseconds(20), 1.0, 50),
      10000, RpcChannelOptions(),
      [stub_promise](const boost::optional<pb::RpcCliService::Stub>& stub, StubCreationStatus) {
        stub_promise->set_value(stub);
      });
  auto stub_future = stub_promise->get_future();
  ASSERT_EQ(std::future_status::ready, stub_future.wait_for(std::chrono::seconds(15)));
  boost::optional<pb::RpcCliService::Stub> stub = stub_future.get();
  ASSERT_TRUE(stub);

  ResponseObserver<pb::RpcServicesRspMsg> services;
  // The stub is handed a plain pointer to an observer on the stack, which has to live until
  // CallStatus arrives; the test waits for that next.
  stub->GetServices(pb::RpcServicesReqMsg(), &services);
  auto services_code = services.code.get_future();
  ASSERT_EQ(std::future_status::ready, services_code.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(Status::SUCCESS, services_code.get());
  pb::RpcServicesRspMsg listed = services.response.get_future().get();
  std::vector<std::string> names(listed.services().begin(), listed.services().end());
  // Sorted so that the test does not depend on the order in which the services are listed.
  std::sort(names.begin(), names.end());
  // The command-line service is registered like any other and so appears in its own answer next to
  // the echo service.
  EXPECT_EQ((std::vector<std::string>{"ostrim.kova.rpc.RpcCliService", "ostrim.kova.test.EchoTest"}), names);

  ResponseObserver<pb::RpcConnectionsRspMsg> connections;
  stub->GetConnections(pb::RpcConnectionsReqMsg(), &connections);
  auto connections_code = connections.code.get_future();
  ASSERT_EQ(std::future_status::ready, connections_code.wait_for(std::chrono::seconds(10)));
  pb::RpcConnectionsRspMsg connection_list = connections.response.get_future().get();
  // The one connection is the client's. Seen from the server, its endpoint is the uri the server
  // listens on.
  ASSERT_EQ(1, connection_list.connections_size());
  EXPECT_EQ(uri, connection_list.connections(0).net().endpoint().uri());
  EXPECT_FALSE(connection_list.connections(0).net().has_peer_authentication());

  ResponseObserver<pb::RpcStreamsRspMsg> streams;
  stub->GetStreams(pb::RpcStreamsReqMsg(), &streams);
  auto streams_code = streams.code.get_future();
  ASSERT_EQ(std::future_status::ready, streams_code.wait_for(std::chrono::seconds(10)));
  pb::RpcStreamsRspMsg stream_list = streams.response.get_future().get();
  ASSERT_EQ(1, stream_list.streams_size());
  EXPECT_EQ(36u, stream_list.streams(0).id().size());
  // Both ends must know the stream by the same id: the one the client's stub reports is the one
  // the server lists, here on the service side.
  EXPECT_EQ(boost::uuids::to_string(stub->stream_id()), stream_list.streams(0).id());
  EXPECT_EQ("ostrim.kova.rpc.RpcCliService", stream_list.streams(0).service());
  EXPECT_EQ(pb::RpcStreamInfoMsg::SIDE_SERVICE, stream_list.streams(0).side());
  stub.reset();
  client.DrainUser();
}

}  // namespace
}  // namespace rpc
}  // namespace kova
