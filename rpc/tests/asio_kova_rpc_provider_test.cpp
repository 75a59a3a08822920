// The RPC provider: stubs from its stub factory calling a server from its server builder over
// TCP and UNIX, and a server process built from the provider over TCP, UNIX, TLS over TCP and
// TLS over UNIX with all four methods of the test protocol, the configuration keys, the flow-control flag file (inside a private mount
// namespace), a constructor step that throws, Shutdown twice and the keeper builder's internals.
#include "rpc/asio_kova_rpc_provider.h"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "metrics/metric_string.h"
#include "rpc/log.h"
#include "rpc/server.h"
#include "rpc/tests/echo_calls.h"
#include "rpc/tests/echo_service.h"
#include "testing/log_capture.h"
#include "testing/mount_namespace.h"
#include "testing/net/tls_identities.h"
#include "testing/outside_program.h"
#include "testing/rpc/provider_stack.h"
#include "testing/temp_dir_core.h"
#include "testing/wait_until.h"

namespace kova {
namespace rpc {
namespace {

using ostrim::kova::test::EchoTest;
using test_stub::EchoOnce;
using test_stub::EchoService;

// Creates a stub through the provider's factory and waits for the one callback.
boost::optional<EchoTest::Stub> CreateStub(testing::ProviderStack& client, const std::string& uri,
                                           StubCreationStatus* status = nullptr) {
  // The callback shares ownership of the promise, so one that arrives after the wait below has
  // given up still sets a live promise instead of a destroyed local.
  auto promise = std::make_shared<std::promise<std::pair<boost::optional<EchoTest::Stub>, StubCreationStatus>>>();
  auto result = promise->get_future();
  client.provider->stub_factory().CreateStub<EchoTest::Stub>(
      "provider-test", uri, ClientContext(), RetryPolicy(std::chrono::milliseconds(20), std::chrono::milliseconds(20), 1.0, 50),
      10000, RpcChannelOptions(),
      [promise](const boost::optional<EchoTest::Stub>& stub, StubCreationStatus s) { promise->set_value({stub, s}); });
  // The 15 s wait is longer than the creation's 10000 ms time-out, so a creation that times out
  // should still arrive here as STUB_NOT_CREATED, and boost::none without a status means the
  // callback itself was missing.
  if (result.wait_for(std::chrono::seconds(15)) != std::future_status::ready) return boost::none;
  auto value = result.get();
  // Written only when the callback came; otherwise the caller's value stays, which is why callers
  // start it at STUB_NOT_CREATED.
  if (status) *status = value.second;
  return value.first;
}

TEST(AsioKovaRpcProviderTest, StubsFromTheFactoryCallAServerFromTheBuilder) {
  testing::TempDir dir;
  // The port is picked before anything listens on it, because the same URI is needed for the
  // server's builder and for the client.
  const std::string tcp = "tcp://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  const std::string unix_uri = "unix://" + dir.path() + "/provider.sock";
  EchoService service;
  testing::ProviderStack server;
  // A second provider stack makes the client's stubs go through their own transport instead of
  // sharing the server's.
  testing::ProviderStack client;
  // Declared after the service and both stacks, so it is destroyed before them; the service is
  // registered by raw pointer and has to outlive the server.
  std::unique_ptr<Server> started(server.provider->NewServerBuilder()
                                      .RegisterService(&service, RpcServiceOptions())
                                      .AddListeningEndpoint(tcp)
                                      .AddListeningEndpoint(unix_uri)
                                      .BuildStarted());
  for (const std::string& uri : {tcp, unix_uri}) {
    SCOPED_TRACE(uri);
    StubCreationStatus status = STUB_NOT_CREATED;
    boost::optional<EchoTest::Stub> stub = CreateStub(client, uri, &status);
    ASSERT_TRUE(stub);
    EXPECT_EQ(STUB_CREATED, status);
    EXPECT_EQ(Status::SUCCESS, EchoOnce(*stub, 7));
    // The second call reuses the stub, showing that its channel stays usable after a completed
    // call.
    EXPECT_EQ(Status::SUCCESS, EchoOnce(*stub, 8));
  }
  client.DrainUser();
}

struct EchoKind {
  const char* name;
  bool tls;
  bool unix_socket;
};

// Two processes built only from the provider: the echo test server program (its stack is a
// provider's, its server from the provider's server builder) and this one calling it through
// stubs from the provider's stub factory.
class ProviderEchoTest : public ::testing::TestWithParam<EchoKind> {};

TEST_P(ProviderEchoTest, AllFourMethodsBetweenTwoProcesses) {
  const EchoKind kind = GetParam();
  testing::TempDir dir;
  // Stays 0 for UNIX sockets; the wait further down reads it only in the TCP case.
  uint16_t port = 0;
  std::string uri;
  if (kind.unix_socket) {
    uri = std::string(kind.tls ? "ssl-unix://" : "unix://") + dir.File("echo.sock");
  } else {
    port = testing::FreeLoopbackPort();
    uri = std::string(kind.tls ? "ssl-tcp://" : "tcp://") + "127.0.0.1:" + std::to_string(port);
  }
  testing::ProviderStack client;
  std::vector<std::string> argv = {KOVA_ECHO_TEST_SERVER};
  if (kind.tls) {
    // The server process can take its identity only through files named on its command line, so
    // they are all written before it starts. The client's identity stays in this process and is
    // installed directly.
    const testing::CaIssuedPeers peers = testing::CaIssuedPair();
    peers.server.WriteCertPem(dir.File("server.pem"));
    peers.server.WriteKeyPem(dir.File("server.key"));
    peers.ca.WriteCertPem(dir.File("ca.pem"));
    peers.client.WriteCertPem(dir.File("client.pem"));
    argv.insert(argv.end(), {"--cert", dir.File("server.pem"), "--key", dir.File("server.key"), "--trust",
                             dir.File("ca.pem"), "--trust", dir.File("client.pem")});
    auto identity = testing::IdentityBuilder(peers.client);
    // Each side needs a reason to accept the other: the client trusts the issuing CA here, while
    // the server is given both the CA and the client's certificate through --trust.
    identity->TrustStore_AddCertificate(testing::ToX509Certificate(peers.ca));
    // Installed before CreateStub, which is what first asks for a connection, so the TLS handshake
    // finds this identity.
    client.net->security().default_client_context(boost::intrusive_ptr<net::SecurityContext>(identity->release()));
  }
  // The URI goes last, after the TLS options if there are some.
  argv.push_back(uri);
  testing::OutsideProgram server(argv);
  // Two waits: first for the program's own message, then for the socket or port to be there. A
  // failed start ends the test here with the server's output instead of as an unexplained creation
  // time-out.
  ASSERT_TRUE(server.WaitForOutput("listening")) << server.Output();
  ASSERT_TRUE(kind.unix_socket ? server.WaitForUnixSocket(dir.File("echo.sock")) : server.WaitForTcpListen(port));
  StubCreationStatus status = STUB_NOT_CREATED;
  boost::optional<EchoTest::Stub> stub = CreateStub(client, uri, &status);
  ASSERT_TRUE(stub) << server.Output();
  EXPECT_EQ(STUB_CREATED, status);
  EXPECT_EQ("", test_stub::CallAllFour(*stub, 50));
  stub.reset();
  client.DrainUser();
}

// The generator makes the cases appear as
// Transports/ProviderEchoTest.AllFourMethodsBetweenTwoProcesses/Tcp and so on. GoogleTest wants
// these names unique and without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Transports, ProviderEchoTest,
                         ::testing::Values(EchoKind{"Tcp", false, false}, EchoKind{"Unix", false, true},
                                           EchoKind{"SslTcp", true, false}, EchoKind{"SslUnix", true, true}),
                         [](const ::testing::TestParamInfo<EchoKind>& info) { return std::string(info.param.name); });

// Creations that nobody answers end at the creation's time-out: an endpoint id no resolver knows,
// and a service the server does not have (refused at once; the channel would wait 60 s).
TEST(AsioKovaRpcProviderTest, UnansweredCreationsEndAtTheTimeout) {
  const std::string tcp = "tcp://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  testing::ProviderStack server;
  testing::ProviderStack client;
  // Listens without registering a service, so the second URI reaches a live server that has no
  // EchoTest.
  std::unique_ptr<Server> started(server.provider->NewServerBuilder().AddListeningEndpoint(tcp).BuildStarted());
  for (const std::string& uri : {std::string("kova://unknown-id"), tcp}) {
    SCOPED_TRACE(uri);
    // Shared for the same reason as in CreateStub above: a failed assertion may leave the loop
    // while the callback is still pending.
    auto promise = std::make_shared<std::promise<StubCreationStatus>>();
    auto result = promise->get_future();
    const auto start = std::chrono::steady_clock::now();
    client.provider->stub_factory().CreateStub<EchoTest::Stub>(
        "provider-test", uri, ClientContext(), RetryPolicy(std::chrono::milliseconds(1), std::chrono::milliseconds(1), 1.0, 0),
        300, RpcChannelOptions(),
        [promise](const boost::optional<EchoTest::Stub>&, StubCreationStatus s) { promise->set_value(s); });
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(STUB_NOT_CREATED, result.get());
    // The lower bound shows that an early refusal does not end the creation: a callback after 5 ms
    // would fail. Asking for 290 ms instead of the full 300 leaves 10 ms for timer and clock
    // rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
  }
  client.DrainUser();
}

// Builds a provider for each configuration and compares the two resulting options. Absent keys and
// the unparsable \"yes\" are both expected to give false, not a failed construction.
TEST(AsioKovaRpcProviderTest, ConfigurationKeys) {
  struct Row {
    const char* name;
    const char* metrics_rpc;  // "" none; else "enable_per_endpoint" value or "-" for the rpc child only
    bool metrics_child;
    const char* thumbprint;  // nullptr: absent
    bool per_endpoint;
    bool insert_thumbprint;
  };
  const Row rows[] = {
      {"nothing", "", false, nullptr, false, false},
      {"metrics without rpc", "", true, nullptr, false, false},
      {"rpc without the key", "-", true, nullptr, false, false},
      {"per endpoint false", "false", true, "false", false, false},
      {"per endpoint true", "true", true, "true", true, true},
      {"thumbprint not a bool", "yes", true, "yes", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    boost::property_tree::ptree config;
    // Must come before the \"metrics.rpc\" steps: put_child replaces an existing node, so doing it
    // afterwards would wipe out the rpc child.
    if (row.metrics_child) config.put_child("metrics", boost::property_tree::ptree());
    // Tested before the general case, because \"-\" is also a non-empty string and would otherwise
    // be stored as the key's value.
    if (std::string(row.metrics_rpc) == "-") {
      config.put_child("metrics.rpc", boost::property_tree::ptree());
    } else if (*row.metrics_rpc) {
      config.put("metrics.rpc.enable_per_endpoint", row.metrics_rpc);
    }
    if (row.thumbprint) config.put("rpc.forwarding.insert_src_cert_thumbprint", row.thumbprint);
    // The configuration is given at construction, so each row needs a stack of its own.
    testing::ProviderStack stack(config);
    EXPECT_EQ(row.per_endpoint, stack.provider->metrics_options().enable_per_endpoint);
    EXPECT_EQ(row.insert_thumbprint, stack.provider->transport_options().insert_src_cert_thumbprint);
  }
}

TEST(AsioKovaRpcProviderTest, FlowControlFlagFile) {
  const std::string reason = testing::MountNamespaceUnavailableReason();
  // Without a private mount namespace the rows would have to change the machine's real /etc, so
  // the test is skipped.
  if (!reason.empty()) GTEST_SKIP() << reason;
  // What stands at the flag's path: nothing, a file, a directory, or a path that cannot be looked
  // up because its parent is no directory.
  enum Kind { kAbsent, kFile, kDirectory, kParentIsFile };
  struct Row {
    const char* name;
    Kind kind;
    bool disabled;
    bool info_line;
    bool error_line;
  };
  // Existence alone counts, whatever the type. In the last row the lookup fails with ENOTDIR,
  // which is 20 on Linux, instead of a plain \"not found\"; that is expected to disable flow
  // control too and to log the error as well as the info line.
  const Row rows[] = {
      {"absent", kAbsent, false, false, false},
      {"regular file", kFile, true, true, false},
      {"directory", kDirectory, true, true, false},
      {"parent is a regular file", kParentIsFile, true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own private mount, since the mkdir calls must return 0 and would fail if
    // an earlier row's entries were still there.
    EXPECT_TRUE(testing::InPrivateMounts({"/etc/ostrim"}, [&row] {
      switch (row.kind) {
        case kAbsent:
          break;
        case kFile:
          ASSERT_EQ(0, mkdir("/etc/ostrim/kova", 0755));
          // Opening the stream creates the file, which stays empty. The temporary closes at the
          // end of the statement, before the provider is built.
          std::ofstream("/etc/ostrim/kova/disable_flow_control") << "";
          break;
        case kDirectory:
          ASSERT_EQ(0, mkdir("/etc/ostrim/kova", 0755));
          ASSERT_EQ(0, mkdir("/etc/ostrim/kova/disable_flow_control", 0755));
          break;
        case kParentIsFile:
          std::ofstream("/etc/ostrim/kova") << "";
          break;
      }
      // Starts before the stack is built, so that lines logged during the provider's construction
      // are captured.
      testing::LogCapture logs(log_level::kInfo);
      testing::ProviderStack stack;
      EXPECT_EQ(row.disabled, stack.provider->IsFlowControlGloballyDisabled());
      auto info = logs.FindText("Flow control is globally disabled");
      EXPECT_EQ(row.info_line, info.has_value());
      // EXPECT_EQ does not stop the test, so the optional is checked again before it is
      // dereferenced.
      if (info) {
        EXPECT_EQ(log_level::kInfo, info->level);
      }
      auto error = logs.FindTag("errorCode:RPC500");
      EXPECT_EQ(row.error_line, error.has_value());
      if (error) {
        EXPECT_NE(std::string::npos, error->text.find("Flow control global flag detection error:"));
        EXPECT_NE(std::string::npos, error->text.find("(20). Flow control is disabled"));
      }
    }));
  }
}

TEST(AsioKovaRpcProviderTest, ThrowingStepReleasesWhatWasBuilt) {
  testing::LoopThread loop;
  AsioDispatcher internal(loop.io());
  AsioTimerFactory timers(loop.io());
  std::shared_ptr<net::NetProvider> net = net::make_NetProvider(internal, timers);
  std::unique_ptr<metrics::MetricRegistry> registry = testing::MakeMetricRegistry(timers);
  // Occupies a metric name under /kova/rpc with a string metric before the provider exists, which
  // is what the constructor is expected to trip over.
  registry->key("/kova/rpc/connection/rtt")->reset_value(new metrics::MetricString("taken"));
  const uint32_t before = AsioKovaRpcProvider::ID.load();
  EXPECT_THROW(AsioKovaRpcProvider(internal, internal, timers, *registry, net->transport(),
                                   boost::property_tree::ptree()),
               std::runtime_error);
  // A failed construction still uses up its id: if the counter was 4 before, it is 5 now, and the
  // next provider does not get 4 again.
  EXPECT_EQ(before + 1, AsioKovaRpcProvider::ID.load());
  // The network provider and registry outlive the failed object and are shut down normally.
  // Draining the loop then runs work still queued there, with the failed provider already gone.
  net->Shutdown();
  registry->Shutdown();
  loop.Drain();
}

// The owner destroys the provider right after Shutdown, before the internal dispatcher ran the
// transport's shutdown: that work still finds the resolvers it shuts down.
TEST(AsioKovaRpcProviderTest, ShutdownQueuedPastTheProviderStillFindsItsParts) {
  testing::LoopThread loop;
  boost::asio::io_context held;  // runs only once the provider is gone
  // Work posted to this dispatcher waits until the test polls `held`, while the timers run on the
  // separate loop.
  AsioDispatcher internal(held);
  AsioTimerFactory timers(loop.io());
  std::shared_ptr<net::NetProvider> net = net::make_NetProvider(internal, timers);
  std::unique_ptr<metrics::MetricRegistry> registry = testing::MakeMetricRegistry(timers);
  testing::LogCapture logs(log_level::kDebug);
  testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
  // Read before construction, because a provider takes the counter's current value as its id and
  // then advances it; the log lines below are searched by that id.
  const std::string id = std::to_string(AsioKovaRpcProvider::ID.load());
  {
    AsioKovaRpcProvider provider(internal, internal, timers, *registry, net->transport(),
                                 boost::property_tree::ptree());
    provider.Shutdown();
  }
  // Confirms that the transport's shutdown is still queued at this point. Had it run inside
  // Shutdown, the check after the poll would prove nothing about the destroyed provider.
  EXPECT_FALSE(logs.FindText("RpcEndpointResolver[" + id + "] Shutting down"));
  held.restart();
  held.poll();
  EXPECT_TRUE(logs.FindText("RpcEndpointResolver[" + id + "] Shutting down"));
  net->Shutdown();
  registry->Shutdown();
  // An io_context that runs out of work is stopped, and a later poll returns at once. The restart
  // lets this poll run what the two shutdowns above have queued.
  held.restart();
  held.poll();
  loop.Drain();
}

TEST(AsioKovaRpcProviderTest, ShutdownTwiceAndTheKeeperBuilderCarriesTheInternals) {
  testing::ProviderStack stack;
  testing::LogCapture logs(log_level::kDebug);
  testing::ScopedLogLevel level(library_log_level, log_level::kDebug);
  EXPECT_FALSE(stack.provider->IsShutdown());
  stack.provider->Shutdown();
  // The second call must do no harm; the state checks come after both.
  stack.provider->Shutdown();
  // The transport shuts down on the internal dispatcher, so its state is read only after that
  // queue has been drained.
  stack.DrainInternal();
  EXPECT_TRUE(stack.provider->IsShutdown());
  EXPECT_TRUE(stack.provider->transport().IsShutdown());

  // A keeper from the builder asks this provider's transport, which refuses after Shutdown.
  std::promise<ConnectionKeeper::FailureReason> failed;
  // The failure callback refers to `failed`, which is declared first and so outlives the keeper.
  // It must run only once, as a second set_value would throw.
  ConnectionKeeper keeper =
      stack.provider->NewConnectionKeeperBuilder(net::Endpoint("tcp://127.0.0.1:1"))
          .setRetryPolicy(RetryPolicy(std::chrono::milliseconds(1), std::chrono::milliseconds(1), 1.0, 0))
          .setFailureCallback([&failed](ConnectionKeeper::FailureReason reason) { failed.set_value(reason); })
          .build();
  keeper.Connect();
  // Taking the future after Connect loses nothing: the promise keeps a value that was set earlier.
  auto result = failed.get_future();
  ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(ConnectionKeeper::OTHER_ERROR, result.get());
  stack.DrainUser();
}

}  // namespace
}  // namespace rpc
}  // namespace kova
