// Server builder and server: what BuildStarted registers and what the server asks of the
// transport (over a recording transport), and listening for real on the RPC transport of a
// test stack (ss), stopped when the server goes while accepted connections keep working.
#include "rpc/server.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/log.h"
#include "rpc/server_builder.h"
#include "test/kova_test.kova.pb.h"
#include "testing/log_capture.h"
#include "testing/outside_program.h"
#include "testing/rpc/fake_rpc_transport.h"
#include "testing/rpc/rpc_test_stack.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace kova {
namespace rpc {
namespace {

using kova::testing::LogCapture;
using kova::testing::ScopedLogLevel;
using ostrim::kova::test::EchoTest;
using ostrim::kova::test::TestRequestMsg;
using ostrim::kova::test::TestResponseMsg;
using Strings = std::vector<std::string>;

// Records what a server asks: "Ids(a,b)", "Listen(<uri> <net options> <rpc options> cb:<0|1>)",
// "Stop(<uri>)".
class RecordingTransport : public kova::testing::FakeRpcTransport {
 public:
  // Returns a copy made under the lock, so a caller can compare or iterate over it while further
  // calls are recorded.
  Strings calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 protected:
  void AddLocalEndpointIdsImpl(const std::vector<std::string>& ids) override {
    std::string text;
    // The comma goes in only once there is text, so two ids give "Ids(node-a,node-b)" and an empty
    // list gives "Ids()".
    for (const auto& id : ids) text += (text.empty() ? "" : ",") + id;
    Record("Ids(" + text + ")");
  }
  // Only writes down the request and opens no socket. The callback is reduced to 0 or 1 because
  // its target cannot be compared as text.
  void ListenImpl(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                  const RpcConnectionOptions& options, const ConnectionCallback& callback) override {
    Record("Listen(" + endpoint.uri + " " + net_options.to_string() + " " + options.to_string() +
           " cb:" + (callback ? "1" : "0") + ")");
  }
  void StopListeningImpl(const net::Endpoint& endpoint) override { Record("Stop(" + endpoint.uri + ")"); }

 private:
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  // Mutable so that the const calls() can take the lock.
  mutable std::mutex mutex_;
  Strings calls_;
};

// The two methods with a single request finish normally, while the two with streamed requests
// refuse the call. A test that needs an open stream overrides the method concerned, as Collecting
// does further down.
class EchoService : public EchoTest::Service {
 public:
  void Echo(CallContext*, const TestRequestMsg& request,
            const boost::intrusive_ptr<CallHandle<TestResponseMsg>>& handle) override {
    TestResponseMsg response;
    // The sequence number is copied back because EchoOnce uses it to tell that the reply belongs
    // to its request.
    response.set_seq(request.seq());
    response.set_payload(request.payload());
    handle->writer()->Last(response);
  }
  void Watch(CallContext*, const TestRequestMsg&, const boost::intrusive_ptr<CallHandle<TestResponseMsg>>& handle) override {
    handle->writer()->Done();
  }
  CallObserver<TestRequestMsg>* Collect(CallContext*, const boost::intrusive_ptr<CallHandle<TestResponseMsg>>& handle) override {
    // With no observer to return, the call is ended through the writer first; the null result then
    // means that no requests will be taken.
    handle->writer()->Error(AppStatus::UNAVAILABLE);
    return nullptr;
  }
  CallObserver<TestRequestMsg>* Chat(CallContext*, const boost::intrusive_ptr<CallHandle<TestResponseMsg>>& handle) override {
    handle->writer()->Error(AppStatus::UNAVAILABLE);
    return nullptr;
  }
};

// These overloads take the expected text from the options themselves, so the tests keep working if
// a default value changes.
std::string Default(const net::ConnectionOptions& options) { return options.to_string(); }
std::string Default(const RpcConnectionOptions& options) { return options.to_string(); }

TEST(ServerBuilderTest, BuildStartedRegistersOnceAnnouncesIdsAndListensInOrder) {
  ScopedLogLevel level(library_log_level, log_level::kTrace);
  LogCapture logs;
  RecordingTransport transport;
  RpcServiceRegistry registry(0);
  EchoService service;
  RpcServiceOptions first;
  RpcServiceOptions later;
  // Only the second registration sets this priority, so the value found in the registry tells
  // which of the two sets of options was kept.
  later.channel.priority = RPC_CHANNEL_PRIORITY_HIGH;
  net::ConnectionOptions net_options;
  net_options.keepalive_idle = 7;
  RpcConnectionOptions rpc_options;
  rpc_options.rx_window = 65536;
  ServerBuilder builder(transport, registry);
  // Ids, endpoints and the service are deliberately mixed, and both the service and the first
  // endpoint are given twice. The service must end up registered once, but the repeated endpoint
  // must be listened on twice.
  builder.RegisterService(&service, first)
      .AddListeningEndpoint("tcp://127.0.0.1:4100")
      .AddLocalEndpointId("node-a")
      .AddListeningEndpoint(net::Endpoint("unix:///tmp/a.sock"), net_options, rpc_options)
      .AddLocalEndpointId("node-b")
      .AddListeningEndpoint("tcp://127.0.0.1:4100")
      .RegisterService(&service, later);
  // The server is declared after the transport, registry and service, so if an assertion leaves
  // the test early it is destroyed before them. Its destructor still calls the transport.
  std::unique_ptr<Server> server(builder.BuildStarted());
  ASSERT_TRUE(server);
  // The service once, with the later options.
  EXPECT_EQ(RPC_CHANNEL_PRIORITY_HIGH, registry.GetServiceInfo("ostrim.kova.test.EchoTest").options.channel.priority);
  EXPECT_EQ(1u, logs.CountText("Registering local service ostrim.kova.test.EchoTest"));
  EXPECT_TRUE(registry.GetMethod("ostrim.kova.test.EchoTest/Chat"));
  // Ids first, then every endpoint in order (a duplicate too), URI text with default options,
  // and no accept callback.
  const std::string defaults = Default(net::ConnectionOptions()) + " " + Default(RpcConnectionOptions());
  EXPECT_EQ((Strings{"Ids(node-a,node-b)", "Listen(tcp://127.0.0.1:4100 " + defaults + " cb:0)",
                     "Listen(unix:///tmp/a.sock " + net_options.to_string() + " " + rpc_options.to_string() + " cb:0)",
                     "Listen(tcp://127.0.0.1:4100 " + defaults + " cb:0)"}),
            transport.calls());
  EXPECT_EQ(1u, logs.CountText("KovaRpcServer: starting"));
  EXPECT_EQ(1u, logs.CountText("KovaRpcServer: started accepting connections"));
  EXPECT_EQ(1u, logs.CountText("KovaRpcServer: is being created"));

  // A second start changes nothing; stop only logs.
  server->StartImpl();
  auto refused = logs.FindTag("errorCode:RPC500");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ("KovaRpcServer: already started", refused->text);
  EXPECT_EQ(log_level::kError, refused->level);
  server->StopImpl();
  auto stop = logs.FindTag("errorCode:RPC501");
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ("KovaRpcServer: stop is not implemented!", stop->text);
  // One Ids call and three Listen calls make 4, so neither the second start nor the stop reached
  // the transport.
  EXPECT_EQ(4u, transport.calls().size());

  // Gone: each endpoint stops listening; the ids stay.
  server.reset();
  // One copy is kept because both iterators below must come from the same vector. Skipping its
  // first 4 entries leaves just the calls made by the destructor, in the order the endpoints were
  // added.
  const Strings calls = transport.calls();
  EXPECT_EQ((Strings{"Stop(tcp://127.0.0.1:4100)", "Stop(unix:///tmp/a.sock)", "Stop(tcp://127.0.0.1:4100)"}),
            Strings(calls.begin() + 4, calls.end()));
  EXPECT_EQ(1u, logs.CountText("KovaRpcServer: is being destroyed"));
}

TEST(ServerBuilderTest, AnEmptyBuilderStartsAServerThatListensNowhere) {
  RecordingTransport transport;
  RpcServiceRegistry registry(0);
  // The builder is a temporary that is gone after this statement, so the server has to work
  // without it.
  std::unique_ptr<Server> server(ServerBuilder(transport, registry).BuildStarted());
  ASSERT_TRUE(server);
  // The ids are announced even when there are none, but without endpoints there is no Listen, and
  // later no Stop.
  EXPECT_EQ((Strings{"Ids()"}), transport.calls());
  EXPECT_TRUE(registry.GetServiceNames().empty());
  server.reset();
  EXPECT_EQ((Strings{"Ids()"}), transport.calls());
}

TEST(ServerBuilderTest, ASecondObjectOfARegisteredServiceIsRefusedAndTheBuildGoesOn) {
  RecordingTransport transport;
  RpcServiceRegistry registry(0);
  EchoService first;
  EchoService second;
  // This server has no endpoints, so the last recorded transport call at the end of the test can
  // only be the Listen of the second server.
  std::unique_ptr<Server> a(ServerBuilder(transport, registry).RegisterService(&first, RpcServiceOptions()).BuildStarted());
  // Capture starts after the first build, so the error found below comes from the second one.
  LogCapture logs;
  std::unique_ptr<Server> b(ServerBuilder(transport, registry)
                                .RegisterService(&second, RpcServiceOptions())
                                .AddListeningEndpoint("tcp://127.0.0.1:4101")
                                .BuildStarted());
  EXPECT_TRUE(logs.FindTag("errorCode:RPC500").has_value());
  // The refused registration must not replace the first object, whose pointer stays in the
  // registry.
  EXPECT_EQ(&first, registry.GetServiceInfo("ostrim.kova.test.EchoTest").service);
  EXPECT_EQ("Listen(tcp://127.0.0.1:4101 " + Default(net::ConnectionOptions()) + " " +
                Default(RpcConnectionOptions()) + " cb:0)",
            transport.calls().back());
}

// The lines of `ss <args>` that mention `needle`.
size_t SsLines(const std::string& args, const std::string& needle) {
  // The -H option leaves out the heading, so every line read describes a socket.
  const std::string command = "ss -H " + args;
  FILE* p = ::popen(command.c_str(), "r");
  // A failure to start the command looks the same as finding no match. A caller waiting for 0
  // should therefore have seen a match first, as the listening test does.
  if (!p) return 0;
  char line[1024] = {};
  size_t count = 0;
  while (std::fgets(line, sizeof line, p)) {
    if (std::string(line).find(needle) != std::string::npos) ++count;
  }
  ::pclose(p);
  return count;
}

// Collects what a client call receives. The callbacks may run on another thread than the test, so
// they and Done share one lock. It does not delete itself, so its owner must keep it alive until
// the call has ended.
class Observer : public CallObserver<TestResponseMsg> {
 public:
  void Next(const TestResponseMsg& message) override {
    std::lock_guard<std::mutex> lock(mutex);
    seqs.push_back(message.seq());
  }
  void CallStatus(const Status& status) override {
    std::lock_guard<std::mutex> lock(mutex);
    codes.push_back(status.code);
  }
  // True once a final status has arrived; messages alone do not count. The codes are kept in a
  // list so that a call ending twice would be noticed.
  bool Done() {
    std::lock_guard<std::mutex> lock(mutex);
    return !codes.empty();
  }
  std::mutex mutex;
  std::vector<uint64_t> seqs;
  std::vector<int32_t> codes;
};

// One Echo through the stub; the final code, or -2 when none arrived in time.
int32_t EchoOnce(const EchoTest::Stub& stub, uint64_t seq) {
  Observer observer;
  TestRequestMsg request;
  request.set_seq(seq);
  stub.Echo(request, &observer);
  if (!kova::testing::WaitUntil([&] { return observer.Done(); })) return -2;
  // Done released the lock when it returned, so it is taken again to read the results.
  std::lock_guard<std::mutex> lock(observer.mutex);
  // The replies must be exactly the one sent: for seq 3 the list has to be {3}. A missing, extra
  // or different reply gives -3, and so does a call that failed without a reply, whatever its
  // status was.
  return observer.seqs == std::vector<uint64_t>{seq} ? observer.codes[0] : -3;
}

TEST(KovaRpcServerTest, ListensOnTheTransportUntilDestroyedAndAcceptedConnectionsStay) {
  // Declared first and so destroyed last, after the stacks that use the socket file inside it.
  kova::testing::TempDir dir;
  const uint16_t port = kova::testing::FreeLoopbackPort();
  const std::string tcp = "tcp://127.0.0.1:" + std::to_string(port);
  const std::string path = dir.path() + "/server.sock";
  const std::string unix_uri = "unix://" + path;
  EchoService service;
  kova::testing::RpcTestStack server_stack(0);
  kova::testing::RpcTestStack client_stack(1);
  std::unique_ptr<Server> server(server_stack.NewServerBuilder()
                                     .RegisterService(&service, RpcServiceOptions())
                                     .AddListeningEndpoint(tcp)
                                     .AddListeningEndpoint(unix_uri)
                                     .BuildStarted());
  // The colon and the trailing space pin down the whole port number: ":4100 " matches neither port
  // 41001 nor port 14100.
  const std::string port_text = ":" + std::to_string(port) + " ";
  // Listening may begin after BuildStarted has returned, so the test waits for each socket to
  // appear before connecting.
  ASSERT_TRUE(kova::testing::WaitUntil([&] { return SsLines("-ltn", port_text) == 1; }));
  ASSERT_TRUE(kova::testing::WaitUntil([&] { return SsLines("-xl", path) == 1; }));

  boost::system::error_code error;
  auto over_tcp = client_stack.MakeStub<EchoTest::Stub>(tcp, RpcChannelOptions(), &error);
  ASSERT_TRUE(over_tcp) << error.message();
  auto over_unix = client_stack.MakeStub<EchoTest::Stub>(unix_uri, RpcChannelOptions(), &error);
  ASSERT_TRUE(over_unix) << error.message();
  // A completed call on each stub proves that both connections were accepted while the server
  // existed, which the checks after its destruction depend on.
  EXPECT_EQ(Status::SUCCESS, EchoOnce(*over_tcp, 1));
  EXPECT_EQ(Status::SUCCESS, EchoOnce(*over_unix, 2));

  server.reset();
  // With -l, ss shows listening sockets only, so the count can fall to 0 while the accepted
  // connections are still open.
  EXPECT_TRUE(kova::testing::WaitUntil([&] { return SsLines("-ltn", port_text) == 0; }));
  EXPECT_TRUE(kova::testing::WaitUntil([&] { return SsLines("-xl", path) == 0; }));
  // The connections accepted before keep serving.
  EXPECT_EQ(Status::SUCCESS, EchoOnce(*over_tcp, 3));
  EXPECT_EQ(Status::SUCCESS, EchoOnce(*over_unix, 4));
  over_tcp.reset();
  over_unix.reset();
  client_stack.DrainUser();
  server_stack.DrainUser();
}

// A client-streaming call is open when the owner unregisters and destroys its service on
// another thread; the client then ends its stream. Nothing reaches the dead object (its method
// records live on), and the call ends once with UNAVAILABLE.
TEST(KovaRpcServerTest, AStreamingCallOutlivesItsServiceAndEndsOnce) {
  ScopedLogLevel level(library_log_level, log_level::kDebug);
  // The observer for one streamed call. It is separate from the service and may outlive it, so it
  // is allocated on its own and deletes itself when the final status comes.
  struct Requests : CallObserver<TestRequestMsg> {
    explicit Requests(std::atomic<int>* seen) : seen(seen) {}
    // Writes through a pointer into the service, so no request may be delivered once the service
    // has been deleted.
    void Next(const TestRequestMsg&) override { ++*seen; }
    // Does not touch the counter, so it can run after the service is gone. Nothing may use the
    // observer afterwards.
    void CallStatus(const Status&) override { delete this; }
    std::atomic<int>* const seen;
  };
  // Unlike its base class, this service accepts the stream and leaves the call open, since it
  // never writes to the handle.
  struct Collecting : EchoService {
    CallObserver<TestRequestMsg>* Collect(CallContext*, const boost::intrusive_ptr<CallHandle<TestResponseMsg>>&) override {
      return new Requests(&seen);
    }
    // Atomic because requests are counted while the test thread polls the value.
    std::atomic<int> seen{0};
  };
  kova::testing::TempDir dir;
  const std::string uri = "unix://" + dir.path() + "/server.sock";
  kova::testing::RpcTestStack server_stack(0);
  kova::testing::RpcTestStack client_stack(1);
  // Created with new because the test has to destroy it in the middle of a call, not at the end of
  // the scope.
  auto* service = new Collecting;
  std::unique_ptr<Server> server(server_stack.NewServerBuilder()
                                     .RegisterService(service, RpcServiceOptions())
                                     .AddListeningEndpoint(uri)
                                     .BuildStarted());
  boost::system::error_code error;
  boost::optional<EchoTest::Stub> stub;
  // Creating the stub is retried until it succeeds, which covers the time before the server is
  // listening.
  ASSERT_TRUE(kova::testing::WaitUntil([&] {
    stub = client_stack.MakeStub<EchoTest::Stub>(uri, RpcChannelOptions(), &error);
    return stub.has_value();
  })) << error.message();
  Observer observer;
  auto handle = stub->Collect(&observer);
  ASSERT_TRUE(handle);
  TestRequestMsg request;
  request.set_seq(1);
  handle->writer()->Next(request);
  // The counted request proves that the call has reached the service and has its observer. Without
  // this wait the service could be unregistered before the call arrived, which would be a
  // different case.
  ASSERT_TRUE(kova::testing::WaitUntil([&] { return service->seen.load() == 1; }));
  // Unregistering has to come before the delete, because the registry holds a plain pointer to the
  // service.
  server_stack.provider->registry().UnregisterService(service);
  delete service;
  // The client ends its stream only now, so the server has to handle that message with the service
  // already gone.
  handle->writer()->Done();
  ASSERT_TRUE(kova::testing::WaitUntil([&] { return observer.Done(); }));
  handle.reset();
  stub.reset();
  client_stack.DrainUser();
  server_stack.DrainUser();
  std::lock_guard<std::mutex> lock(observer.mutex);
  // Comparing the whole list checks the code and the count together: a second final status would
  // make it two entries long.
  EXPECT_EQ((std::vector<int32_t>{Status::UNAVAILABLE}), observer.codes);
  EXPECT_TRUE(observer.seqs.empty());
}

}  // namespace
}  // namespace rpc
}  // namespace kova
